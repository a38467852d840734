#include "app/UpdaterMain.h"

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ConsoleTables.h"
#include "app/JsonDisplay.h"
#include "app/Parameters.h"
#include "app/Usage.h"
#include "common/Log.h"
#include "common/aText.h"
#include "unix/aDirectory.h"
#include "updater/BirdFile.h"
#include "updater/BuildPath.h"
#include "updater/JobSteps.h"
#include "updater/Updater.h"

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr size_t kHomeDirectorySize = 2048;
constexpr unsigned kStoreDirectoryMode = 0755;
// Stands in for the serial number when reading a bare chip's fingerprint
// without -d.
constexpr unsigned kFingerprintSerialNumber = 0xDEADDEAD;
// Follows a refused command line; -G without -d gives the same hint.
constexpr const char* kUsageHint = "--help for usage information";

void sUsage(FILE* stream, bool longForm, bool extended) {
  std::string text = UsageText(longForm, extended);
  fwrite(text.data(), 1, text.size(), stream);
  fflush(stream);
}

// Runs one job. A job that throws (one this version does not carry, or a
// constructor that failed) is reported through the display and counts as
// failed rather than ending the program.
template <typename Job>
bool sRunJob(UpdaterDisplayInterface& display, Job&& job) {
  try {
    job();
    return true;
  } catch (const std::exception& e) {
    display.message(Level::ERROR, "%s", e.what());
    return false;
  }
}

// The store directory for this run, created when missing; empty on failure
// (already reported).
std::string sPrepareStoreDirectory(const Parameters& p, UpdaterDisplayInterface& display) {
  std::string base = p.storeDirectory;
  if (base.empty()) {
    std::vector<char> home(kHomeDirectorySize, '\0');
    aErr err = aDirectory_GetHomeDirectory(home.data(), home.size());
    home.back() = '\0';
    // Without a home directory the store would land in the file system root.
    if (err == aErrNone && home[0] == '\0') err = aErrNotFound;
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
      display.message(Level::ERROR, "Could not find updater directory at %s", "~/.tessaron/updater");
      return std::string();
    }
    base = BuildPath(home.data(), ".tessaron", nullptr);
  }
  std::string path = BuildPath(base.c_str(), "updater", nullptr);
  if (aDirectory_Ensure(path.c_str(), kStoreDirectoryMode) != aErrNone) {
    display.message(Level::ERROR, "Could not find updater directory at %s", path.c_str());
    return std::string();
  }
  return path;
}

int sDiscover(Updater& updater, const Parameters& p, UpdaterDisplayInterface& display, JsonDisplay* json) {
  uint32_t type = (p.transportGiven && p.transport != kTransportRecover) ? p.transport : 0;
  std::vector<DeviceInfo> devices;
  bool searchFailed = false;
  if (p.routerSerialNumber != 0) {
    display.message(Level::INFO, "Searching for Corvalith Network devices connected to %08X",
                    p.routerSerialNumber);
    if (!sRunJob(display, [&] {
          devices = updater.Discover_CVNetwork_Devices(p.routerSerialNumber, static_cast<linkType>(type));
        })) {
      return 1;
    }
  } else {
    if (type == 0) type = USB;
    display.message(Level::INFO, "Searching for Corvalith devices");
    if (!sRunJob(display,
                 [&] { devices = updater.Discover_Devices(static_cast<linkType>(type), &searchFailed); })) {
      return 1;
    }
  }
  // The modules that were found still show when the search failed.
  if (json) {
    // 0: a router searched for over USB, then TCP/IP.
    json->data()["transport"] = type == TCPIP ? nlohmann::ordered_json("TCPIP")
                                : type == USB ? nlohmann::ordered_json("USB")
                                              : nlohmann::ordered_json(nullptr);
    if (p.routerSerialNumber != 0) json->data()["router"] = JsonDisplay::Serial(p.routerSerialNumber);
    json->data()["devices"] = json_data::Devices(devices);
  } else {
    ShowDeviceList(display, type, devices);
  }
  return searchFailed ? 1 : 0;
}

