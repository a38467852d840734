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
#include "updater/KeyValueStore.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterStore.h"

namespace Tessaron {
namespace Corvalith {
class Module;
}
}  // namespace Tessaron
struct aModuleLockRecord;

struct HistoryRecord;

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
// How long a module told to REBOOT into new firmware may take to answer
// again, in ms, counted once its link has dropped (or, through a router, once
// REBOOT went out). It restarts the way it did after LOAD (kLoaderReturnMs:
// the protocol's reconnection and the USB re-enumeration) and then starts the
// firmware it just wrote, which a RAM loader never had to: 2.5 s more, 20 s
// in all.
inline constexpr uint32_t kRebootReturnMs = kLoaderReturnMs + 2500;
static_assert(kRebootReturnMs == 20000, "the user is told the bound in whole seconds");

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
// connects it, showing "waiting for 40F5849A to restart... 3 s" meanwhile.
// False with "module 40F5849A did not come back within 15 s".
[[nodiscard]] bool AwaitReturn(UpdaterDisplayInterface& display, Tessaron::Corvalith::Module& module,
                               const std::vector<uint32_t>& serialNumbers, uint32_t timeoutMs, Failure& why);

// Waits up to timeoutMs for a module told to reboot to come back
// (AwaitReturn) and say what it runs: a module whose link is up while it
// still starts (through a router the link never drops) is asked again until
// it answers. False with "module 40F5849A did not come back within 20 s".
[[nodiscard]] bool AwaitRunning(UpdaterDisplayInterface& display, Tessaron::Corvalith::Module& module,
                                const std::vector<uint32_t>& serialNumbers, uint32_t timeoutMs,
                                RunningFirmware& running, Failure& why);

// What a module told to REBOOT into a file's firmware did.
enum class Comeback { Runs, Different, NotBack };
// Waits (kRebootReturnMs) for the module to come back and say what it runs,
// compares that with the file's descriptor and shows "40F5849A now runs
// 2.11.0 (build 3140)", "40F5849A came back running 2.10.3 (build 2410),
// expected 2.11.0 (build 3140)" or "40F5849A did not come back within 20 s
// after the reboot; it may still be starting". running is what it said; why
// holds the cause of any other verdict than Runs. A file without a
// descriptor is confirmed by the module's return alone.
[[nodiscard]] Comeback ConfirmReboot(UpdaterDisplayInterface& display, Tessaron::Corvalith::Module& module,
                                     uint32_t serialNumber, const BirdFile& file, RunningFirmware& running,
                                     Failure& why);
// Puts a ConfirmReboot verdict into the job's history record: the result, its
// cause and, when the module answered, what it runs now.
void NoteComeback(Comeback comeback, const RunningFirmware& running, const Failure& why,
                  HistoryRecord& record);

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
  // Sets the keys in the device's settings file as it is now (another
  // process may have changed it since the job began) and updates the entry's
  // settings to match. Shows "Waiting for PATH, which another process is
  // changing" while another process holds the file.
  [[nodiscard]] bool updateSettings(unsigned serialNumber, const KeyValueStore::Changes& changes,
                                    Failure& why);
  // Whether the device's settings could be recorded now (lock file, room for
  // the file); a job that writes a module asks before its first block, so a
  // store that cannot record the result fails without touching the module.
  [[nodiscard]] bool canRecord(unsigned serialNumber, Failure& why);
  // The device's settings file, whether or not it exists yet.
  std::string settingsPath(unsigned serialNumber) const;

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
