// The jobs that talk to the update server but not to a device: fetching a
// build into the local store (-G), the server's build list (-B) and the
// device token (-J).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "common/Log.h"
#include "unix/aFileReplace.h"
#include "unix/aOS.h"
#include "updater/BirdFile.h"
#include "updater/BuildNumber.h"
#include "updater/History.h"
#include "updater/JobSteps.h"
#include "updater/KeyValueStore.h"
#include "updater/ShownText.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

using namespace updater_jobs;

namespace {

constexpr auto kSpinnerStep = std::chrono::milliseconds(100);
constexpr const char* kSpinnerLabel = "Downloading";
constexpr const char* kKeyLastDownloadDate = "LAST_DOWNLOAD_DATE";

// Pings the server; false, with the error the user sees, when it does not
// answer.
bool sServerAnswers(UpdaterDisplayInterface& display, const std::string& serverUrl) {
  if (UpdateServerRequest::ping(serverUrl.c_str())) return true;
  display.message(UpdaterDisplayInterface::ERROR, "Server request failed for %s",
                  serverUrl.empty() ? UpdateServerRequest::default_url : serverUrl.c_str());
  display.cause(UpdateServerRequest::LastFailure());
  return false;
}

// A server can answer with another build than it named, or with a file made
// for another device; storing either would install the wrong firmware later.
// The file must load by the rules an update applies (decompression bound
// included), carry the asked build, and, unless it is generic (serial
// offsets), the device's serial number. file is the check of the file
// (BirdFile::CheckFile), loaded its result.
bool sIsWhatWasAsked(UpdaterDisplayInterface& display, const BirdFile& file, bool loaded,
                     unsigned serialNumber, unsigned buildNumber, std::string* version = nullptr) {
  const std::string problem = file.UnusableReason(loaded);
  if (!problem.empty() || !file.HasDescriptor()) {
    // Stored, it would be offered to every later update.
    display.message(UpdaterDisplayInterface::ERROR, "Downloaded file is not a valid BIRD file: %s",
                    problem.empty() ? "no descriptor" : problem.c_str());
    return false;
  }
  if (file.GetBuild() != buildNumber) {
    display.message(UpdaterDisplayInterface::ERROR, "Downloaded file holds build %u, not build %u",
                    file.GetBuild(), buildNumber);
    return false;
  }
  if (!file.hasSerialOffsets && !file.ValidateSerialNumber(serialNumber)) {
    display.message(UpdaterDisplayInterface::ERROR, "Downloaded file is for device %08X, not %08X",
                    file.GetSerialNumber(), serialNumber);
    return false;
  }
  if (version) *version = file.GetVersion();
  return true;
}

// The replacement of a stored build while it is written: discarded (its
// temporary file removed) unless committed.
struct Replacement {
  aFileReplacement file;
  ~Replacement() { aFile_ReplaceDiscard(&file); }
};

// A path under the home directory as a person writes it: "~/.tessaron/...".
std::string sShownPath(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  std::string prefix = home;
  if (prefix.back() != '/') prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0 ? "~/" + path.substr(prefix.size()) : path;
}

// "3200 (2.11.1, 8.0 MiB)": a stored build as the download lines name it.
std::string sBuildText(unsigned build, const std::string& version, uint64_t bytes) {
  return std::to_string(build) + " (" + version + ", " + HumanSize(bytes) + ")";
}

// A stored build that loads by the rules an update applies and is the build
// and device asked for needs no second download.
bool sHeldWhole(const std::string& path, unsigned serialNumber, unsigned buildNumber, std::string& text) {
  BirdFile file;
  Failure why;
  if (!LoadBirdFile(path, file, why) || !file.HasDescriptor() || file.GetBuild() != buildNumber ||
      (!file.hasSerialOffsets && !file.ValidateSerialNumber(serialNumber))) {
    Log::log(DEBUG_Updater, "Stored %s is not whole and valid; fetching it again\n", path.c_str());
    return false;
  }
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  text = sBuildText(buildNumber, file.GetVersion(), ec ? 0 : size);
  return true;
}

}  // namespace

