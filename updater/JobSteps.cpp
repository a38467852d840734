/*
 * Carries out the steps an updater job is built from: connecting to a module, reading the firmware
 * it runs, loading and checking a bird file, sending loader and firmware blocks with retries, and
 * waiting for the module to come back after the reboot and confirming its version. The free
 * functions report problems through a Failure and the display. JobSteps holds the display, server
 * URL and store path, opens the UpdaterStore only when asked and caches the one device it last
 * looked up. Transfers and settings changes are recorded in the device's settings file under a
 * lock. While a WritingDevice object lives, a lock-free atomic flag says a device is being
 * written, so that a signal handler can ask.
 */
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
#include "unix/aOS.h"
#include "updater/BuildNumber.h"
#include "updater/History.h"
#include "updater/KeyValueStore.h"
#include "updater/UpdateServerRequest.h"
#include "updater/UpdaterEntity.h"

using Tessaron::Corvalith::Module;
using Tessaron::Corvalith::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

// The entity index passed to UpdaterEntity::init for both the loader and the firmware transfer.
constexpr uint8_t kEntityIndex = 0;
// A settings key that recordTransfer sets to KeyValueStore::CurrentTime beside the transfer's
// description.
constexpr const char* kKeyLastTransferDate = "LAST_TRANSFER_DATE";
// The spinner label shown while LoaderReboot waits.
constexpr const char* kRebootLabel = "Verifying Update";
// The label of the loader's byte count in update_transfer; the firmware's count passes none.
constexpr const char* kLoaderLabel = "Loader";
// The wait label shown while LOAD runs; it keeps counting when the module restarts and does not
// answer.
constexpr const char* kLoadLabel = "starting the loader";
// A loader or firmware block is tried this many times before the update
// fails.
constexpr int kBlockTries = 5;
// A module that is back but cannot say what it runs yet is asked this often, in ms.
constexpr uint32_t kRunningPollMs = 100;

// True while a WritingDevice object lives. The static_assert makes sure reading it from a signal
// handler takes no lock.
std::atomic<bool> gWritingDevice{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

// The device's name as used in failure causes.
std::string sModule(uint32_t serialNumber) {
  return "module " + UpdaterStore::DeviceName(serialNumber);
}

// A link that dropped during a block (a pulled cable, a module that
// enumerated anew) is waited for before the block is tried again.
bool sLinkBack(UpdaterDisplayInterface& display, Module& module, Failure& why) {
  // An already connected module returns at once. Otherwise the serial number comes from the link
  // specifier, or 0 when that cannot be read, and the return is awaited for up to kLoaderReturnMs.
  if (module.isConnected()) return true;
  linkSpec spec{};
  const uint32_t serial = module.getLinkSpecifier(&spec) == aErrNone ? spec.serialNumber : 0;
  return updater_jobs::AwaitReturn(display, module, {serial}, updater_jobs::kLoaderReturnMs, why);
}

}  // namespace

// Reads only the atomic flag, so it can be called from a signal handler.
bool Updater_IsWritingDevice() {
  return gWritingDevice.load();
}

