// The steps that the Updater's jobs share, each done once per job: open the
// store, choose a build, load a BIRD file, connect to a module (directly or
// through a router), send loader and firmware, wait for a module that
// restarts, record the transfer. A JobSteps object lives for one job; it
// holds the store it opened and reports through the job's display. Every
// step that fails fills `why` with the cause; the job shows it under its own
// message.
#ifndef CORVALITH_UPDATER_JOBSTEPS_H
#define CORVALITH_UPDATER_JOBSTEPS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/aErr.h"
#include "common/linkSpec.h"
#include "updater/BirdFile.h"
#include "updater/Failure.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterStore.h"

namespace Tessaron {
namespace Corvalith {
class Module;
}
}  // namespace Tessaron
struct aModuleLockRecord;

namespace updater_jobs {

inline constexpr uint8_t kAnyModel = 0;
inline constexpr uint8_t kSystemIndex = 0;
inline constexpr const char* kBirdSuffix = ".bird";
inline constexpr const char* kKeyLatestDownload = "LATEST_DOWNLOAD";
inline constexpr const char* kKeyLatestTransfer = "LATEST_TRANSFER";
// A recovery loader that does not know its device yet presents itself with
// this serial number; the store and the server keep the default recovery
// image under it.
inline constexpr unsigned kDefaultSerialNumber = 0xDEADDEAD;

// How long a module may be away when it restarts, in ms: after LOAD it gets
// the reconnection of the upgrade protocol (5 tries 500 ms apart) and then
// the re-enumeration (15 tries 1000 ms apart); a recovery loader that starts
// from the boot ROM gets the re-enumeration alone.
inline constexpr uint32_t kLoaderReturnMs = 5 * 500 + 15 * 1000;
inline constexpr uint32_t kRecoveryLoaderReturnMs = 15 * 1000;

// One writer per module: the job holds the module's lock from before it
// connects to write until it ends, so a second writer fails before sending
// anything. Released with the object (and by the system when the process
// dies).
class WriterLock {
 public:
  WriterLock() = default;
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // False after showing "40F5849A is being updated by another process (pid
  // 1234)" (or why the lock cannot be had) and its cause.
  [[nodiscard]] bool take(uint32_t serialNumber, UpdaterDisplayInterface& display);

 private:
  ::aModuleLockRecord* lock_ = nullptr;
};

// Marks the job as writing a device while it lives (Updater_IsWritingDevice).
class WritingDevice {
 public:
  WritingDevice();
  ~WritingDevice();
  WritingDevice(const WritingDevice&) = delete;
  WritingDevice& operator=(const WritingDevice&) = delete;
};

// The build file name of a decimal build number: "3140.bird".
std::string BuildFileName(unsigned build);

// "PATH: why the file at path is not a usable BIRD file" for a load that
// failed with problem.
std::string BirdFileCause(const std::string& path, const std::string& problem);
// Loads the BIRD file at path; false with the path and the reason in why.
[[nodiscard]] bool LoadBirdFile(const std::string& path, BirdFile& file, Failure& why);

// Turns network sharing off for the module's link, so the updater talks to
// the device itself and never through or as a device server. Call before
// connecting; shows "Failed to SET network configuration" on failure.
[[nodiscard]] aErr DisableSharing(Tessaron::Corvalith::Module& module, UpdaterDisplayInterface& display);

// USB first; a module not found there is looked for over TCP/IP, saying so
// ("40F5849A not found on USB; searching TCP/IP"). The connect's error, with
// why (for a module on neither: "Module 40F5849A not found on USB or TCP/IP").
[[nodiscard]] aErr ConnectDirect(Tessaron::Corvalith::Module& module, uint32_t serialNumber,
                                 UpdaterDisplayInterface& display, Failure& why);

// What a module runs, as it reports it.
struct RunningFirmware {
  bool known = false;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
  uint32_t build = 0;
  std::string version() const;  // "2.11.0"
};
// Reads version and build from a connected module; known false when it
// cannot say (a module in its loader may not).
[[nodiscard]] RunningFirmware ReadRunningFirmware(Tessaron::Corvalith::Module& module);
// Orders a file's firmware against what runs, by version (each part as the
// 8-bit value a module packs it in, as the build lists sort) and then build:
// negative when the file is older, 0 for the same build, positive when newer.
[[nodiscard]] int CompareFirmware(const BirdFile& file, const RunningFirmware& running);

// Waits up to timeoutMs for a module that restarts to come back with one of
// the serial numbers over USB (or, for a TCP/IP link, the link it had), and
// connects it. False with "module 40F5849A did not come back within 15 s".
[[nodiscard]] bool AwaitReturn(Tessaron::Corvalith::Module& module,
                               const std::vector<uint32_t>& serialNumbers, uint32_t timeoutMs, Failure& why);

// True when the server's build list for the device holds that build; false
// with the cause when the list cannot be had.
[[nodiscard]] bool ServerHasBuild(unsigned serialNumber, unsigned build, const char* serverUrl,
                                  Failure* why = nullptr);

class JobSteps {
 public:
  JobSteps(UpdaterDisplayInterface& display, std::string serverUrl, std::string storePath, bool ueiBytesLoad);

