// A rack of eight simulated modules for corvalith-rack's tests and benchmark:
// three on an emulated USB bus (corvalith-usb-sim), two on TCP/IP and a
// routing module with two more on its module network (corvalith-sim), and a
// local update server whose current build is the highest it holds. Five run
// an older build than the server's current one; the router and one module of
// each transport are current. TCP/IP discovery multicasts: use it only inside
// a private network namespace.
#ifndef CORVALITH_TESTS_SUPPORT_RACKFIXTURE_H
#define CORVALITH_TESTS_SUPPORT_RACKFIXTURE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/SimProcess.h"
#include "support/TestBird.h"
#include "support/UpdateServerProcess.h"

struct RackUnit {
  enum class Via { Usb, Tcp, Router, Behind };
  std::string serial;
  Via via = Via::Usb;
  bool behind = false;  // runs an older build than the server's current one
  uint32_t running = 0;
  TestBird current;  // the server's current build; what an update must flash
};

class RackFixture {
 public:
  static constexpr const char* kRouter = "D272031D";

  // dir: where the store, the served builds, flashes and records go. faults:
  // simulator keys added to one module's spec, by serial number.
  explicit RackFixture(const std::string& dir, const std::map<std::string, std::string>& faults = {});
  ~RackFixture();
  RackFixture(const RackFixture&) = delete;
  RackFixture& operator=(const RackFixture&) = delete;

  // Empty when the rack runs, else why not (no emulation, no server, no sim).
  std::string start();

  const std::vector<RackUnit>& units() const { return units_; }
  std::string flashPath(const std::string& serial) const { return dir_ + "/" + serial + ".flash"; }
  std::string store() const { return dir_ + "/store"; }
  std::string url() const;
  // corvalith-rack COMMAND with this rack's router, server and store.
  std::vector<std::string> rack(const std::string& command, const std::vector<std::string>& more = {}) const;

  // Runs the commands one after the other on one emulated USB bus (the USB
  // modules keep their flash and build between them), each to its end.
  std::vector<ProcessResult> run(const std::vector<std::vector<std::string>>& commands,
                                 int timeoutMs = 240000) const;

  // Stops the TCP/IP simulator; its flash files are final after this.
  int stopSim() { return sim_.stop(); }

 private:
  std::string dir_;
  std::vector<RackUnit> units_;
  std::map<std::string, std::string> faults_;
  std::unique_ptr<UpdateServerProcess> server_;
  std::vector<std::string> usbSpecs_;
  SimProcess sim_;
};

#endif
