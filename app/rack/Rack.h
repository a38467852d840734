// corvalith-rack: the status and the update of every module of a rack in one
// command. Each module's job is an Updater child process (discovery, update),
// so the per-module lock and the store logic stay in one program and a crash
// stays contained in one module's job.
//
//   corvalith-rack status [-t USB|TCP|ALL] [-r ROUTER]... [-u URL] [-i DIR] [--json]
//   corvalith-rack update [same selection] [--only SERIAL]... [--jobs N] [--dry-run] [--json]
//
// Exit codes: 0 when every selected module is (or ended) up to date, 1
// otherwise, 2 for a bad command line.
#ifndef CORVALITH_APP_RACK_RACK_H
#define CORVALITH_APP_RACK_RACK_H

#include <cstdint>
#include <string>
#include <vector>

// Updates running at once unless --jobs says otherwise.
constexpr unsigned kRackDefaultJobs = 8;
constexpr unsigned kRackMaxJobs = 64;

struct RackOptions {
  enum class Command { None, Status, Update };
  Command command = Command::None;
  bool usb = true;
  bool tcp = true;
  std::vector<uint32_t> routers;
  std::string url;  // empty: the Updater's default server
  std::string storeDir;
  std::vector<uint32_t> only;
  unsigned jobs = kRackDefaultJobs;
  bool dryRun = false;
  bool json = false;
  bool help = false;
};

// False with a message in *error for an unknown command or option or a
// malformed value.
[[nodiscard]] bool ParseRackArguments(int argc, const char* const argv[], RackOptions* options,
                                      std::string* error);
std::string RackUsage();

// One module as found, with what the server offers for it.
struct RackModule {
  uint32_t serial = 0;
  std::string model;
  std::string transport;  // "USB", "TCP"
  uint32_t router = 0;    // router serial number; 0 for a direct module
  std::string version;    // "2.15.0"; empty when it could not be read
  uint32_t build = 0;
  uint32_t current = 0;  // the server's current build; 0 unknown
  std::string cause;     // why the state is unknown
};

// "up to date", "update available", "newer than the server", "unknown".
std::string RackState(const RackModule& module);

// Appends the modules of an Updater -D --json document, in its order. False
// with *error when the output holds no device list.
[[nodiscard]] bool ParseDiscoveryDocument(const std::string& text, uint32_t router,
                                          std::vector<RackModule>* modules, std::string* error);

[[nodiscard]] int RunRack(const RackOptions& options);

#endif
