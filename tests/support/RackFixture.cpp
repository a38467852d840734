/*
 * Builds an eight-module rack and runs corvalith-rack against it. The constructor picks each
 * module's transport and builds. start writes each module's current build as a .bird under
 * served/<serial> and starts the update server and the TCP/IP simulator. run executes commands
 * inside the USB simulator. USB modules are not given to sim_: their specs are kept in usbSpecs_
 * and passed to every run, so the USB bus exists only while run executes. Calls go in the order
 * constructor, start, then rack and run, then stopSim or the destructor.
 */
#include "support/RackFixture.h"

#include <unistd.h>

#include <sstream>

#include "support/TempFiles.h"

namespace {

// Both paths are fixed at compile time from CV_BINARY_DIR.
const std::string kUsbSim = CV_BINARY_DIR "/sim/corvalith-usb-sim";
const std::string kRack = CV_BINARY_DIR "/corvalith-rack";
// The simulators end by themselves after this, s.
constexpr const char* kSimLifetimeS = "600";

// Wraps a word in single quotes for /bin/sh, replacing each embedded quote with '\''. For example,
// it's becomes 'it'\''s'.
std::string sQuote(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The version is derived from the build number: 1250 gives "2.12.50" and 1100 gives "2.11.0". The
// serial is parsed as hex. Firmware payloads are seeded with build plus serial, so every unit's
// image differs.
TestBird sBuild(const std::string& serial, uint32_t build, bool router) {
  TestBird b;
  b.build = build;
  b.version = "2." + std::to_string(build / 100) + "." + std::to_string(build % 100);
  b.serial = static_cast<uint32_t>(std::stoul(serial, nullptr, 16));
  b.model = router ? "ModRouter" : "AnaIO 8";
  b.loader.push_back({0x20000400, TestPayload(200, build), 0});
  b.firmware.push_back({0x1000, TestPayload(1500, build + b.serial), 1});
  return b;
}

}  // namespace

RackFixture::RackFixture(const std::string& dir, const std::map<std::string, std::string>& faults)
    : dir_(dir), faults_(faults) {
  using Via = RackUnit::Via;
  // The five units marked behind get build 1250 on the server while running 1100. The other three
  // are served 1100, the build they already run.
  const struct {
    const char* serial;
    Via via;
    bool behind;
  } layout[] = {{"40F58A01", Via::Usb, true},    {"40F58A02", Via::Usb, true},
                {"40F58A03", Via::Usb, false},   {"40F58B01", Via::Tcp, true},
                {"40F58B02", Via::Tcp, false},   {kRouter, Via::Router, false},
                {"40F58C01", Via::Behind, true}, {"40F58C02", Via::Behind, true}};
  for (const auto& l : layout) {
    RackUnit u;
    u.serial = l.serial;
    u.via = l.via;
    u.behind = l.behind;
    u.running = 1100;
    u.current = sBuild(u.serial, l.behind ? 1250 : 1100, l.via == Via::Router);
    units_.push_back(u);
  }
}

RackFixture::~RackFixture() {
  sim_.stop();
}

std::string RackFixture::url() const {
  return server_ ? server_->url() : "";
}

std::string RackFixture::start() {
  // Returns a reason instead of failing the test when the USB simulator binary cannot be executed.
  if (::access(kUsbSim.c_str(), X_OK) != 0) return "corvalith-usb-sim was not built (no umockdev)";
  const std::string served = dir_ + "/served";
  MakeDirectory(served);
  std::vector<std::string> simArgs = {"--discovery", "all", "--lifetime", kSimLifetimeS};
  for (const RackUnit& u : units_) {
    MakeDirectory(served + "/" + u.serial);
    const std::string bird = served + "/" + u.serial + "/" + std::to_string(u.current.build) + ".bird";
    u.current.write(bird);
    // Each spec tells a simulated module the build it runs, the file its flash goes to and the
    // served .bird path.
    std::string spec = "serial=" + u.serial + ",version=2.11.0,build=" + std::to_string(u.running) +
                       ",reboot-ms=50,flash-file=" + flashPath(u.serial) + ",reboot-bird=" + bird;
    if (u.via == RackUnit::Via::Router) spec += ",model=25,address=6";
    if (u.via == RackUnit::Via::Tcp || u.via == RackUnit::Via::Router) spec += ",tcp=0";
    // A module behind the router names it and takes address 4 if its serial ends in 1, otherwise
    // 8.
    if (u.via == RackUnit::Via::Behind)
      spec += std::string(",behind=") + kRouter + ",address=" + (u.serial.back() == '1' ? "4" : "8");
    auto fault = faults_.find(u.serial);
    // Fault keys are appended last, to the one module named by serial.
    if (fault != faults_.end()) spec += "," + fault->second;
    // USB specs are stored for run. The rest become --module arguments for the TCP/IP simulator.
    if (u.via == RackUnit::Via::Usb) {
      usbSpecs_.push_back(spec);
    } else {
      simArgs.insert(simArgs.end(), {"--module", spec});
    }
  }
  server_ = std::make_unique<UpdateServerProcess>(served, dir_ + "/server.log");
  if (!server_->running()) return "the update server did not start: " + server_->startOutput();
  if (!sim_.start(simArgs)) return "corvalith-sim did not start";
  return "";
}

std::vector<std::string> RackFixture::rack(const std::string& command,
                                           const std::vector<std::string>& more) const {
  std::vector<std::string> args = {kRack, command, "-r", kRouter, "-u", url(), "-i", store()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<ProcessResult> RackFixture::run(const std::vector<std::vector<std::string>>& commands,
                                            int timeoutMs) const {
  // Each command's words are quoted and its stdout, stderr and exit code are redirected to
  // runN.out, runN.err and runN.rc. Commands are separated by newlines, so a failing command does
  // not stop the ones after it.
  std::string script;
  for (size_t i = 0; i < commands.size(); ++i) {
    for (const std::string& w : commands[i]) script += sQuote(w) + " ";
    const std::string n = dir_ + "/run" + std::to_string(i);
    script +=
        ">" + sQuote(n + ".out") + " 2>" + sQuote(n + ".err") + "; echo $? >" + sQuote(n + ".rc") + "\n";
  }
  // The USB simulator gets the kept USB specs and runs the script as its child after "--".
  std::vector<std::string> args = {"--lifetime", kSimLifetimeS};
  for (const std::string& spec : usbSpecs_) args.insert(args.end(), {"--module", spec});
  args.insert(args.end(), {"--", "/bin/sh", "-c", script});
  ProcessOptions o;
  // HOME points at dir_, so anything the commands keep under the home directory stays inside the
  // test's directory.
  o.env["HOME"] = dir_;
  o.cwd = dir_;
  o.timeoutMs = timeoutMs;
  ProcessResult bed = RunProcess(kUsbSim, args, o);
  std::vector<ProcessResult> results;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string n = dir_ + "/run" + std::to_string(i);
    ProcessResult r;
    // The whole script runs as one process, so each result shares its started and timedOut flags.
    r.started = bed.started;
    r.timedOut = bed.timedOut;
    r.out = ReadText(n + ".out");
    r.err = ReadText(n + ".err");
    // The bed's error output is added to the last result only, and only when the bed itself exited
    // nonzero.
    if (i + 1 == commands.size() && bed.exitCode != 0) r.err += "\n[usb bed: " + bed.err + "]";
    const std::string rc = ReadText(n + ".rc");
    // A missing rc file, from a command that never ran or was cut off, gives -1.
    r.exitCode = rc.empty() ? -1 : std::stoi(rc);
    results.push_back(r);
  }
  return results;
}