  // Opens the local store for the job; false (after showing why) when the
  // directory cannot be made. caller names the job in the message.
  [[nodiscard]] bool openStore(const char* caller);
  UpdaterStore& store() { return *store_; }

  // The device's store entry as found when the job began (settings read
  // once); invalid when the store holds nothing for it.
  [[nodiscard]] UpdaterStoreItem& findDevice(unsigned serialNumber);
  // The entry, created with its directory and settings when missing.
  [[nodiscard]] bool addDevice(unsigned serialNumber, UpdaterStoreItem** item, Failure& why);

  // The firmware: the file at birdFile, or (birdFile empty) build's file in
  // the device's entry, downloaded first when missing and asked to. Shows
  // "%s from Birdfile: %s" or "%s firmware with build: %u" (action first).
  [[nodiscard]] bool loadFirmware(const char* action, const std::string& birdFile, unsigned serialNumber,
                                  unsigned build, bool downloadIfMissing, BirdFile& file, Failure& why);

  // Whether file and connected device belong together: blocks present,
  // serial number (for a device-specific file) and model.
  [[nodiscard]] bool validate(BirdFile& file, Tessaron::Corvalith::Module& module, unsigned serialNumber,
                              Failure& why);
  // The loader phase: INIT, every loader block, LOAD. The first error, with
  // a LOAD time-out counting as success (the module restarts). *leaving
  // tells the caller that the module will leave and must be awaited.
  [[nodiscard]] aErr transferLoader(Tessaron::Corvalith::Module& module, BirdFile& file, bool* leaving,
                                    Failure& why);
  // The firmware phase: every firmware block (up to 5 tries each), then the
  // reboot; routed skips waiting for the link to drop.
  [[nodiscard]] aErr transferFirmware(Tessaron::Corvalith::Module& module, BirdFile& file, bool routed,
                                      Failure& why);
  // Records a transfer: LATEST_TRANSFER = what, LAST_TRANSFER_DATE = now.
  [[nodiscard]] bool recordTransfer(unsigned serialNumber, const std::string& what, Failure& why);

  // -G: fetches a build (empty: the server's current) into the store; the
  // build number, 0 on failure (shown).
  unsigned download(unsigned serialNumber, const std::string& build, bool override, bool noCalibration);

  UpdaterDisplayInterface& display;
  const std::string serverUrl;
  const std::string storePath;
  const bool ueiBytesLoad;

 private:
  std::unique_ptr<UpdaterStore> store_;
  // Entry of the job's device, read once.
  UpdaterStoreItem device_;
  unsigned deviceSerial_ = 0;
  bool deviceLooked_ = false;
};

}  // namespace updater_jobs

#endif