namespace updater_jobs {

// The flag is set for the object's lifetime and cleared by the destructor, however the scope is
// left, exceptions included.
WritingDevice::WritingDevice() {
  gWritingDevice.store(true);
}

WritingDevice::~WritingDevice() {
  gWritingDevice.store(false);
}

// Releases the lock only when one is held.
WriterLock::~WriterLock() {
  if (lock_ != nullptr) (void)aModuleLock_Release(&lock_);
}

// Waits up to kModuleLockWaitMs for the per-device lock, then shows an error with a cause naming
// the lock file.
bool WriterLock::take(uint32_t serialNumber, UpdaterDisplayInterface& display) {
  int holder = 0;
  const aErr err = aModuleLock_Acquire(serialNumber, kModuleLockWaitMs, &lock_, &holder);
  if (err == aErrNone) return true;
  // errno is saved before the string work below can change it.
  const int errnum = errno;
  const std::string file = aModuleLock_Directory() + "/" + UpdaterStore::DeviceName(serialNumber) + ".lock";
  // Busy means another process held the lock for the whole wait; BusyText names that process from
  // holder, and the cause gives the wait in whole seconds.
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

// Build 3140 gives 3140 followed by kBirdSuffix, the name a store entry keeps that build under.
std::string BuildFileName(unsigned build) {
  return std::to_string(build) + kBirdSuffix;
}

std::string BirdFileCause(const std::string& path, const std::string& problem) {
  // The system's words say more than "file not found"; status() asks
  // without opening, which a FIFO would block.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // When status() fails, its system message is used; when the path exists, the caller's problem
  // text is used.
  return path + ": " + (ec ? ec.message() : problem);
}

// file is reset first, so nothing from an earlier load survives a failed one.
bool LoadBirdFile(const std::string& path, BirdFile& file, Failure& why) {
  file = BirdFile();
  file.path = path;
  const bool loaded = file.Load();
  // A block that runs past the contents is cut from the parse, and one that
  // reaches into the checksum would carry its bytes: neither may reach a
  // device, so every load for one refuses what -C refuses.
  const std::string problem = file.UnusableReason(loaded);
  if (problem.empty()) return true;
  // A file that loaded but is unusable is a parameter error; one that could not be loaded is an
  // I/O error.
  why.set(loaded ? aErrParam : aErrIO, BirdFileCause(path, problem));
  // Reset again, so no half-parsed blocks reach the caller; path is kept for messages.
  file = BirdFile();
  file.path = path;
  return false;
}

// Writes one configuration with enabled and fallback set to 0 and localOnly set to 1. A failure is
// shown here and also returned.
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

// USB is tried first; TCP/IP is searched only when USB reports aErrNotFound.
aErr ConnectDirect(Module& module, uint32_t serialNumber, UpdaterDisplayInterface& display, Failure& why) {
  const std::string name = UpdaterStore::DeviceName(serialNumber);
  // Opening the link (and a TCP/IP search) can take seconds: counted.
  display.update_wait(("connecting to " + name).c_str());
  aErr err = module.connect(USB, serialNumber);
  if (err == aErrNotFound) {
    display.message(Level::INFO, "%s not found on USB; searching TCP/IP", name.c_str());
    err = module.connect(TCPIP, serialNumber);
  }
  // Ends the waiting counter that update_wait started, whatever the result.
  display.display_progress(false);
  // Still not found after both transports gives the cause the header's example shows.
  if (err == aErrNotFound) {
    why.set(err, "Module " + name + " not found on USB or TCP/IP");
    return err;
  }
  // Any other error names the module; success leaves why untouched.
  if (err != aErrNone) why.set(err, "module " + name + ": " + Failure_AErrText(err));
  return err;
}

// Major 2, minor 10, patch 3 give 2.10.3.
std::string RunningFirmware::version() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// If either the packed version or the build cannot be read, the result stays unknown with every
// field 0.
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

// Returns -1 when the file is older than what runs, 0 when they are the same and 1 when the file
// is newer, comparing major, minor and patch in turn and then the build.
int CompareFirmware(const BirdFile& file, const RunningFirmware& running) {
  const std::vector<std::string> parts = UpdateServerRequest::SplitCorvalithVersion(file.GetVersion());
  int mine[3] = {0, 0, 0};
  // Missing parts stay 0 and parts past the third are ignored; the cast keeps the low 8 bits, the
  // width of the running parts.
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    uint32_t value = 0;
    // A part that is not a number sorts as 0, as in the build lists.
    if (ParseBuildNumber(parts[i], value)) mine[i] = static_cast<uint8_t>(value);
  }
  const int theirs[3] = {running.major, running.minor, running.patch};
  for (int i = 0; i < 3; ++i) {
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  }
  // Equal versions fall to the build: file build 50 against running build 49 gives 1.
  if (file.GetBuild() == running.build) return 0;
  return file.GetBuild() < running.build ? -1 : 1;
}

// The last serial number names the module in messages, or 0 for an empty list. A 30000 ms time-out
// shows as 30 s in the cause.
bool AwaitReturn(UpdaterDisplayInterface& display, Module& module, const std::vector<uint32_t>& serialNumbers,
                 uint32_t timeoutMs, Failure& why) {
  const uint32_t serial = serialNumbers.empty() ? 0 : serialNumbers.back();
  // The search blocks; the display counts the seconds meanwhile.
  display.update_wait(("waiting for " + UpdaterStore::DeviceName(serial) + " to restart").c_str());
  const aErr err = module.awaitReturn(serialNumbers, timeoutMs);
  display.display_progress(false);
  if (err == aErrNone) return true;
  why.set(err, sModule(serial) + " did not come back within " + std::to_string(timeoutMs / 1000) + " s");
  return false;
}

// The time-out covers the return and the reads together: when the module returns after 20 of 60
// seconds, the reads have the remaining 40.
bool AwaitRunning(UpdaterDisplayInterface& display, Module& module,
                  const std::vector<uint32_t>& serialNumbers, uint32_t timeoutMs, RunningFirmware& running,
                  Failure& why) {
  const uint32_t start = aTime_GetMSTicks();
  if (!AwaitReturn(display, module, serialNumbers, timeoutMs, why)) return false;
  for (;;) {
    // Each read waits for the module's reply within its own time-out.
    running = ReadRunningFirmware(module);
    if (running.known) return true;
    // Unsigned subtraction stays right across a tick wrap.
    const uint32_t waited = aTime_GetMSTicks() - start;
    if (waited >= timeoutMs) break;
    // When the link drops again, only the time left is spent waiting for it to return.
    if (!module.isConnected()) {
      if (!AwaitReturn(display, module, serialNumbers, timeoutMs - waited, why)) return false;
    } else {
      // An error reply comes at once; this paces the next question.
      aTime_MSSleep(static_cast<int32_t>(kRunningPollMs));
    }
  }
  const uint32_t serial = serialNumbers.empty() ? 0 : serialNumbers.back();
  why.set(aErrTimeout,
          sModule(serial) + " did not say what it runs within " + std::to_string(timeoutMs / 1000) + " s");
  return false;
}

// Gives NotBack when the module does not return and answer within kRebootReturnMs. It gives
// Different when the file carries a descriptor and its version or build differs from what runs.
// Otherwise it gives Runs, so a file without a descriptor accepts any firmware that answers.
Comeback ConfirmReboot(UpdaterDisplayInterface& display, Module& module, uint32_t serialNumber,
                       const BirdFile& file, RunningFirmware& running, Failure& why) {
  display.phase("confirm");
  const std::string name = UpdaterStore::DeviceName(serialNumber);
  const uint32_t startMs = aTime_GetMSTicks();
  if (!AwaitRunning(display, module, {serialNumber}, kRebootReturnMs, running, why)) {
    display.message(Level::ERROR,
                    "%s did not come back within %u s after the reboot; it may still be starting",
                    name.c_str(), kRebootReturnMs / 1000);
    return Comeback::NotBack;
  }
  Log::log(DEBUG_Updater, "%s back running %s (build %u) %u ms after the reboot\n", name.c_str(),
           running.version().c_str(), running.build, aTime_GetMSTicks() - startMs);
  if (file.HasDescriptor() && CompareFirmware(file, running) != 0) {
    const std::string now = running.version() + " (build " + std::to_string(running.build) + ")";
    const std::string expected = file.GetVersion() + " (build " + std::to_string(file.GetBuild()) + ")";
    display.message(Level::ERROR, "%s came back running %s, expected %s", name.c_str(), now.c_str(),
                    expected.c_str());
    why.set(aErrMode, "came back running " + now + ", expected " + expected);
    return Comeback::Different;
  }
  display.message(Level::INFO, "%s now runs %s (build %u)", name.c_str(), running.version().c_str(),
                  running.build);
  return Comeback::Runs;
}

// The after fields are filled only when the module answered. The cause is copied from why as it
// stands, whatever the result.
void NoteComeback(Comeback comeback, const RunningFirmware& running, const Failure& why,
                  HistoryRecord& record) {
  if (comeback != Comeback::NotBack) {
    record.afterVersion = running.version();
    record.afterBuild = running.build;
  }
  record.result = comeback == Comeback::Runs      ? kHistoryOk
                  : comeback == Comeback::NotBack ? kHistoryNotBack
                                                  : kHistoryDifferent;
  record.cause = why.cause;
}

// The server's list is keyed by build number; a key that does not parse counts as 0. why is
// optional and gets a connection error or the not-found text.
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

// Once open, the store is reused; the UpdaterStore constructor throws when it cannot make or open
// the directory.
bool JobSteps::openStore(const char* caller) {
  if (store_) return true;
  try {
    store_ = std::make_unique<UpdaterStore>(storePath);
    return true;
  } catch (const std::exception& e) {
    // errno is saved at once, before the filesystem checks below change it.
    const int made = errno;  // of the directory's creation
    display.message(Level::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                    caller ? caller : "", e.what());
    std::error_code ec;
    const bool inTheWay =
        std::filesystem::exists(storePath, ec) && !std::filesystem::is_directory(storePath, ec);
    // A non-directory in the way is reported as ENOTDIR; otherwise the saved errno is used, or EIO
    // when it was 0.
    display.cause(Failure_ErrnoText(storePath, inTheWay ? ENOTDIR : (made != 0 ? made : EIO)));
    return false;
  }
}

// Caches one device. The store is searched again only for a different serial number; without a
// store the cached item is empty and invalid.
UpdaterStoreItem& JobSteps::findDevice(unsigned serialNumber) {
  if (!deviceLooked_ || deviceSerial_ != serialNumber) {
    device_ = UpdaterStoreItem();
    if (store_) (void)store_->FindDevice(serialNumber, &device_);
    deviceSerial_ = serialNumber;
    deviceLooked_ = true;
  }
  return device_;
}

// *item points at the cached device_, whose contents change when another serial number is looked
// up.
bool JobSteps::addDevice(unsigned serialNumber, UpdaterStoreItem** item, Failure& why) {
  if (!store_) {
    why.set(aErrInitialization, "the local store is not open");
    return false;
  }
  if (!findDevice(serialNumber).IsValid()) {
    try {
      // AddDevice reports a failure as std::runtime_error; its text becomes the cause.
      device_ = store_->AddDevice(serialNumber);
    } catch (const std::runtime_error& e) {
      why.set(aErrIO, e.what());
      return false;
    }
  }
  *item = &device_;
  return true;
}

// An explicit bird file wins and needs no store entry. Otherwise the build is looked for in the
// device's store entry, which is created when missing, and fetched when allowed.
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
    // A zero return from download is taken as a failed fetch.
    if (download(serialNumber, std::to_string(build), false, false) == 0) {
      why.set(aErrNotFound, "build " + std::to_string(build) + " could not be fetched from " + serverUrl);
      return false;
    }
  }
  return LoadBirdFile(device->Path() + "/" + fileName, file, why);
}

