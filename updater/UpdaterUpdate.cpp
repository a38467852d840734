// The firmware update job (-U with a device): choosing the build, loading
// and stamping the BIRD file, connecting directly or through a routing
// module, checking file against device, then the loader and firmware phases
// of the upgrade entity, and recording the transfer in the device settings.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/aDefs.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "unix/aOS.h"
#include "updater/BirdFile.h"
#include "updater/BuildNumber.h"
#include "updater/History.h"
#include "updater/JobSteps.h"
#include "updater/KeyValueStore.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterStore.h"

using Tessaron::Corvalith::Module;

using namespace updater_jobs;

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr uint8_t kRouterAddress = 0;

unsigned sSettingsBuild(KeyValueStore& settings, const char* key) {
  const int32_t value = settings.GetInt(key, 0);
  return value > 0 ? static_cast<unsigned>(value) : 0;
}

// "USB", "TCP/IP" or "router D272031D": how the job reaches the module.
std::string sTransport(Module& target, unsigned routerSerialNumber) {
  if (routerSerialNumber != 0) return "router " + UpdaterStore::DeviceName(routerSerialNumber);
  linkSpec spec{};
  return target.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP ? "TCP/IP" : "USB";
}

// "Updating 40F5849A (HubLink 4) from 2.10.3 (build 2410) to 2.11.0 (build
// 3140) over USB": what is about to change, before the first block.
void sAnnounce(UpdaterDisplayInterface& display, Module& target, const BirdFile& bird,
               const RunningFirmware& running, const std::string& name, unsigned routerSerialNumber) {
  std::string from = "an unknown version";
  if (running.known) from = running.version() + " (build " + std::to_string(running.build) + ")";
  std::string to = bird.path;
  if (bird.HasDescriptor()) to = bird.GetVersion() + " (build " + std::to_string(bird.GetBuild()) + ")";
  const std::string over =
      (routerSerialNumber != 0 ? "through " : "over ") + sTransport(target, routerSerialNumber);
  Tessaron::Corvalith::SystemClass system;
  system.init(&target, kSystemIndex);
  uint8_t model = 0;
  const std::string modelName =
      system.getModel(&model) == aErrNone ? aDefs_GetModelName(model) : "unknown model";
  display.message(Level::INFO, "Updating %s (%s) from %s to %s %s", name.c_str(), modelName.c_str(),
                  from.c_str(), to.c_str(), over.c_str());
}

}  // namespace

bool Updater::Update_Firmware(unsigned serialNumber, unsigned build, std::string birdFile,
                              unsigned char module, unsigned routerSerialNumber, bool override) {
  HistoryTap tap(display);
  Updater job(*this, tap);
  HistoryRecord record;
  record.time = History_Now();
  record.action = "update";
  if (routerSerialNumber != 0) record.transport = "router " + UpdaterStore::DeviceName(routerSerialNumber);
  record.firmware = birdFile;
  record.tool = toolVersion;
  record.message = historyMessage;
  const uint32_t startMs = aTime_GetMSTicks();
  const bool ok = job.updateFirmware(serialNumber, build, std::move(birdFile), module, routerSerialNumber,
                                     override, record);
  if (serialNumber == 0) return ok;
  return History_Finish(display, storePath, serialNumber, true, ok, tap, startMs, record);
}