// buildNamed: the user gave -b (a build set by -G was chosen by the tool).
int sUpdate(Updater& updater, const Parameters& p, bool buildNamed, UpdaterDisplayInterface& display) {
  uint32_t build = 0;
  if (!aText_ParseUnsigned32(p.build, 10, &build)) build = 0;  // latest
  updater.Set_UEIBytes_Load(p.ueiBytesLoad);
  updater.Set_BuildNamed(buildNamed);
  bool ok = false;
  if (p.transport == kTransportRecover) {
    if (!sRunJob(display, [&] {
          ok = updater.Recover_Firmware(p.serialPort, build, p.baudRate, p.serialNumber, p.birdFile,
                                        p.override);
        })) {
      return 1;
    }
  } else {
    if (p.serialNumber == 0) {
      display.message(Level::ERROR, "Must specify the specific device to be updated");
      return 1;
    }
    if (!sRunJob(display, [&] {
          ok = updater.Update_Firmware(p.serialNumber, build, p.birdFile, p.module, p.routerSerialNumber,
                                       p.override);
        })) {
      return 1;
    }
  }
  return ok ? 0 : 1;
}

// A build list as a table, or as the data of --json.
void sShowBuilds(UpdaterDisplayInterface& display, JsonDisplay* json, uint32_t serialNumber,
                 const std::vector<BuildEntry>& builds) {
  if (!json) {
    ShowBuildList(display, serialNumber, builds);
    return;
  }
  json->data()["serial"] = JsonDisplay::Serial(serialNumber);
  json->data()["builds"] = json_data::Builds(builds);
}

// -B, -L and -J need a device; without one they explain and show the usage.
bool sNeedSerial(const Parameters& p, UpdaterDisplayInterface& display, FILE* usage, const char* error) {
  if (p.serialNumber != 0) return true;
  display.message(Level::ERROR, "%s", error);
  sUsage(usage, false, false);
  return false;
}

// How --json names the main command of a run, and whether its output is a
// stream of events (a run that fetches or writes a device) or one document.
std::string sJsonCommand(const Parameters& p, bool* stream) {
  const CommandsClass& c = p.commands;
  const bool update = c.IsSet(CMD_UPDATE) && !c.IsSet(CMD_DISCOVER);
  *stream = c.IsSet(CMD_GET) || update;
  if (update) return p.transport == kTransportRecover ? "recover" : "update";
  // A fetch with another command: the other's results are the stream's data.
  if (c.IsSet(CMD_GET)) return "download";
  if (c.IsSet(CMD_DISCOVER)) return "discover";
  if (c.IsSet(CMD_BUILDS)) return "builds";
  if (c.IsSet(CMD_LOCAL_BUILDS)) return "local-builds";
  if (c.IsSet(CMD_JWT)) return "token";
  if (c.IsSet(CMD_INFO)) return "info";
  if (c.IsSet(CMD_CHECK)) return "check";
  if (c.IsSet(CMD_FINGERPRINT)) return "fingerprint";
  return "none";
}

// -C with --json: the file's facts as data, and the verdict as -C shows it.
bool sCheckJson(const std::string& path, UpdaterDisplayInterface& display, JsonDisplay& json) {
  BirdFile file;
  file.path = path;
  const bool loaded = file.Load();
  const std::string problem = file.UnusableReason(loaded);
  json.data()["file"] = json_data::BirdFileFacts(file, loaded, problem);
  if (problem.empty()) return true;
  display.message(Level::ERROR, "File is not valid: %s", problem.c_str());
  display.cause(updater_jobs::BirdFileCause(path, problem));
  return false;
}

int sRun(int argc, const char* const argv[], UpdaterDisplayInterface& display, FILE* usage,
         JsonDisplay* json);

}  // namespace

