/*
 * Turns the reporting channel into JSON lines written through a sink. begin fixes the shape: a
 * document gathers messages and data until finish prints them as one object, while a stream emits
 * phase, progress and message events as they come, then a data event and a result event at finish.
 * Messages that arrive before begin are kept and, in a stream, printed by begin. An error message
 * is held in held_ so that a following cause line can join it, and every other event flushes it
 * first, which keeps the order. finish builds the result from the job's own history record when
 * one matches the command.
 */
#include "app/JsonDisplay.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kCausePrefix = "  cause: ";

// Texts from devices, servers and file names need not be UTF-8; a bad byte
// becomes U+FFFD rather than breaking the line.
std::string sLine(const json& value) {
  // Compact dump on one line with non-ASCII characters written as they are; only invalid UTF-8 is
  // replaced.
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

JsonDisplay::JsonDisplay()
    : JsonDisplay([](const std::string& line) {
        fwrite(line.data(), 1, line.size(), stdout);
        // Flushed after each line so a reader of a stream sees each event as it is written.
        fflush(stdout);
      }) {}

JsonDisplay::JsonDisplay(Sink out) : out_(std::move(out)) {}

std::string JsonDisplay::Serial(uint32_t serialNumber) {
  char text[16];
  // Eight uppercase hex digits, zero-padded: 0x1A gives "0000001A".
  snprintf(text, sizeof text, "%08X", serialNumber);
  return text;
}

json JsonDisplay::Firmware(const std::string& version, uint32_t build) {
  // Either part alone still makes an object, such as an empty version with build 7.
  if (version.empty() && build == 0) return nullptr;
  return {{"version", version}, {"build", build}};
}

void JsonDisplay::begin(Shape shape, const std::string& command, uint32_t serialNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  shape_ = shape;
  command_ = command;
  serial_ = serialNumber;
  begun_ = true;
  if (shape_ != Shape::Stream) return;
  // The held error is flushed into messages_ first, so it is printed with the rest, in its place.
  flushMessage();
  json early = std::move(messages_);
  messages_ = json::array();
  for (json& m : early) {
    m["event"] = "message";
    emit(std::move(m));
  }
}

void JsonDisplay::emit(json event) {
  // "schema" and "event" lead, for a reader that looks at lines by eye.
  json line = {{"schema", kSchema}};
  if (event.contains("event")) line["event"] = event["event"];
  for (auto& item : event.items()) {
    if (item.key() != "event") line[item.key()] = std::move(item.value());
  }
  out_(sLine(line));
}

void JsonDisplay::flushMessage() {
  if (held_.is_null()) return;
  json m = std::move(held_);
  held_ = nullptr;
  // Only the first error of the run is remembered, joined to its cause: "Flash failed" with cause
  // "timeout" gives "Flash failed: timeout".
  if (firstError_.empty() && m["level"] == "error") {
    firstError_ = m["text"].get<std::string>();
    if (m["cause"].is_string()) firstError_ += ": " + m["cause"].get<std::string>();
  }
  // Before begin, and always in a document, messages are collected for begin or finish to print.
  if (begun_ && shape_ == Shape::Stream) {
    m["event"] = "message";
    emit(std::move(m));
  } else {
    messages_.push_back(std::move(m));
  }
}

void JsonDisplay::addMessage(const char* level, const std::string& text) {
  // Flushing the previously held error first keeps messages in the order they arrived; an info
  // message is flushed at once, while an error stays held.
  flushMessage();
  // An error waits for the cause line that may follow it.
  held_ = {{"level", level}, {"text", text}, {"cause", nullptr}};
  if (std::strcmp(level, "error") != 0) flushMessage();
}

void JsonDisplay::info_message(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  addMessage("info", text ? text : "");
}

void JsonDisplay::error_message(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string line = text ? text : "";
  const size_t prefix = std::strlen(kCausePrefix);
  // A cause line attaches only to a held error that has no cause yet; otherwise it becomes a
  // separate error message, prefix included.
  if (line.compare(0, prefix, kCausePrefix) == 0 && !held_.is_null() && held_["cause"].is_null()) {
    held_["cause"] = line.substr(prefix);
    flushMessage();
    return;
  }
  addMessage("error", line);
}

void JsonDisplay::phase(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  flushMessage();
  // Closing the step makes the next progress report start a new one, with its own start time for
  // the rate.
  stepOpen_ = false;
  if (!begun_ || shape_ != Shape::Stream || name == nullptr) return;
  emit({{"event", "phase"}, {"name", name}});
}

// Called with mutex_ held. Every report updates the step, but events are thinned: the first one
// always goes out, and later ones only kMinProgressMs after the last emitted, so a quick run of
// reports shows only some of the counts.
void JsonDisplay::progress(const char* label, uint64_t done, uint64_t total) {
  if (!begun_ || shape_ != Shape::Stream) return;
  const Clock::time_point now = Clock::now();
  const bool labelled = label != nullptr;
  const std::string name = labelled ? label : "";
  // A new step: another label, or a count that starts again (the next block).
  if (!stepOpen_ || labelled != stepLabelled_ || name != stepLabel_ || done < lastDone_) {
    stepOpen_ = true;
    stepLabelled_ = labelled;
    stepLabel_ = name;
    stepStart_ = now;
  }
  lastDone_ = done;
  // A skipped report has still moved lastDone_ and possibly the step, so a restart is caught even
  // between events.
  if (anyProgress_ && now - lastProgress_ < std::chrono::milliseconds(kMinProgressMs)) return;
  flushMessage();
  anyProgress_ = true;
  lastProgress_ = now;
  const double seconds = std::chrono::duration<double>(now - stepStart_).count();
  // The rate is an average over the whole step, not a recent window; the first event of a new step
  // has about zero seconds behind it and reports rate 0.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  emit({{"event", "progress"},
        {"phase", labelled ? json(name) : json(nullptr)},
        {"done", done},
        {"total", total},
        {"rate", rate}});
}