bool Updater::updateFirmware(unsigned serialNumber, unsigned build, std::string birdFile,
                             unsigned char module, unsigned routerSerialNumber, bool override,
                             HistoryRecord& record) {
  if (serialNumber == 0) {
    display.message(Level::ERROR, "Update command must specify the specific device");
    display.cause("give the device's serial number with -d");
    return false;
  }
  JobSteps steps(display, serverUrl, storePath, ueiBytesLoad);
  if (!steps.openStore("Update_Firmware")) return false;
  UpdaterStoreItem& device = steps.findDevice(serialNumber);
  const uint32_t startMs = aTime_GetMSTicks();
  Failure why;
  // Where a build the user did not name came from, for a refusal's cause.
  const bool chosenByTool = birdFile.empty() && !buildNamed;
  std::string chosenFrom = "the build asked for";

  if (birdFile.empty()) {
    if (build != 0 && !buildNamed) chosenFrom = "the build just fetched with -G";
    if (build == 0) {
      std::string buildText;
      std::string firmware;
      if (UpdateServerRequest::QueryBuild(serialNumber, buildText, firmware, serverUrl.c_str()) &&
          !ParseBuildNumber(buildText, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
        build = 0;
      }
      chosenFrom = "the server's current build";
      if (build != 0 && !(device.IsValid() && device.FileExists(BuildFileName(build)))) {
        build = 0;
        display.message(
            Level::INFO,
            "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      }
    }
    if (build == 0 && device.IsValid()) {
      build = sSettingsBuild(device.settings, kKeyLatestDownload);
      if (build != 0) display.message(Level::INFO, "Updating with the Latest Download");
      chosenFrom = "the latest download in the store";
    }
    if (build == 0 && device.IsValid()) {
      build = sSettingsBuild(device.settings, kKeyLatestTransfer);
      if (build != 0) display.message(Level::INFO, "Updating with the Latest Transfer");
      chosenFrom = "the latest transfer in the store";
    }
    if (build == 0) {
      display.message(Level::ERROR, "Could not find valid build for this device.");
      const std::string server = UpdateServerRequest::LastFailure();
      display.cause("the store holds no download or transfer of " + UpdaterStore::DeviceName(serialNumber) +
                    (server.empty() ? std::string() : " and the server gave no build: " + server));
      return false;
    }
  }

  if (birdFile.empty()) record.firmware = BuildFileName(build);
  BirdFile bird;
  if (!steps.loadFirmware("Updating", birdFile, serialNumber, build, false, bird, why)) {
    display.failure(why, "Failed to load bird file");
    return false;
  }

  if (bird.hasSerialOffsets) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!bird.ReplaceSerialNumber(serialNumber)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      why.set(aErrParam, bird.path + ": the serial number cannot be set into this file");
      display.failure(why, "Failed to load bird file");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  // A module flashed by a run that cannot record it would run firmware the
  // store does not know: the store is asked before the module is touched.
  if (!steps.canRecord(serialNumber, why)) {
    display.failure(why, "Failed to save settings file %s", steps.settingsPath(serialNumber).c_str());
    return false;
  }

  WriterLock lock;
  if (!lock.take(serialNumber, display)) return false;

  display.phase("connect");
  Module target(module, kAnyModel);
  aErr result = DisableSharing(target, display);
  if (result == aErrNone) {
    if (routerSerialNumber == 0) {
      result = ConnectDirect(target, serialNumber, display, why);
      if (result != aErrNone) display.failure(why, "Failed to connect to module [%08X]", serialNumber);
    } else {
      uint8_t address = module;
      if (address == 0) {
        const std::vector<DeviceInfo> network = Discover_CVNetwork_Devices(routerSerialNumber, INVALID);
        if (network.empty()) {
          display.message(Level::ERROR, "Unable to find modules on Network");
          display.cause("no module answered behind router " + UpdaterStore::DeviceName(routerSerialNumber));
          return false;
        }
        for (const DeviceInfo& info : network) {
          if (info.spec.serialNumber == serialNumber) address = static_cast<uint8_t>(info.networkAddress);
        }
        if (address == 0) {
          display.message(
              Level::ERROR,
              "Module address required for indirect firmware update, could not find serial number "
              "[0x%08X] on network",
              serialNumber);
          display.cause(std::to_string(network.size()) + " module(s) answered behind router " +
                        UpdaterStore::DeviceName(routerSerialNumber) + ", none with that serial number");
          return false;
        }
      }
      target.setModuleAddress(address);
      {
        // Released once the device module shares the router's link.
        Module router(kRouterAddress, kAnyModel);
        if (DisableSharing(router, display) != aErrNone) return false;
        const aErr routerErr = ConnectDirect(router, routerSerialNumber, display, why);
        if (routerErr != aErrNone) {
          display.failure(why, "Failed to connect to link module [%08X]", routerSerialNumber);
          (void)router.disconnect();
          return false;
        }
        result = target.connectThroughLinkModule(&router);
        if (result != aErrNone) {
          why.set(result, "module " + UpdaterStore::DeviceName(serialNumber) + " at address " +
                              std::to_string(address) + " behind router " +
                              UpdaterStore::DeviceName(routerSerialNumber) + ": " + Failure_AErrText(result));
          display.failure(why, "Failed to connect to module [%08X]", serialNumber);
        }
        (void)router.disconnect();
      }
    }
  }

  if (result == aErrNone && !override) display.phase("validate");
  if (result == aErrNone && !override && !steps.validate(bird, target, serialNumber, why)) {
    display.failure(why, "Birdfile failed validation");
    (void)target.disconnect();
    return false;
  }

  if (result != aErrNone) {
    // Shown where it happened.
    (void)target.disconnect();
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", result);
    return false;
  }

  // What runs now decides whether a build the tool chose may go on, and
  // the user sees what is about to change before anything is written.
  const RunningFirmware running = ReadRunningFirmware(target);
  const std::string name = UpdaterStore::DeviceName(serialNumber);
  record.transport = sTransport(target, routerSerialNumber);
  if (running.known) {
    record.beforeVersion = running.version();
    record.beforeBuild = running.build;
  }
  if (running.known && bird.HasDescriptor()) {
    const int order = CompareFirmware(bird, running);
    if (order == 0 && chosenByTool) {
      display.message(Level::INFO, "%s already runs build %u (%s)", name.c_str(), running.build,
                      running.version().c_str());
      record.afterVersion = record.beforeVersion;
      record.afterBuild = record.beforeBuild;
      record.result = kHistoryOk;
      record.cause = "already running";
      (void)target.disconnect();
      return true;
    }
    if (order < 0 && chosenByTool) {
      display.message(
          Level::ERROR,
          "Build %u (%s) is older than what %s runs (%s build %u); fetch the current build with -G, or "
          "name the build with -b to install it anyway",
          bird.GetBuild(), bird.GetVersion().c_str(), name.c_str(), running.version().c_str(), running.build);
      display.cause("build " + std::to_string(bird.GetBuild()) + " is " + chosenFrom);
      (void)target.disconnect();
      return false;
    }
    if (order < 0) {
      display.message(Level::INFO, "Installing build %u (%s), older than what %s runs (%s build %u)",
                      bird.GetBuild(), bird.GetVersion().c_str(), name.c_str(), running.version().c_str(),
                      running.build);
    }
  }
  sAnnounce(display, target, bird, running, name, routerSerialNumber);

  WritingDevice writing;
  bool leaving = false;
  result = steps.transferLoader(target, bird, &leaving, why);
  if (result == aErrNone && leaving) {
    // The module restarts into the loader: over USB it enumerates anew, over
    // TCP/IP its link heals. Either way it says LOAD once it is back.
    display.phase("restart");
    if (!AwaitReturn(display, target, {serialNumber}, kLoaderReturnMs, why)) {
      result = why.err;
    } else {
      UpdaterEntity entity;
      entity.init(&target, 0, true, false);
      (void)entity.AwaitLoadReply();  // the loader of some modules never answers
    }
  }
  if (result == aErrNone) result = steps.transferFirmware(target, bird, routerSerialNumber != 0, why);
  if (result != aErrNone) (void)target.disconnect();

  if (result != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", result);
    // The protocol's own steps have no message of their own; the cause says
    // which step failed and how.
    display.failure(why, "Update of %s failed", name.c_str());
    return false;
  }

  // The module restarts into what it was given; it is back when it says what
  // it runs (through a router the link stays up while it restarts).
  RunningFirmware now;
  Failure away;
  const Comeback comeback = ConfirmReboot(display, target, serialNumber, bird, now, away);
  (void)target.disconnect();
  NoteComeback(comeback, now, away, record);

  // The transfer happened whatever the module says now: LATEST_TRANSFER
  // names what was sent.
  if (birdFile.empty()) birdFile = BuildFileName(build);
  if (!steps.recordTransfer(serialNumber, birdFile, why)) {
    // The device now runs firmware that the store does not know about.
    display.failure(why, "Failed to save settings file %s",
                    (steps.store().BasePath() + "/" + UpdaterStore::DeviceName(serialNumber) + "/" +
                     KeyValueStore::DEFAULT_FILENAME)
                        .c_str());
    record.result = kHistoryFailed;
    record.cause.clear();
    return false;
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(Level::INFO, "Update time: %.4f sec", (aTime_GetMSTicks() - startMs) / 1000.0);
  return comeback == Comeback::Runs;
}
