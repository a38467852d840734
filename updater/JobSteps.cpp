#include "updater/JobSteps.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/Log.h"
#include "common/aDefs.h"
#include "common/aVersion.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "unix/aModuleLock.h"
#include "updater/BuildNumber.h"
#include "updater/KeyValueStore.h"
#include "updater/UpdateServerRequest.h"
#include "updater/UpdaterEntity.h"

using Tessaron::Corvalith::Module;
using Tessaron::Corvalith::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr uint8_t kEntityIndex = 0;
constexpr const char* kKeyLastTransferDate = "LAST_TRANSFER_DATE";
constexpr const char* kRebootLabel = "Verifying Update";
// A firmware block is tried this many times before the update fails.
constexpr int kFirmwareBlockTries = 5;

std::atomic<bool> gWritingDevice{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

std::string sModule(uint32_t serialNumber) {
  return "module " + UpdaterStore::DeviceName(serialNumber);
}

}  // namespace

bool Updater_IsWritingDevice() {
  return gWritingDevice.load();
}

namespace updater_jobs {

WritingDevice::WritingDevice() {
  gWritingDevice.store(true);
}

WritingDevice::~WritingDevice() {
  gWritingDevice.store(false);
}

WriterLock::~WriterLock() {
  if (lock_ != nullptr) (void)aModuleLock_Release(&lock_);
}

bool WriterLock::take(uint32_t serialNumber, UpdaterDisplayInterface& display) {
  int holder = 0;
  const aErr err = aModuleLock_Acquire(serialNumber, kModuleLockWaitMs, &lock_, &holder);
  if (err == aErrNone) return true;
  const int errnum = errno;
  const std::string file = aModuleLock_Directory() + "/" + UpdaterStore::DeviceName(serialNumber) + ".lock";
  if (err == aErrBusy) {
    display.message(Level::ERROR, "%s", aModuleLock_BusyText(serialNumber, holder).c_str());
    display.cause(file + " stayed locked for " + std::to_string(kModuleLockWaitMs / 1000) + " s");
  } else {
    display.message(Level::ERROR, "Cannot take the writer lock of %s",
                    UpdaterStore::DeviceName(serialNumber).c_str());
    display.cause(Failure_ErrnoText(file, errnum) + " " + Failure_AErrText(err));
  }
  return false;
}

std::string BuildFileName(unsigned build) {
  return std::to_string(build) + kBirdSuffix;
}

std::string BirdFileCause(const std::string& path, const std::string& problem) {
  // The system's words say more than "file not found"; status() asks
  // without opening, which a FIFO would block.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return path + ": " + (ec ? ec.message() : problem);
}

bool LoadBirdFile(const std::string& path, BirdFile& file, Failure& why) {
  file = BirdFile();
  file.path = path;
  if (file.Load()) return true;
  why.set(aErrIO, BirdFileCause(path, file.problem));
  return false;
}

aErr DisableSharing(Module& module, UpdaterDisplayInterface& display) {
  aWeftConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.localOnly = 1;
  const aErr err = module.setConfig(config);
  if (err != aErrNone) {
    Failure why;
    why.set(err, Failure_AErrText(err));
    display.failure(why, "Failed to SET network configuration");
  }
  return err;
}

aErr ConnectDirect(Module& module, uint32_t serialNumber, UpdaterDisplayInterface& display, Failure& why) {
  const std::string name = UpdaterStore::DeviceName(serialNumber);
  aErr err = module.connect(USB, serialNumber);
  if (err == aErrNotFound) {
    display.message(Level::INFO, "%s not found on USB; searching TCP/IP", name.c_str());
    err = module.connect(TCPIP, serialNumber);
    if (err == aErrNotFound) {
      why.set(err, "Module " + name + " not found on USB or TCP/IP");
      return err;
    }
  }
  if (err != aErrNone) why.set(err, "module " + name + ": " + Failure_AErrText(err));
  return err;
}

std::string RunningFirmware::version() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

RunningFirmware ReadRunningFirmware(Module& module) {
  RunningFirmware running;
  SystemClass system;
  system.init(&module, kSystemIndex);
  uint32_t packed = 0;
  if (system.getVersion(&packed) != aErrNone || module.getBuild(&running.build) != aErrNone) return running;
  running.major = static_cast<uint8_t>(aVersion_ParseMajor(packed));
  running.minor = static_cast<uint8_t>(aVersion_ParseMinor(packed));
  running.patch = static_cast<uint8_t>(aVersion_ParsePatch(packed));
  running.known = true;
  return running;
}

int CompareFirmware(const BirdFile& file, const RunningFirmware& running) {
  const std::vector<std::string> parts = UpdateServerRequest::SplitCorvalithVersion(file.GetVersion());
  int mine[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    uint32_t value = 0;
    // A part that is not a number sorts as 0, as in the build lists.
    if (ParseBuildNumber(parts[i], value)) mine[i] = static_cast<uint8_t>(value);
  }
  const int theirs[3] = {running.major, running.minor, running.patch};
  for (int i = 0; i < 3; ++i) {
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  }
  if (file.GetBuild() == running.build) return 0;
  return file.GetBuild() < running.build ? -1 : 1;
}

bool AwaitReturn(Module& module, const std::vector<uint32_t>& serialNumbers, uint32_t timeoutMs,
                 Failure& why) {
  const aErr err = module.awaitReturn(serialNumbers, timeoutMs);
  if (err == aErrNone) return true;
  const uint32_t serial = serialNumbers.empty() ? 0 : serialNumbers.back();
  why.set(err, sModule(serial) + " did not come back within " + std::to_string(timeoutMs / 1000) + " s");
  return false;
}

bool ServerHasBuild(unsigned serialNumber, unsigned build, const char* serverUrl, Failure* why) {
  std::map<std::string, std::string> builds;
  if (!UpdateServerRequest::GetBuildList(serialNumber, builds, serverUrl)) {
    if (why) why->set(aErrConnection, UpdateServerRequest::LastFailure());
    return false;
  }
  for (const auto& entry : builds) {
    unsigned listed = 0;
    if (!ParseBuildNumber(entry.first, listed)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
      listed = 0;
    }
    if (listed == build) return true;
  }
  if (why)
    why->set(aErrNotFound, "the server's build list for " + UpdaterStore::DeviceName(serialNumber) +
                               " does not hold build " + std::to_string(build));
  return false;
}

JobSteps::JobSteps(UpdaterDisplayInterface& shown, std::string url, std::string path, bool ueiBytes)
    : display(shown), serverUrl(std::move(url)), storePath(std::move(path)), ueiBytesLoad(ueiBytes) {}

bool JobSteps::openStore(const char* caller) {
  if (store_) return true;
  try {
    store_ = std::make_unique<UpdaterStore>(storePath);
    return true;
  } catch (const std::exception& e) {
    const int made = errno;  // of the directory's creation
    display.message(Level::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                    caller ? caller : "", e.what());
    std::error_code ec;
    const bool inTheWay =
        std::filesystem::exists(storePath, ec) && !std::filesystem::is_directory(storePath, ec);
    display.cause(Failure_ErrnoText(storePath, inTheWay ? ENOTDIR : (made != 0 ? made : EIO)));
    return false;
  }
}

UpdaterStoreItem& JobSteps::findDevice(unsigned serialNumber) {
  if (!deviceLooked_ || deviceSerial_ != serialNumber) {
    device_ = UpdaterStoreItem();
    if (store_) (void)store_->FindDevice(serialNumber, &device_);
    deviceSerial_ = serialNumber;
    deviceLooked_ = true;
  }
  return device_;
}

bool JobSteps::addDevice(unsigned serialNumber, UpdaterStoreItem** item, Failure& why) {
  if (!store_) {
    why.set(aErrInitialization, "the local store is not open");
    return false;
  }
  if (!findDevice(serialNumber).IsValid()) {
    try {
      device_ = store_->AddDevice(serialNumber);
    } catch (const std::runtime_error& e) {
      why.set(aErrIO, e.what());
      return false;
    }
  }
  *item = &device_;
  return true;
}

bool JobSteps::loadFirmware(const char* action, const std::string& birdFile, unsigned serialNumber,
                            unsigned build, bool downloadIfMissing, BirdFile& file, Failure& why) {
  if (!birdFile.empty()) {
    display.message(Level::INFO, "%s from Birdfile: %s", action, birdFile.c_str());
    return LoadBirdFile(birdFile, file, why);
  }
  UpdaterStoreItem* device = nullptr;
  if (!addDevice(serialNumber, &device, why)) return false;
  display.message(Level::INFO, "%s firmware with build: %u", action, build);
  const std::string fileName = BuildFileName(build);
  if (!device->FileExists(fileName)) {
    if (!downloadIfMissing) {
      why.set(aErrNotFound, "build " + std::to_string(build) + " is not in the local store (" +
                                device->Path() + "); fetch it with -G");
      return false;
    }
    display.message(Level::INFO, "Downloading firmware build %u", build);
    if (download(serialNumber, std::to_string(build), false, false) == 0) {
      why.set(aErrNotFound, "build " + std::to_string(build) + " could not be fetched from " + serverUrl);
      return false;
    }
  }
  return LoadBirdFile(device->Path() + "/" + fileName, file, why);
}

bool JobSteps::validate(BirdFile& file, Module& module, unsigned serialNumber, Failure& why) {
  if (file.blockCount == 0) {
    why.set(aErrParam, file.path + ": the file holds no blocks");
    return false;
  }
  if (!file.hasSerialOffsets && !file.ValidateSerialNumber(serialNumber)) {
    why.set(aErrParam, file.path + " is made for device " + UpdaterStore::DeviceName(file.GetSerialNumber()) +
                           ", not " + UpdaterStore::DeviceName(serialNumber));
    return false;
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, kSystemIndex);
  uint32_t deviceSerial = 0;
  aErr err = system.getSerialNumber(&deviceSerial);
  if (err != aErrNone || deviceSerial != serialNumber) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    if (err != aErrNone) {
      why.set(err,
              "could not read the serial number of " + sModule(serialNumber) + ": " + Failure_AErrText(err));
    } else {
      why.set(aErrParam, "the connected module reports serial number " +
                             UpdaterStore::DeviceName(deviceSerial) + ", not " +
                             UpdaterStore::DeviceName(serialNumber));
    }
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (!file.ValidateModel(name)) {
    why.set(aErrParam, file.path + " is made for model " + file.GetModel() + ", the module is a " + name);
    display.message(Level::ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    err);
    return false;
  }
  return true;
}

aErr JobSteps::transferLoader(Module& module, BirdFile& file, bool* leaving, Failure& why) {
  *leaving = false;
  UpdaterEntity entity;
  entity.init(&module, kEntityIndex, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    why.set(err, "the module did not start its upgrade (INIT): " + Failure_AErrText(err));
    return err;
  }
  display.message(Level::INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int sentBlocks = 0;
  uint32_t total = 0;
  int k = 0;
  for (const BirdBlock& block : blocks) {
    ++k;
    display.message(Level::INFO, "Transferring loader block %d of %d, %d bytes", k,
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      why.set(err, "loader block " + std::to_string(k) + " was refused (PREPARE): " + Failure_AErrText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      // Starting a loader with a block missing would run broken code.
      why.set(err, "loader block " + std::to_string(k) + " did not go through: " + Failure_AErrText(err));
      break;
    }
    total += block.length;
    ++sentBlocks;
  }
  display.message(Level::INFO, "Transferred %d blocks, %d total bytes", sentBlocks, static_cast<int>(total));
  display.display_progress(false);
  if (err != aErrNone) return err;

  display.message(Level::INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    *leaving = true;
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(Level::ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
    why.set(err, "the loader did not start (LOAD): " + Failure_AErrText(err));
  }
  return err;
}

aErr JobSteps::transferFirmware(Module& module, BirdFile& file, bool routed, Failure& why) {
  UpdaterEntity entity;
  entity.init(&module, kEntityIndex, true, routed);
  // Without the UEI data option the transfer goes packet by packet.
  if (ueiBytesLoad && entity.CheckUEIDataSupport() == aErrNone) {
    const aErr pooled = entity.CheckPooledPacketsSupport();
    if (pooled != aErrNone) Log::log(DEBUG_Updater, "Pooled packets not enabled [%d].\n", pooled);
  }
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const UpdaterEntity::TransferProgress progress = [this](uint32_t done, uint32_t total) {
    if (done == 0) display.display_progress(true);
    if (done > 0 && total > 0) display.update_progress(static_cast<double>(done) / total, nullptr);
  };
  aErr err = aErrNone;
  int sentBlocks = 0;
  uint32_t total = 0;
  unsigned k = 0;
  for (const BirdBlock& block : blocks) {
    ++k;
    for (int attempt = 0; attempt < kFirmwareBlockTries; ++attempt) {
      display.message(Level::INFO, "Transferring firmware block %u of %u, %d bytes", k,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(Level::INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        why.set(err,
                "firmware block " + std::to_string(k) + " was refused (PREPARE): " + Failure_AErrText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, progress);
      display.display_progress(false);
      if (err == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
      why.set(err, "firmware block " + std::to_string(k) + " failed " + std::to_string(attempt + 1) +
                       (attempt == 0 ? " time: " : " times: ") + Failure_AErrText(err));
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++sentBlocks;
  }
  display.message(Level::INFO, "Transferred %d blocks, %d total bytes", sentBlocks, static_cast<int>(total));
  if (err != aErrNone) return err;
  err = entity.LoaderReboot([this](bool waiting) { display.update_spinner(waiting, kRebootLabel); });
  if (err != aErrNone) why.set(err, "the reboot request did not go out: " + Failure_AErrText(err));
  return err;
}

bool JobSteps::recordTransfer(unsigned serialNumber, const std::string& what, Failure& why) {
  UpdaterStoreItem* device = nullptr;
  if (!addDevice(serialNumber, &device, why)) return false;
  const bool added = device->settings.Add(kKeyLatestTransfer, what) &&
                     device->settings.Add(kKeyLastTransferDate, KeyValueStore::CurrentTime());
  const aErr saved = added ? device->settings.Save() : aErrParam;
  if (saved != aErrNone) {
    why.set(saved, device->settings.readFailed
                       ? device->settings.path + ": could not be read whole, so it is not overwritten"
                       : Failure_ErrnoText(device->settings.path, errno ? errno : EIO));
    return false;
  }
  return true;
}

}  // namespace updater_jobs