// Checks, in this order, that the file has blocks, that it is for this serial number (only when
// hasSerialOffsets is false), that the connected module reports that serial number and that its
// model matches. The first failure sets why.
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
  // A read error and a different serial number get separate causes; both stop before any block is
  // sent.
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
  // The model name is looked up even when getModel failed; err then appears only in the shown
  // message.
  const char* name = aDefs_GetModelName(model);
  if (!file.ValidateModel(name)) {
    why.set(aErrParam, file.path + " is made for model " + file.GetModel() + ", the module is a " + name);
    display.message(Level::ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    err);
    return false;
  }
  return true;
}

// Sends INIT, then each loader block with up to kBlockTries attempts, then LOAD. *leaving becomes
// true only when LOAD times out, which is taken as the module restarting into the loader.
aErr JobSteps::transferLoader(Module& module, BirdFile& file, bool* leaving, Failure& why) {
  *leaving = false;
  display.phase("loader");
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
  uint64_t loaderBytes = 0;
  for (const BirdBlock& block : blocks) loaderBytes += block.length;
  display.update_transfer(kLoaderLabel, 0, loaderBytes);
  int sentBlocks = 0;
  uint32_t total = 0;
  int k = 0;
  bool refused = false;
  for (const BirdBlock& block : blocks) {
    ++k;
    // refused ends the attempts for a block at once, with err still set, so the outer loop stops
    // too.
    for (int attempt = 0; attempt < kBlockTries && !refused; ++attempt) {
      display.message(Level::INFO, "Transferring loader block %d of %d, %d bytes", k,
                      static_cast<int>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(Level::INFO, "  Retry %d", attempt);
      // From the second attempt on, a dropped link is waited for before the block is tried again.
      if (attempt > 0 && !sLinkBack(display, module, why)) {
        err = why.err;
        refused = true;
        break;
      }
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
      // A PREPARE error other than a time-out is final for the whole transfer.
      if (err != aErrNone && err != aErrTimeout) {
        Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
        why.set(err,
                "loader block " + std::to_string(k) + " was refused (PREPARE): " + Failure_AErrText(err));
        refused = true;
        break;
      }
      // A PREPARE that timed out is tolerated: some boot stages never answer it.
      err = entity.LoaderTransfer(block.data, block.length);
      if (err == aErrNone) break;
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      // The cause counts attempts, so a third failure reads "failed 3 times".
      why.set(err, "loader block " + std::to_string(k) + " failed " + std::to_string(attempt + 1) +
                       (attempt == 0 ? " time: " : " times: ") + Failure_AErrText(err));
    }
    // Starting a loader with a block missing would run broken code.
    if (err != aErrNone) break;
    // total and sentBlocks count only blocks that went through.
    total += block.length;
    ++sentBlocks;
    display.update_transfer(kLoaderLabel, total, loaderBytes);
  }
  display.message(Level::INFO, "Transferred %d blocks, %d total bytes", sentBlocks, static_cast<int>(total));
  display.display_progress(false);
  if (err != aErrNone) return err;

  display.message(Level::INFO, "Starting Load on Device");
  // A module that restarts into the loader does not answer LOAD; the wait
  // for its return (AwaitReturn) goes on counting from here.
  display.update_wait(kLoadLabel);
  // On a time-out the waiting counter is left running, for AwaitReturn to continue.
  err = entity.LoaderStart();
  if (err != aErrTimeout) display.display_progress(false);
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

// Sends each firmware block with up to kBlockTries attempts, then asks the module to reboot.
// Unlike the loader, any PREPARE error, a time-out included, ends the transfer without a retry.
aErr JobSteps::transferFirmware(Module& module, BirdFile& file, bool routed, Failure& why) {
  display.phase("firmware");
  UpdaterEntity entity;
  entity.init(&module, kEntityIndex, true, routed);
  // Without the UEI data option the transfer goes packet by packet.
  if (ueiBytesLoad && entity.CheckUEIDataSupport() == aErrNone) {
    const aErr pooled = entity.CheckPooledPacketsSupport();
    if (pooled != aErrNone) Log::log(DEBUG_Updater, "Pooled packets not enabled [%d].\n", pooled);
  }
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  // The progress bar appears when a block reports 0 bytes done and is hidden after each attempt.
  const UpdaterEntity::TransferProgress progress = [this](uint32_t done, uint32_t total) {
    if (done == 0) display.display_progress(true);
    display.update_transfer(nullptr, done, total);
  };
  aErr err = aErrNone;
  int sentBlocks = 0;
  uint32_t total = 0;
  unsigned k = 0;
  for (const BirdBlock& block : blocks) {
    ++k;
    for (int attempt = 0; attempt < kBlockTries; ++attempt) {
      display.message(Level::INFO, "Transferring firmware block %u of %u, %d bytes", k,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(Level::INFO, "  Retry %d", attempt);
      if (attempt > 0 && !sLinkBack(display, module, why)) {
        err = why.err;
        break;
      }
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
        why.set(err,
                "firmware block " + std::to_string(k) + " was refused (PREPARE): " + Failure_AErrText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, progress);
      // Hidden even after a failed attempt, so a retry starts with no stale bar.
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
  display.phase("reboot");
  // The spinner runs while LoaderReboot says it is waiting.
  err = entity.LoaderReboot([this](bool waiting) { display.update_spinner(waiting, kRebootLabel); });
  if (err != aErrNone) why.set(err, "the reboot request did not go out: " + Failure_AErrText(err));
  return err;
}

// Records what was sent with the current time, through the same locked update as any other
// settings change.
bool JobSteps::recordTransfer(unsigned serialNumber, const std::string& what, Failure& why) {
  return updateSettings(
      serialNumber, {{kKeyLatestTransfer, what}, {kKeyLastTransferDate, KeyValueStore::CurrentTime()}}, why);
}

// Built from the store path alone, without opening the store or creating a device entry.
std::string JobSteps::settingsPath(unsigned serialNumber) const {
  return storePath + "/" + UpdaterStore::DeviceName(serialNumber) + "/" + KeyValueStore::DEFAULT_FILENAME;
}

namespace {

// Busy gives the lock file and the wait in seconds; a read failure means the file was left alone;
// otherwise the system error is used, with EIO when none was given.
void sSettingsCause(aErr err, int sysError, const std::string& path, const KeyValueStore& read,
                    Failure& why) {
  if (err == aErrBusy) {
    why.set(err, path + KeyValueStore::kLockSuffix + " stayed locked for " +
                     std::to_string(KeyValueStore::kLockWaitMs / 1000) + " s");
  } else if (read.readFailed) {
    why.set(err, path + ": could not be read whole, so it is not overwritten");
  } else {
    why.set(err, Failure_ErrnoText(path, sysError != 0 ? sysError : EIO));
  }
}

}  // namespace

// Creates the device's store entry when needed. On success the cached device holds the file's
// fresh contents, so later reads in this job see the change.
bool JobSteps::updateSettings(unsigned serialNumber, const KeyValueStore::Changes& changes, Failure& why) {
  UpdaterStoreItem* device = nullptr;
  if (!addDevice(serialNumber, &device, why)) return false;
  const std::string path = device->Path() + "/" + KeyValueStore::DEFAULT_FILENAME;
  // Shown each time the settings lock is found held by another process.
  const auto onBusy = [this, &path]() {
    display.message(Level::INFO, "Waiting for %s, which another process is changing", path.c_str());
  };
  KeyValueStore fresh;
  int sysError = 0;
  const aErr err = KeyValueStore::Update(path, changes, onBusy, &fresh, &sysError);
  if (err != aErrNone) {
    sSettingsCause(err, sysError, path, fresh, why);
    return false;
  }
  device->settings = std::move(fresh);
  return true;
}

// Checks only that the settings file could be written. The empty KeyValueStore passed on has
// readFailed false, so a failure reads as busy or a system error.
bool JobSteps::canRecord(unsigned serialNumber, Failure& why) {
  const std::string path = settingsPath(serialNumber);
  int sysError = 0;
  const aErr err = KeyValueStore::CheckWritable(path, &sysError);
  if (err == aErrNone) return true;
  sSettingsCause(err, sysError, path, KeyValueStore(), why);
  return false;
}

}  // namespace updater_jobs
