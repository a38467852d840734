// Recovery of a module whose firmware is gone, and the chip fingerprint that
// identifies it. An LPC chip is reached through its ROM's serial ISP protocol
// and its flash is written directly; an i.MX chip gets a recovery loader in
// RAM through its serial download protocol, which then enumerates on USB and
// takes the firmware through the ordinary upgrade protocol.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Log.h"
#include "cpp/Module.h"
#include "cpp/SystemClass.h"
#include "loaders/HID_SDPLoader.h"
#include "loaders/NXPSerialClass.h"
#include "loaders/SDPLoader.h"
#include "loaders/Serial_SDPLoader.h"
#include "unix/aOS.h"
#include "updater/BirdFile.h"
#include "updater/History.h"
#include "updater/JobSteps.h"
#include "updater/RecoverLpc.h"
#include "updater/UpdateServerRequest.h"
#include "updater/Updater.h"
#include "updater/UpdaterStore.h"

using Tessaron::Corvalith::Module;
using Tessaron::Corvalith::SystemClass;

using namespace updater_jobs;

namespace {

using Level = UpdaterDisplayInterface::Level;

enum class Chip { None, Imx, Lpc };

constexpr uint32_t kDefaultLoaderEntry = 0x20000400;
// The identification step always talks to the ROM at this rate.
constexpr unsigned kIdentifyRate = 115200;
constexpr const char* kUsbPort = "USB";
constexpr uint8_t kModuleAddress = 0;
// System option holding the chip's unique id, one 32-bit word per subindex.
constexpr uint8_t kOptionUniqueId = 39;
constexpr int kFingerprintWords = 4;
constexpr const char* kLoaderLabel = "Loader";

// Writes the file's loader blocks through the i.MX boot ROM on port ("USB"
// for its HID form) and starts the loader: aErrNotReady when the ROM cannot
// be opened, aErrConnection when a block is refused; why says which.
aErr sTransferRecoveryLoader(UpdaterDisplayInterface& shown, BirdFile& file, const std::string& port,
                             Failure& why) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  std::unique_ptr<SDPLoader_Interface> transport;
  if (port == kUsbPort) {
    transport.reset(new HID_SDPLoader(HID_SDPLoader::kVendorId, HID_SDPLoader::kProductId));
  } else {
    transport.reset(new Serial_SDPLoader(port.c_str()));
  }
  SDPLoader loader;
  if (!loader.setLoader(std::move(transport)) || loader.init() != SDPLoader::kSuccess) {
    why.set(aErrNotReady, "no i.MX boot ROM answers on " + port);
    return aErrNotReady;
  }

  uint32_t address = 0;
  int number = 0;
  const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
  uint64_t loaderBytes = 0;
  for (const BirdBlock& block : blocks)
    if (block.length >= BirdFile::kAddressSize) loaderBytes += block.length - BirdFile::kAddressSize;
  uint64_t sentBefore = 0;
  for (const BirdBlock& block : blocks) {
    std::vector<uint8_t> image;
    if (block.length >= BirdFile::kAddressSize) {
      address = GetInt(block.data);
      image.assign(block.data + BirdFile::kAddressSize, block.data + block.length);
    }
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, image.size(),
             static_cast<int>(address));
    const int written = loader.writeLoader(image, address, [&](size_t sent) {
      shown.update_transfer(kLoaderLabel, sentBefore + sent, loaderBytes);
    });
    sentBefore += image.size();
    if (written != SDPLoader::kSuccess) {
      shown.display_progress(false);
      why.set(aErrConnection,
              "the i.MX boot ROM on " + port + " refused loader block " + std::to_string(number + 1));
      return aErrConnection;
    }
    ++number;
  }

  shown.display_progress(false);
  uint32_t entry = kDefaultLoaderEntry;
  const std::vector<BirdBlock> starts = file.FindBlocks(BirdFile::BLOCK_LOADER_START);
  if (!starts.empty() && starts.front().length >= BirdFile::kAddressSize) entry = GetInt(starts.front().data);
  loader.startLoader(entry);
  return aErrNone;
}