int RunUpdater(int argc, const char* const argv[], UpdaterDisplayInterface& display, FILE* usage,
               JsonDisplay* json) {
  const int code = sRun(argc, argv, display, usage, json);
  if (json) json->finish(code);
  return code;
}

namespace {

int sRun(int argc, const char* const argv[], UpdaterDisplayInterface& display, FILE* usage,
         JsonDisplay* json) {
  Log::SetOutput(stderr);
  // Holds the -k log file until the end of the run.
  ParseResult parsed = ParseCommandLine(argc, argv, display);
  Parameters& p = parsed.params;

  // The parser has named every word it refused; nothing else is done.
  if (!parsed.ok) {
    if (json) {
      json->begin(JsonDisplay::Shape::Document, "usage", 0);
      return 1;
    }
    display.message(Level::INFO, "%s", VersionLine().c_str());
    display.message(Level::INFO, "%s", MakerNotice().c_str());
    display.message(Level::ERROR, "%s", kUsageHint);
    return 1;
  }

  bool stream = false;
  const std::string command = sJsonCommand(p, &stream);
  if (json) {
    const bool help = p.versionRequested || p.commands.IsSet(CMD_HELP);
    json->begin(stream && !help ? JsonDisplay::Shape::Stream : JsonDisplay::Shape::Document,
                p.versionRequested           ? "version"
                : p.commands.IsSet(CMD_HELP) ? "help"
                                             : command,
                p.serialNumber);
    if (p.versionRequested) json->data()["version"] = VersionLine();
  } else {
    display.message(Level::INFO, "%s", VersionLine().c_str());
  }
  if (p.versionRequested) return 0;

  // Options without a command would do nothing; a script must see that.
  const bool noCommand = !p.commands.IsSet(kAnyCommandMask);
  if (p.commands.IsSet(CMD_HELP) || (noCommand && argc <= 1)) {
    if (!json) display.message(Level::INFO, "%s", MakerNotice().c_str());
    sUsage(usage, p.helpRequested, p.helpRequested && p.logMaskGiven);
    return 0;
  }
  if (noCommand) {
    if (!json) display.message(Level::INFO, "%s", MakerNotice().c_str());
    display.message(Level::ERROR, "No command given (one of -B -D -G -U -L -J -N)");
    sUsage(usage, false, false);
    return 1;
  }

  std::string store = sPrepareStoreDirectory(p, display);
  if (store.empty()) return 1;
  p.storeDirectory = store;

  std::unique_ptr<Updater> owner;
  if (!sRunJob(display, [&] { owner.reset(new Updater(p.serverUrl.c_str(), store.c_str(), display)); })) {
    return 1;
  }
  Updater& updater = *owner;
  // Every history record of this run carries the -l message and this version.
  updater.Set_History(p.logMessage, CORVALITH_VERSION);

  int pending = 0;
  if (p.commands.IsSet(CMD_FINGERPRINT)) {
    if (p.serialPort.empty()) {
      display.message(Level::ERROR, "Must specify the serial port used for connecting");
      return 1;
    }
    Fingerprint fingerprint;
    bool got = false;
    sRunJob(display, [&] {
      // With -d, a file given with -f is the recovery image of that device.
      const unsigned serial = p.serialNumber != 0 ? p.serialNumber : kFingerprintSerialNumber;
      got = updater.Get_Fingerprint(fingerprint, p.serialPort, serial, p.birdFile, p.baudRate, true);
    });
    if (json) json->data()["fingerprint"] = got ? json_data::FingerprintWords(fingerprint) : nullptr;
    if (got) {
      if (!json) ShowFingerprint(display, fingerprint);
    } else {
      display.message(Level::ERROR, "Got no response from chip");
      display.cause(updater.lastCause);
      pending = 1;
    }
  }

  const bool buildNamed = !p.build.empty();
  if (p.commands.IsSet(CMD_GET)) {
    if (p.serialNumber == 0) {
      display.message(Level::ERROR, "-G must specify a specific device via -d");
      display.message(Level::ERROR, "--help for usage information");
      return 1;
    }
    display.message(Level::INFO, "Retrieving firmware for device with serial number %08X", p.serialNumber);
    if (p.build.empty()) {
      display.message(Level::INFO, "No build specified");
      display.message(Level::INFO, "Using Latest build");
    } else {
      display.message(Level::INFO, "Retrieving firmware build %s", p.build.c_str());
    }
    unsigned stored = 0;
    sRunJob(display, [&] { stored = updater.Download_Firmware(p.serialNumber, p.build, p.override, false); });
    if (json) json->set_fetched(stored);
    if (stored != 0) {
      // A following update installs exactly what was fetched. A failed -N
      // before stays failed: a download does not make up for it.
      p.build = std::to_string(stored);
    } else if (p.commands.IsSet(CMD_UPDATE) && !p.commands.IsSet(CMD_DISCOVER)) {
      // The update was to install what this fetch brings: without it, it
      // would install whatever the store holds.
      return 1;
    } else {
      pending = 1;
    }
  }

  const CommandsClass& c = p.commands;
  if (c.IsSet(CMD_DISCOVER)) return sDiscover(updater, p, display, json);
  if (c.IsSet(CMD_UPDATE)) return sUpdate(updater, p, buildNamed, display);
  if (c.IsSet(CMD_BUILDS)) {
    if (!sNeedSerial(p, display, usage, "Error must supply a serial number for the List Builds command"))
      return 1;
    std::map<std::string, std::string> builds;
    bool failed = true;
    if (!sRunJob(display, [&] { builds = updater.Get_BuildList(p.serialNumber, &failed); })) return 1;
    sShowBuilds(display, json, p.serialNumber, sortedBuilds(builds));
    return failed ? 1 : 0;
  }
  if (c.IsSet(CMD_LOCAL_BUILDS)) {
    if (!sNeedSerial(p, display, usage,
                     "Error must supply a serial number for the List Local Builds command")) {
      return 1;
    }
    std::map<std::string, std::string> builds;
    if (!sRunJob(display, [&] { builds = updater.Get_BuildListLocal(p.serialNumber); })) return 1;
    sShowBuilds(display, json, p.serialNumber, sortedBuilds(builds));
    return 0;
  }
  if (c.IsSet(CMD_JWT)) {
    if (!sNeedSerial(p, display, usage, "Error must supply a serial number for the Get JWT command"))
      return 1;
    std::string token;
    if (!sRunJob(display, [&] { token = updater.Get_JWT(p.serialNumber); })) return 1;
    if (json) {
      json->data()["serial"] = JsonDisplay::Serial(p.serialNumber);
      json->data()["token"] = token;
    }
    // Get_JWT has said why when it returns no token.
    if (token.empty()) return 1;
    if (!json) ShowToken(display, token);
    return 0;
  }
  if (c.IsSet(CMD_INFO) && p.serialNumber != 0) {
    bool known = false;
    if (json) {
      StoredDevice device;
      if (!sRunJob(display, [&] { known = updater.Read_StoredDevice(p.serialNumber, device); })) return 1;
      json->data()["serial"] = JsonDisplay::Serial(p.serialNumber);
      json->data()["device"] = known ? json_data::Stored(device) : nlohmann::ordered_json(nullptr);
      return known ? 0 : 1;
    }
    if (!sRunJob(display, [&] { known = updater.Show_StoredDevice(p.serialNumber); })) return 1;
    return known ? 0 : 1;
  }
  if (c.IsSet(CMD_CHECK) && !p.birdFile.empty()) {
    bool valid = false;
    if (!sRunJob(display, [&] {
          valid = json ? sCheckJson(p.birdFile, display, *json) : updater.Check_BirdFile(p.birdFile);
        })) {
      return 1;
    }
    return valid ? 0 : 1;
  }
  return pending;
}

}  // namespace