void JsonDisplay::update_transfer(const char* phase, uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress(phase, done, total);
}

void JsonDisplay::update_progress(double fraction, const char* label) {
  // A bare fraction counts in thousandths.
  constexpr uint64_t kScale = 1000;
  if (!(fraction >= 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  std::lock_guard<std::mutex> lock(mutex_);
  // 0.427 becomes done 427 of total 1000; NaN and negative fractions count as 0.
  progress(label, static_cast<uint64_t>(fraction * kScale), kScale);
}

void JsonDisplay::display_progress(bool show) {
  if (show) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Hiding the bar closes the step, so a later report starts with a fresh rate.
  stepOpen_ = false;
}

// A spinner or a wait has nothing to count; the phase events say what runs.
void JsonDisplay::update_spinner(bool, const char*) {}
void JsonDisplay::update_wait(const char*) {}

void JsonDisplay::job_outcome(unsigned serialNumber, const HistoryRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later record replaces an earlier one; only the last is reported.
  haveOutcome_ = true;
  outcomeSerial_ = serialNumber;
  outcome_ = record;
}

void JsonDisplay::finish(int exitCode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call prints nothing.
  if (finished_) return;
  finished_ = true;
  flushMessage();
  if (shape_ == Shape::Document) {
    json document = {{"command", command_}, {"ok", exitCode == 0}, {"exit", exitCode}};
    // The data fields follow command, ok and exit, and messages comes last; a data key with the
    // same name as one of these replaces it.
    for (const auto& item : data_.items()) document[item.key()] = item.value();
    document["messages"] = std::move(messages_);
    emit(std::move(document));
    return;
  }
  // A stream prints its data event only when some data field was set.
  if (!data_.empty()) {
    json event = data_;
    event["event"] = "data";
    emit(std::move(event));
  }
  json result = {{"event", "result"}, {"command", command_}, {"ok", exitCode == 0}, {"exit", exitCode}};
  // The job's own record, when it kept one, says best what happened.
  const bool download = command_ == "download";
  // The record counts for the result only if its action matches the command: "download" for a
  // download, any other action for every other command.
  const bool ownOutcome =
      haveOutcome_ && (download ? outcome_.action == "download" : outcome_.action != "download");
  // Falls back to the -d serial; with neither, the serial is null.
  const uint32_t serial = ownOutcome && outcomeSerial_ != 0 ? outcomeSerial_ : serial_;
  result["serial"] = serial != 0 ? json(Serial(serial)) : json(nullptr);
  result["from"] =
      ownOutcome && !download ? Firmware(outcome_.beforeVersion, outcome_.beforeBuild) : json(nullptr);
  if (download) {
    // A download names only the build passed to set_fetched, with an empty version, or null if
    // none was set.
    result["to"] = fetched_ != 0 ? Firmware("", fetched_) : json(nullptr);
  } else {
    result["to"] = ownOutcome ? Firmware(outcome_.afterVersion, outcome_.afterBuild) : json(nullptr);
  }
  result["outcome"] = ownOutcome ? json(outcome_.result) : json(nullptr);
  json cause = nullptr;
  // A successful run always reports a null cause; a failed one prefers the record's cause, then
  // the first error message seen.
  if (exitCode != 0) {
    if (ownOutcome && !outcome_.cause.empty()) {
      cause = outcome_.cause;
    } else if (!firstError_.empty()) {
      cause = firstError_;
    }
  }
  result["cause"] = cause;
  // Without a matching record, the time counts from the display's construction, since started_ is
  // set there.
  const double seconds = ownOutcome ? outcome_.durationMs / 1000.0
                                    : std::chrono::duration<double>(Clock::now() - started_).count();
  result["seconds"] = seconds;
  emit(std::move(result));
}

namespace json_data {

namespace {

const char* sTransportName(uint32_t type) {
  if (type == USB) return "USB";
  if (type == TCPIP) return "TCPIP";
  return "Unknown";
}

json sVersionOf(uint8_t major, uint8_t minor, uint32_t patch, uint32_t build) {
  // to_string receives the uint8_t parts promoted to int, so 2, 10 and 3 read "2.10.3".
  return {{"version", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch)},
          {"build", build}};
}

}  // namespace

json Devices(const std::vector<DeviceInfo>& devices) {
  json list = json::array();
  for (const DeviceInfo& d : devices) {
    const linkSpec& s = d.spec;
    json address = nullptr;
    // Only a TCP/IP entry gets an address; the others keep null.
    if (s.type == TCPIP) {
      // Network order: memory order is dotted order.
      uint8_t b[4];
      std::memcpy(b, &s.t.ip.ipAddress, sizeof b);
      address = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                std::to_string(b[3]);
    }
    list.push_back(
        {{"serial", JsonDisplay::Serial(s.serialNumber)},
         {"transport", sTransportName(s.type)},
         {"module", s.module},
         {"router", s.router},
         {"networkAddress", d.networkAddress},
         {"address", address},
         {"model", s.model},
         {"modelName", d.modelName},
         {"firmware", d.error != 0 ? json(nullptr) : sVersionOf(d.major, d.minor, d.patch, d.build)},
         {"name", d.deviceName},
         {"error", d.error}});
  }
  return list;
}

json Builds(const std::vector<std::pair<std::string, std::string>>& builds) {
  json list = json::array();
  // Keeps the given order, so a sorted list stays sorted.
  for (const auto& b : builds) list.push_back({{"build", b.first}, {"version", b.second}});
  return list;
}

json FingerprintWords(const Fingerprint& fingerprint) {
  json words = json::array();
  // Each word is written as eight hex digits, in the same form as a serial number.
  for (uint32_t word : fingerprint.word) words.push_back(JsonDisplay::Serial(word));
  return words;
}

json Stored(const StoredDevice& device) {
  json settings = json::object();
  for (const auto& entry : device.settings) settings[entry.first] = entry.second;
  json history = json::array();
  // History is written in reverse of its stored order.
  for (auto r = device.history.rbegin(); r != device.history.rend(); ++r) {
    history.push_back({{"time", r->time},
                       {"action", r->action},
                       {"transport", r->transport},
                       {"before", JsonDisplay::Firmware(r->beforeVersion, r->beforeBuild)},
                       {"after", JsonDisplay::Firmware(r->afterVersion, r->afterBuild)},
                       {"firmware", r->firmware},
                       {"result", r->result},
                       {"cause", r->cause},
                       {"seconds", r->durationMs / 1000.0},
                       {"tool", r->tool},
                       {"message", r->message}});
  }
  return {{"settings", std::move(settings)},
          {"builds", Builds(device.builds)},
          {"history", std::move(history)},
          {"skipped", device.skippedHistoryLines}};
}

json BirdFileFacts(const BirdFile& file, bool loaded, const std::string& problem) {
  json facts = {{"path", file.path},
                {"valid", problem.empty()},
                {"problem", problem.empty() ? json(nullptr) : json(problem)}};
  // valid depends only on problem, so a file that loaded but has a problem still lists its blocks
  // and fields.
  if (!loaded) return facts;
  json blocks = json::array();
  for (const BirdBlock& block : file.blocks) {
    // Only loader and firmware blocks carry an address; other blocks get null.
    const bool addressed = block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE;
    blocks.push_back({{"type", BirdFile::BlockTypeName(block.type)},
                      {"flags", block.flags},
                      {"length", block.length},
                      {"address", addressed ? json(block.address) : json(nullptr)}});
  }
  facts["formatVersion"] = file.version;
  facts["build"] = file.GetBuild();
  facts["version"] = file.GetVersion();
  // The serial is null when hasSerialOffsets is set; otherwise it is GetSerialNumber in serial
  // form.
  facts["serial"] = file.hasSerialOffsets ? json(nullptr) : json(JsonDisplay::Serial(file.GetSerialNumber()));
  facts["model"] = file.GetModel();
  facts["blocks"] = std::move(blocks);
  // The checksum is formatted as eight hex digits through Serial.
  facts["checksum"] = JsonDisplay::Serial(file.fileChecksum);
  return facts;
}

}  // namespace json_data
