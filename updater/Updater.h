// The object through which the command line runs every job: discovery,
// firmware update, download, build lists, device token, recovery and
// fingerprints. Every user-visible message goes through the display.
#ifndef CORVALITH_UPDATER_UPDATER_H
#define CORVALITH_UPDATER_UPDATER_H

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/aErr.h"
#include "common/linkSpec.h"
#include "updater/History.h"
#include "updater/UpdaterDisplayInterface.h"

// True while an update or a recovery is writing a device, from the first
// block sent until the last is in: an interrupt then leaves the device in its
// loader or with incomplete firmware. Safe to call from a signal handler.
bool Updater_IsWritingDevice();

// One discovered device: its specifier as discovery delivered it (module and
// router overwritten with what the device reports), then what was read from it.
struct DeviceInfo {
  linkSpec spec;
  uint32_t networkAddress = 0;
  uint32_t build = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string modelName;
  std::string deviceName;
  int32_t error = 0;
};

// What the store knows about one device (-I).
struct StoredDevice {
  bool hasSettingsFile = false;
  std::map<std::string, std::string> settings;
  std::vector<std::pair<std::string, std::string>> builds;  // (build, version), newest first
  std::vector<HistoryRecord> history;                       // oldest first
  size_t skippedHistoryLines = 0;
};

// A chip's 128-bit unique id, in the order the loader reads the words.
struct Fingerprint {
  uint32_t word[4] = {0, 0, 0, 0};
};

class Updater {
 public:
  Updater(const char* serverUrl, const char* storePath, UpdaterDisplayInterface& display);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void Set_UEIBytes_Load(bool enabled) { ueiBytesLoad = enabled; }
  // What every device history record of this run carries: the -l message
  // (may be empty) and the tool's version.
  void Set_History(std::string message, std::string version) {
    historyMessage = std::move(message);
    toolVersion = std::move(version);
  }
  // Whether the user named the build (-b): the update then installs it even
  // when it is older than what the module runs, or the same.
  void Set_BuildNamed(bool named) { buildNamed = named; }

  // Every module reachable over the transport (0: USB, then TCP/IP), each
  // opened and read; one that cannot be opened or read keeps its error code.
  // A USB search that could not run, or saw a module it could not open, is
  // shown as an error and sets *searchFailed (when given); the modules found
  // are returned all the same.
  std::vector<DeviceInfo> Discover_Devices(linkType type, bool* searchFailed = nullptr);
  // The modules on the I2C network of the routing module with this serial
  // number (type 0: the router is looked for over USB, then TCP/IP). Empty
  // when the router is not found or cannot be opened.
  std::vector<DeviceInfo> Discover_CVNetwork_Devices(unsigned routerSerialNumber, linkType type);

  // -U with a device: picks the build (0: the server's current when stored,
  // else the latest download, else the latest transfer) unless birdFile is
  // given, connects (routerSerialNumber 0: directly; module 0: looked up on
  // the router's network), checks file against device unless override, sends
  // loader and firmware and records the transfer. True when the device was
  // told to reboot into the new firmware and the transfer was recorded.
  [[nodiscard]] bool Update_Firmware(unsigned serialNumber, unsigned build, std::string birdFile,
                                     unsigned char module, unsigned routerSerialNumber, bool override);
  unsigned Download_Firmware(unsigned serialNumber, std::string build, bool override, bool noCalibration);
  // *requestFailed (when given) tells a failed request from an empty list.
  std::map<std::string, std::string> Get_BuildList(unsigned serialNumber, bool* requestFailed = nullptr);
  std::map<std::string, std::string> Get_BuildListLocal(unsigned serialNumber);
  std::string Get_JWT(unsigned serialNumber);

  // -C -f FILE: describes and checks a firmware file; true when it is valid.
  [[nodiscard]] bool Check_BirdFile(const std::string& path);
  // -I -d SERIAL: shows what the store knows about a device; false when nothing.
  [[nodiscard]] bool Show_StoredDevice(unsigned serialNumber);
  // What Show_StoredDevice shows, as data; false (after showing why) when the
  // store holds nothing for the device.
  [[nodiscard]] bool Read_StoredDevice(unsigned serialNumber, StoredDevice& device);

  // -U -t RECOVER: identifies the chip on port, finds its device and build
  // (from the server unless birdFile is given; build 0: the server's) and
  // puts the firmware back, on an LPC at baudRate. True when the firmware
  // was written (and, where the chip allows, read back unchanged).
  [[nodiscard]] bool Recover_Firmware(std::string port, unsigned build, unsigned baudRate,
                                      unsigned serialNumber, std::string birdFile, bool override);
  // The chip's unique id: an LPC boot ROM on port is asked first (chip kind
  // 2); otherwise an i.MX ROM gets the recovery loader, which is asked over
  // USB (chip kind 1) and left running unless resetAfter.
  [[nodiscard]] bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serialNumber,
                                     std::string birdFile, unsigned baudRate, bool resetAfter);
  // Why the last Get_Fingerprint failed, for the caller's message.
  std::string lastCause;

  std::string serverUrl;
  std::string storePath;
  UpdaterDisplayInterface& display;
  bool ueiBytesLoad = false;
  bool buildNamed = true;
  std::string historyMessage;
  std::string toolVersion;

 private:
  // The jobs themselves; the public entries run them on a copy of this
  // Updater whose display remembers the failure, and record the outcome in
  // the device's history.
  [[nodiscard]] bool updateFirmware(unsigned serialNumber, unsigned build, std::string birdFile,
                                    unsigned char module, unsigned routerSerialNumber, bool override,
                                    HistoryRecord& record);
  [[nodiscard]] bool recoverFirmware(std::string port, unsigned build, unsigned baudRate,
                                     unsigned& serialNumber, std::string birdFile, HistoryRecord& record);
  // A copy for one job, reporting through display.
  Updater(const Updater& settings, UpdaterDisplayInterface& display);
};

#endif
