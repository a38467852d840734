// The reporting channel of --json: standard output carries only JSON, one
// object per line (docs/json.md). A run is either one document, printed
// when it ends, or a stream of events (phase, progress, message, data,
// result) printed as they happen. Messages are kept with the cause shown
// under them; progress is thinned to kMinProgressMs; bars and spinners are
// not drawn.
#ifndef CORVALITH_APP_JSONDISPLAY_H
#define CORVALITH_APP_JSONDISPLAY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "updater/BirdFile.h"
#include "updater/History.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"

class JsonDisplay final : public UpdaterDisplayInterface {
 public:
  static constexpr int kSchema = 1;
  // At most one progress event per this many ms (4 a second).
  static constexpr int kMinProgressMs = 250;

  // Receives one line of output, newline included.
  using Sink = std::function<void(const std::string& line)>;
  // Writes to standard output.
  JsonDisplay();
  explicit JsonDisplay(Sink out);
  JsonDisplay(const JsonDisplay&) = delete;
  JsonDisplay& operator=(const JsonDisplay&) = delete;

  enum class Shape { Document, Stream };
  // Sets what the run prints: a document for command, or a stream whose
  // result names command. Messages shown before are kept (document) or
  // printed now (stream).
  // serialNumber (0: none) is the device the run names with -d.
  void begin(Shape shape, const std::string& command, uint32_t serialNumber);
  // A download's result names the build it stored.
  void set_fetched(uint32_t build) { fetched_ = build; }
  // The data fields of the document, or of the stream's data event.
  nlohmann::ordered_json& data() { return data_; }
  // Prints the document, or the stream's data event (when any) and its
  // result event. Once.
  void finish(int exitCode);

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool running, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void update_transfer(const char* phase, uint64_t done, uint64_t total) override;
  void update_wait(const char* what) override;
  void phase(const char* name) override;
  void job_outcome(unsigned serialNumber, const HistoryRecord& record) override;

  // "40F5849A", as serial numbers appear in the tables.
  static std::string Serial(uint32_t serialNumber);
  // {"version": ..., "build": ...}, or null when neither is known.
  static nlohmann::ordered_json Firmware(const std::string& version, uint32_t build);

 private:
  using Clock = std::chrono::steady_clock;

  // The rest take mutex_ held.
  void emit(nlohmann::ordered_json event);
  void addMessage(const char* level, const std::string& text);
  // Sends a message held back for the cause that may follow it.
  void flushMessage();
  void progress(const char* label, uint64_t done, uint64_t total);

  Sink out_;
  std::mutex mutex_;
  Shape shape_ = Shape::Document;
  bool begun_ = false;
  bool finished_ = false;
  std::string command_;
  uint32_t serial_ = 0;
  uint32_t fetched_ = 0;
  nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json messages_ =
      nlohmann::ordered_json::array();  // a document's, or a stream's before begin
  std::string firstError_;              // "text: cause" of the run's first error
  nlohmann::ordered_json held_;         // the last error, until its cause or the next event
  Clock::time_point started_ = Clock::now();
  // Progress of the current step.
  bool stepOpen_ = false;
  std::string stepLabel_;
  bool stepLabelled_ = false;
  Clock::time_point stepStart_;
  Clock::time_point lastProgress_;
  bool anyProgress_ = false;
  uint64_t lastDone_ = 0;
  // The job's outcome, as its history records it.
  bool haveOutcome_ = false;
  unsigned outcomeSerial_ = 0;
  HistoryRecord outcome_;
};

// The data fields of the documents (docs/json.md), from what the jobs return.
namespace json_data {
nlohmann::ordered_json Devices(const std::vector<DeviceInfo>& devices);
nlohmann::ordered_json Builds(const std::vector<std::pair<std::string, std::string>>& builds);
nlohmann::ordered_json FingerprintWords(const Fingerprint& fingerprint);
nlohmann::ordered_json Stored(const StoredDevice& device);
// A file that did not load has only path, valid and problem.
nlohmann::ordered_json BirdFileFacts(const BirdFile& file, bool loaded, const std::string& problem);
}  // namespace json_data

#endif