unsigned Updater::Download_Firmware(unsigned serialNumber, std::string build, bool override,
                                    bool noCalibration) {
  HistoryTap tap(display);
  JobSteps steps(tap, serverUrl, storePath, ueiBytesLoad);
  HistoryRecord record;
  record.time = History_Now();
  record.action = "download";
  record.transport = UpdateServerRequest::BaseUrl(serverUrl.c_str());
  unsigned asked = 0;
  record.firmware = build.empty()                    ? "current build"
                    : ParseBuildNumber(build, asked) ? BuildFileName(asked)
                                                     : build;
  record.tool = toolVersion;
  record.message = historyMessage;
  const uint32_t startMs = aTime_GetMSTicks();
  const unsigned got = steps.download(serialNumber, build, override, noCalibration);
  if (got != 0) record.firmware = BuildFileName(got);
  if (serialNumber == 0) return got;
  // A fetch that failed for a device the store does not hold leaves no entry.
  return History_Finish(display, storePath, serialNumber, false, got != 0, tap, startMs, record) ? got : 0;
}

unsigned JobSteps::download(unsigned serialNumber, const std::string& build, bool override,
                            bool noCalibration) {
  display.phase("download");
  unsigned buildNumber = 0;
  if (!build.empty() && !ParseBuildNumber(build, buildNumber)) {
    display.message(UpdaterDisplayInterface::ERROR, "Build number '%s' must be an number", build.c_str());
    display.cause("a build is a decimal number below 4294967296");
    return 0;
  }
  if (serialNumber == 0) {
    display.message(UpdaterDisplayInterface::ERROR, "Serial Number must be non-zero");
    display.cause("give the device's serial number with -d");
    return 0;
  }
  const char* url = serverUrl.c_str();
  if (!sServerAnswers(display, serverUrl)) return 0;

  if (!openStore("Download_Firmware")) return 0;
  // The device's directory is made only when a file goes into it: a failed
  // fetch for a device the store does not know leaves no empty entry.
  const UpdaterStoreItem& known = findDevice(serialNumber);
  if (!known.IsValid()) Log::log(DEBUG_APP, "Could not find device in our update history.\n");
  Failure why;
  if (known.IsValid() && known.settings.readFailed) {
    const std::string& path = known.settings.path;
    display.message(UpdaterDisplayInterface::ERROR, "Could not read settings file %s", path.c_str());
    display.cause(path + ": could not be read whole, so it is not overwritten");
    return 0;
  }
  // Asked before fetching: a build the store cannot record is no use.
  if (!canRecord(serialNumber, why)) {
    display.failure(why, "Could not save settings file %s", settingsPath(serialNumber).c_str());
    return 0;
  }

  std::string serverBuild;
  std::string firmware;
  if (!UpdateServerRequest::QueryBuild(serialNumber, serverBuild, firmware, url)) {
    display.message(UpdaterDisplayInterface::ERROR, "No build information for device");
    display.cause(UpdateServerRequest::LastFailure());
    return 0;
  }
  if (build.empty() && !ParseBuildNumber(serverBuild, buildNumber)) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", serverBuild.c_str());
    buildNumber = 0;
  }
  display.message(UpdaterDisplayInterface::INFO, "Retrieving build %u", buildNumber);

  const std::string fileName = std::to_string(buildNumber) + kBirdSuffix;
  if (!override && known.IsValid() && known.FileExists(fileName)) {
    const std::string path = known.Path() + "/" + fileName;
    std::string held;
    if (sHeldWhole(path, serialNumber, buildNumber, held)) {
      display.message(UpdaterDisplayInterface::INFO, "Build %s is already in %s", held.c_str(),
                      sShownPath(path).c_str());
      // A run killed between storing and recording left it unrecorded.
      if (!updateSettings(
              serialNumber,
              {{kKeyLatestDownload, fileName}, {kKeyLastDownloadDate, KeyValueStore::CurrentTime()}}, why)) {
        display.failure(why, "Could not save settings file %s", settingsPath(serialNumber).c_str());
        return 0;
      }
      return buildNumber;
    }
  }

  if (override) {
    display.message(UpdaterDisplayInterface::INFO, "Override specified, skipping validation of build %u",
                    buildNumber);
  } else {
    display.message(UpdaterDisplayInterface::INFO, "Validating build %u with server", buildNumber);
    if (!ServerHasBuild(serialNumber, buildNumber, url, &why)) {
      display.failure(why, "No valid build %u", buildNumber);
      return 0;
    }
    display.message(UpdaterDisplayInterface::INFO, "Build %u is valid", buildNumber);
  }

  // The file goes straight from the reply into a temporary file beside its
  // place, so memory stays small whatever its size. For a device the store
  // does not hold yet, the temporary file waits in the store's directory
  // and moves into the device's once the file has passed its checks.
  const std::string deviceDir =
      known.IsValid() ? known.Path() : store().BasePath() + "/" + UpdaterStore::DeviceName(serialNumber);
  const std::string target = deviceDir + "/" + fileName;
  Replacement out;
  int sysError = 0;
  aErr written = aFile_ReplaceOpen(target.c_str(), known.IsValid() ? nullptr : store().BasePath().c_str(),
                                   &out.file, &sysError);
  const auto writeFailed = [&](aErr err, int errnum) {
    // Not recorded: the update flow would pick a build that is not there.
    display.message(UpdaterDisplayInterface::ERROR, "Failed to write file with %d", static_cast<int>(err));
    display.cause(Failure_ErrnoText(target, errnum ? errnum : EIO) + " " + Failure_AErrText(err));
  };
  if (written != aErrNone) {
    writeFailed(written, sysError);
    return 0;
  }

  // The request runs on a worker so the spinner keeps turning; the reader
  // and the temporary file are the worker's until it has been joined.
  const std::string buildText = std::to_string(buildNumber);
  BuildReplyReader reader(
      [&](const uint8_t* data, size_t size) {
        written = aFile_ReplaceWrite(&out.file, data, size, &sysError);
        return written == aErrNone;
      },
      UpdateServerRequest::kMaxBuildBytes);
  std::string failure;  // the worker's, read after the join
  bool received = false;
  // Written by the worker as the reply comes, read by this thread to show it.
  std::atomic<uint64_t> replyBytes{0};
  std::atomic<uint64_t> replyLength{0};
  const UpdateServerRequest::ReplyProgress progress = [&](uint64_t got, uint64_t length) {
    replyLength.store(length);
    replyBytes.store(got);
  };
  try {
    std::promise<bool> result;
    std::future<bool> done = result.get_future();
    std::thread worker([&, result = std::move(result)]() mutable {
      bool ok = false;
      try {
        ok = UpdateServerRequest::GetBuild(serialNumber, firmware, buildText, reader, url, noCalibration,
                                           progress);
      } catch (...) {
        ok = false;
      }
      if (!ok) failure = UpdateServerRequest::LastFailure();
      result.set_value(ok);
    });
    // Joined on every way out of this block: the worker writes the file.
    struct Joiner {
      std::thread& thread;
      ~Joiner() {
        if (thread.joinable()) thread.join();
      }
    } joiner{worker};
    display.update_spinner(true, kSpinnerLabel);
    while (done.wait_for(kSpinnerStep) != std::future_status::ready) {
      // The spinner turns until the reply's first bytes arrive.
      const uint64_t bytes = replyBytes.load();
      if (bytes > 0) {
        display.update_transfer(kSpinnerLabel, bytes, replyLength.load());
      } else {
        display.update_spinner(true, kSpinnerLabel);
      }
    }
    display.update_spinner(false, kSpinnerLabel);
    received = done.get();
  } catch (const std::system_error& e) {
    received = false;  // no worker could be started
    failure = e.what();
  }
  if (!received) {
    display.message(UpdaterDisplayInterface::ERROR, "Download failed");
    display.cause(failure);
  }

  // A reply that failed or was cut holds no file, whatever part of it came.
  if (!received || !reader.hasText()) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve a valid BIRD file");
    if (received)
      display.cause(UpdateServerRequest::BaseUrl(url) + " sent build " + buildText + " without its file");
    return 0;
  }
  if (reader.state() == BuildReplyReader::State::SinkFailed) {
    writeFailed(written, sysError);
    return 0;
  }
  if (reader.state() != BuildReplyReader::State::Done) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to decode the downloaded BIRD file");
    display.cause("the reply from " + UpdateServerRequest::BaseUrl(url) + " is not base64");
    return 0;
  }
  // On disk before it is checked, so the check reads what will be kept.
  written = aFile_ReplaceSync(&out.file, &sysError);
  if (written != aErrNone) {
    writeFailed(written, sysError);
    return 0;
  }
  const uint64_t length = reader.bytes();
  BirdFile checked;
  bool storable = false;
  const bool loaded = checked.CheckFile(out.file.temp.c_str(), &storable);
  if (!storable) {
    display.message(UpdaterDisplayInterface::ERROR, "Downloaded file is not a valid BIRD file");
    display.cause("build " + buildText + " from " + UpdateServerRequest::BaseUrl(url));
    return 0;
  }
  std::string version;
  if (!sIsWhatWasAsked(display, checked, loaded, serialNumber, buildNumber, &version)) {
    display.cause("build " + buildText + " from " + UpdateServerRequest::BaseUrl(url));
    return 0;
  }
  UpdaterStoreItem* entry = nullptr;
  if (!addDevice(serialNumber, &entry, why)) {
    display.failure(why, "Could not create directory for storing BIRD file");
    return 0;
  }
  UpdaterStoreItem& device = *entry;
  const std::string when = KeyValueStore::CurrentTime();
  written = aFile_ReplaceCommit(&out.file, &sysError);
  if (written != aErrNone) {
    writeFailed(written, sysError);
    return 0;
  }
  // Only these keys: a transfer recorded meanwhile by an update must stay.
  if (!updateSettings(serialNumber, {{kKeyLatestDownload, fileName}, {kKeyLastDownloadDate, when}}, why)) {
    // The build is in the store but not recorded: the command has failed.
    display.failure(why, "Could not save settings file %s", settingsPath(serialNumber).c_str());
    return 0;
  }
  display.message(UpdaterDisplayInterface::INFO, "Saved build %s to %s",
                  sBuildText(buildNumber, version, length).c_str(),
                  sShownPath(device.Path() + "/" + fileName).c_str());
  return buildNumber;
}