// The fingerprint of an LPC whose boot ROM answers on port.
bool sFingerprintLpc(const std::string& port, unsigned baudRate, Fingerprint& fingerprint, Failure& why) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baudRate);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
    why.set(err, port + ": no LPC boot ROM answers " + Failure_AErrText(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  err = chip.Sync();
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
    why.set(err, port + ": no LPC boot ROM answers " + Failure_AErrText(err));
    (void)chip.Disconnect();  // always aErrNone
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (chip.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    why.set(aErrTimeout, port + ": the LPC boot ROM did not give its part id");
    (void)chip.Disconnect();
    return false;
  }
  std::memcpy(fingerprint.word, chip.DeviceId(), sizeof fingerprint.word);
  (void)chip.Disconnect();
  return true;
}

// Starts the recovery loader of the device (serialNumber 0: the default
// recovery image) through the i.MX ROM on port and reads the chip's id from
// it over USB; the loader stays running unless resetAfter.
bool sFingerprintImx(JobSteps& steps, const std::string& port, unsigned serialNumber,
                     const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter, Failure& why) {
  UpdaterDisplayInterface& shown = steps.display;
  if (!steps.openStore("_get_fingerprint_imx")) return false;
  if (serialNumber == 0) serialNumber = kDefaultSerialNumber;
  UpdaterStoreItem& device = steps.findDevice(serialNumber);

  BirdFile file;
  if (!birdFile.empty()) {
    if (serialNumber == kDefaultSerialNumber) {
      shown.message(Level::ERROR,
                    "Add serial number or remove the bird filename to use a default recovery image.");
      shown.cause("-f names a device's recovery image, so -d must name the device");
      return false;
    }
    if (!LoadBirdFile(birdFile, file, why)) return false;
  } else {
    std::string storeFile = device.IsValid() ? device.settings.GetString(kKeyLatestDownload, "") : "";
    if (storeFile.empty()) {
      shown.mute_messages(true);
      Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
      const unsigned build = steps.download(serialNumber, std::string(), false, false);
      shown.mute_messages(false);
      if (build == 0) {
        const std::string server = UpdateServerRequest::LastFailure();
        why.set(aErrNotFound, "no recovery image for " + UpdaterStore::DeviceName(serialNumber) +
                                  " in the store or from the server" + (server.empty() ? "" : ": " + server));
        Log::log(DEBUG_APP, "%s\n", why.cause.c_str());
        return false;
      }
      storeFile = BuildFileName(build);
    }
    UpdaterStoreItem* entry = nullptr;
    if (!steps.addDevice(serialNumber, &entry, why) ||
        !LoadBirdFile(entry->Path() + "/" + storeFile, file, why)) {
      Log::log(DEBUG_APP, "%s\n", why.cause.c_str());
      return false;
    }
  }

  shown.phase("loader");
  if (sTransferRecoveryLoader(shown, file, port, why) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(kModuleAddress, kAnyModel);
  if (DisableSharing(module, shown) != aErrNone) return false;
  shown.phase("restart");
  if (!AwaitReturn(shown, module, {serialNumber}, kRecoveryLoaderReturnMs, why)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }

  SystemClass system;
  system.init(&module, kSystemIndex);
  for (int j = 0; j < kFingerprintWords; ++j) {
    uint32_t value = 0;
    const aErr err = system.getUEI32(kOptionUniqueId, static_cast<uint8_t>(j), &value);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      why.set(err, "the recovery loader did not give word " + std::to_string(j) +
                       " of the chip's id: " + Failure_AErrText(err));
      (void)module.disconnect();
      return false;
    }
    fingerprint.word[kFingerprintWords - 1 - j] = value;
  }
  if (resetAfter) {
    const aErr err = system.reset();
    // The loader drops the link as it restarts, so the reply may never come.
    if (err != aErrNone) Log::log(DEBUG_APP, "Reset after reading the identifier: %d\n", err);
  }
  (void)module.disconnect();
  return true;
}

// The chip on port and its id: an LPC boot ROM is asked first; otherwise an
// i.MX ROM gets the recovery loader, which is asked over USB.
Chip sIdentify(JobSteps& steps, Fingerprint& fingerprint, const std::string& port, unsigned serialNumber,
               const std::string& birdFile, unsigned baudRate, bool resetAfter, Failure& why) {
  Failure lpc;
  if (sFingerprintLpc(port, baudRate, fingerprint, lpc)) return Chip::Lpc;
  if (sFingerprintImx(steps, port, serialNumber, birdFile, fingerprint, resetAfter, why)) return Chip::Imx;
  // Both tries say why: the port may be wrong, or the chip an i.MX that
  // could not be reached.
  const std::string imx = why.cause.empty() ? "no i.MX boot ROM answers either" : why.cause;
  why.set(why.err != aErrNone ? why.err : lpc.err, lpc.cause + "; " + imx);
  return Chip::None;
}

// Installs the firmware through the recovery loader left running by the
// identification step, which presents either the default serial number or
// the device's, and confirms what the module runs once it has rebooted.
bool sRecoverImx(JobSteps& steps, BirdFile& file, unsigned serialNumber, HistoryRecord& record) {
  UpdaterDisplayInterface& shown = steps.display;
  Module module(kModuleAddress, kAnyModel);
  if (DisableSharing(module, shown) != aErrNone) {
    shown.message(Level::ERROR, "Failed to transfer firmware");
    return false;
  }
  Failure why;
  if (!AwaitReturn(shown, module, {kDefaultSerialNumber, serialNumber}, kRecoveryLoaderReturnMs, why)) {
    shown.failure(why, "Could not connect to device");
    return false;
  }
  const aErr err = steps.transferFirmware(module, file, false, why);
  if (err != aErrNone) {
    (void)module.disconnect();
    shown.failure(why, "Failed to transfer firmware");
    return false;
  }
  RunningFirmware now;
  Failure away;
  const Comeback comeback = ConfirmReboot(shown, module, serialNumber, file, now, away);
  (void)module.disconnect();
  NoteComeback(comeback, now, away, record);
  return comeback == Comeback::Runs;
}

}  // namespace

bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baudRate, unsigned serialNumber,
                               std::string birdFile, bool /*override: a recovery image is never checked*/) {
  HistoryTap tap(display);
  Updater job(*this, tap);
  HistoryRecord record;
  record.time = History_Now();
  record.action = "recover";
  record.transport = port == kUsbPort ? "USB boot ROM" : "serial " + port;
  record.firmware = birdFile;
  record.tool = toolVersion;
  record.message = historyMessage;
  const uint32_t startMs = aTime_GetMSTicks();
  const bool ok =
      job.recoverFirmware(std::move(port), build, baudRate, serialNumber, std::move(birdFile), record);
  // A chip that was never identified belongs to no known device.
  if (serialNumber == 0) return ok;
  return History_Finish(display, storePath, serialNumber, true, ok, tap, startMs, record);
}

bool Updater::recoverFirmware(std::string port, unsigned build, unsigned baudRate, unsigned& serialNumber,
                              std::string birdFile, HistoryRecord& record) {
  const uint32_t startMs = aTime_GetMSTicks();
  JobSteps steps(display, serverUrl, storePath, ueiBytesLoad);
  Fingerprint fingerprint;
  Failure why;
  display.phase("connect");
  const Chip chip = sIdentify(steps, fingerprint, port, serialNumber, birdFile, kIdentifyRate, false, why);
  if (chip == Chip::None) {
    display.failure(why, "Could not get Device Identifier");
    return false;
  }

  if (birdFile.empty()) {
    uint32_t serverSerial = 0;
    uint32_t serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serverSerial, &serverBuild,
                                              serverUrl.c_str())) {
      display.message(Level::ERROR, "Failed to retrieve recovery information from Tessaron server");
      const std::string server = UpdateServerRequest::LastFailure();
      display.cause(server.empty() ? "the server's answer names no device for this chip" : server);
      return false;
    }
    serialNumber = serverSerial;
    if (build == 0) build = serverBuild;
  }

  if (!steps.openStore("load_bird")) return false;
  BirdFile file;
  if (!steps.loadFirmware("Recovering", birdFile, serialNumber, build, true, file, why)) {
    display.failure(why, "Failed to load bird file");
    return false;
  }
  // An empty file has nothing to put back, and writing it would leave an LPC
  // with erased flash.
  if (file.blockCount == 0) {
    why.set(aErrParam, file.path + ": the file holds no blocks");
    display.failure(why, "Failed to load bird file");
    return false;
  }
  if (file.hasSerialOffsets) {
    display.message(Level::ERROR, "Updater does not support offline recovery");
    display.cause(file.path + " is a generic image; recovery needs the device's own");
    return false;
  }

  // A chip recovered from a file without -d is known by the file's serial.
  WriterLock lock;
  const unsigned lockSerial = serialNumber != 0 ? serialNumber : file.GetSerialNumber();
  serialNumber = lockSerial;
  if (birdFile.empty()) record.firmware = BuildFileName(build);
  if (lockSerial != 0 && !lock.take(lockSerial, display)) return false;
  bool result = false;
  WritingDevice writing;
  if (chip == Chip::Imx) {
    result = sRecoverImx(steps, file, serialNumber, record);
  } else {
    (void)file.DecodeFirmwareBlocks(fingerprint.word);  // always true
    display.phase("firmware");
    result = RecoverLpcFirmware(display, file, port, baudRate);
  }
  display.message(Level::INFO, "Update time: %.4f sec", (aTime_GetMSTicks() - startMs) / 1000.0);
  return result;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serialNumber,
                              std::string birdFile, unsigned baudRate, bool resetAfter) {
  JobSteps steps(display, serverUrl, storePath, ueiBytesLoad);
  Failure why;
  if (sIdentify(steps, fingerprint, port, serialNumber, birdFile, baudRate, resetAfter, why) != Chip::None)
    return true;
  // -N reports its own failure; the cause follows it.
  lastCause = why.cause;
  return false;
}