std::map<std::string, std::string> Updater::Get_BuildList(unsigned serialNumber, bool* requestFailed) {
  std::map<std::string, std::string> builds;
  bool failed = !sServerAnswers(display, serverUrl);
  if (!failed && !UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl.c_str())) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve builds for %08X", serialNumber);
    display.cause(UpdateServerRequest::LastFailure());
    failed = true;
  }
  if (!failed) {
    // A list whose entries are not builds is a broken reply, not a list.
    for (const auto& entry : builds) {
      unsigned number = 0;
      if (ParseBuildNumber(entry.first, number)) continue;
      display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve builds for %08X", serialNumber);
      display.cause(UpdateServerRequest::BaseUrl(serverUrl.c_str()) + " answered a build list entry \"" +
                    ShownText(entry.first) + "\" that is not a build number");
      builds.clear();
      failed = true;
      break;
    }
  }
  if (requestFailed) *requestFailed = failed;
  return builds;
}

std::string Updater::Get_JWT(unsigned serialNumber) {
  std::string token;
  if (sServerAnswers(display, serverUrl) &&
      !UpdateServerRequest::GetDeviceJWT(serialNumber, token, serverUrl.c_str())) {
    display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve jwt for %08X", serialNumber);
    display.cause(UpdateServerRequest::LastFailure());
    token.clear();
  }
  return token;
}
