// --json over the commands: each row runs the real Updater with --json
// against the stand-ins (the local update server, the LPC boot ROM, modules
// on the emulated USB bus) and hands its standard output to
// tests/support/check_json.py, which parses every line with Python's json,
// checks it against docs/json-schema.json and the document/stream shape, and
// reports the values the row expects. Rows run in order: the download comes
// before the rows that read the store it fills.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/LpcRomProcess.h"
#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "support/TestBird.h"
#include "support/UpdateServerProcess.h"

namespace {

const std::string kUpdater = CV_BINARY_DIR "/Updater";
const std::string kUsbSim = CV_BINARY_DIR "/sim/corvalith-usb-sim";
const std::string kChecker = CV_SOURCE_DIR "/tests/support/check_json.py";
const std::string kSchema = CV_SOURCE_DIR "/docs/json-schema.json";
// Every Updater run in this file gets 90 s. The checker and the umockdev probe get 20 s each.
constexpr int kRunTimeoutMs = 90000;
// The LPC chip of the recovery rows and the device the server knows it as.
const uint32_t kUid[4] = {0x01020304, 0xA0B0C0D0, 0x11223344, 0xDEADBEEF};
// The same four words as kUid, in the text form that the fingerprints file takes. SetUp keys the
// LPC image with kUid and lists the image under this text, so the two must match for the recovery
// row to find 00ABCDEF/77.bird.
const char* const kUidText = "01020304 A0B0C0D0 11223344 DEADBEEF";

// Empty when umockdev can run here, else why not.
std::string sUsbMissing() {
  // A function-local static, so the probe runs once per process and every USB row reuses the
  // answer. The probe starts the simulator with only `true` under it, and any nonzero exit means
  // the emulated bus cannot start on this machine.
  static const std::string why = [] {
    // A simulator that is not executable is reported without trying to run it.
    if (::access(kUsbSim.c_str(), X_OK) != 0) return std::string("corvalith-usb-sim was not built");
    ProcessOptions o;
    o.timeoutMs = 20000;
    const ProcessResult r = RunProcess(kUsbSim, {"--", "true"}, o);
    // An empty string means the bench is usable. Otherwise the reason carries the simulator's
    // standard error.
    return r.exitCode == 0 ? std::string() : "umockdev cannot run here: " + r.err;
  }();
  return why;
}

// getline drops each newline, so every entry can be compared whole with a Row expectation. A
// trailing newline adds no empty entry.
std::vector<std::string> sLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Server rows run the Updater directly. Rom rows first start an LPC ROM process and pass its pty
// through {PTY}. Usb rows run the Updater under corvalith-usb-sim with three modules.
enum class Bench { Server, Rom, Usb };

struct Row {
  const char* name;
  Bench bench;
  // Only whole-word {PTY} and a leading {DIR} are rewritten, by Run.
  std::vector<std::string> args;  // {DIR}, {PTY} replaced
  // The exit code the Updater must return. It is checked before the JSON, but a mismatch does not
  // stop the JSON check.
  int exitCode;
  // Lines of the checker's report: "shape=...", "phases=...", "PATH=VALUE".
  std::vector<std::string> expect;
};

class JsonOutputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh TempDir, so the server's tree, the store and every output file start
    // empty.
    served = dir / "served";
    MakeDirectory(served);
    // Under the served tree, one directory per serial number holds that device's builds, named by
    // build number.
    MakeDirectory(served + "/00001A2B");
    // Two builds of 00001A2B; 2.10.0 is the newer.
    for (const auto& b : {std::make_pair(1200u, "2.1.0"), std::make_pair(1210u, "2.10.0")}) {
      TestBird bird;
      bird.build = b.first;
      bird.version = b.second;
      bird.serial = 0x00001A2B;
      bird.model = "HubLink 4";
      // The payload is seeded with the build number, so builds 1200 and 1210 carry different
      // firmware bytes.
      bird.firmware.push_back({0x1000, TestPayload(3000, b.first), 0});
      bird.write(served + "/00001A2B/" + std::to_string(b.first) + ".bird");
    }
    WriteText(served + "/00001A2B/features", "analog-in\nrelay\n");
    // The LPC's image, keyed to its fingerprint, with its 4-byte end block.
    TestBird image;
    image.build = 77;
    image.serial = 0x00ABCDEF;
    image.model = "HubLink 4";
    // The payload is passed through LpcKeyed with kUid. These are the same words the Rom rows give
    // the ROM with --uid, so the image belongs to that chip.
    image.firmware.push_back({0x0, LpcKeyed(TestPayload(5000, 1), kUid), 0});
    image.firmware.push_back({0, {0xFF, 0xFF, 0xFF, 0xFF}, 0});
    MakeDirectory(served + "/00ABCDEF");
    image.write(served + "/00ABCDEF/77.bird");
    // One line: the chip words, then the serial number and build. This is what lets "recovery"
    // reach serial 00ABCDEF from the fingerprint alone.
    WriteText(served + "/fingerprints", std::string(kUidText) + " 00ABCDEF 77\n");
    // The server starts only after its tree is complete. It logs requests under the temp dir and
    // is started with a key.
    server = std::make_unique<UpdateServerProcess>(served, dir / "requests.log",
                                                   std::vector<std::string>{"--key", "e2e-key"});
    // A fatal failure in SetUp makes gtest skip the test body, so no row runs against a dead
    // server.
    ASSERT_TRUE(server->running()) << server->startOutput();
    // Build 1250 for the USB hub, which it boots into after the update.
    TestBird next;
    // Build 1250, version 2.16.0 is what the "update" row expects in "to". The hub reboots into
    // this file through reboot-bird, so confirmation sees the new build.
    next.build = 1250;
    next.version = "2.16.0";
    next.serial = 0x40F5849A;
    next.model = "HubLink 4";
    // A loader block, which the "update" row's phase list includes as "loader".
    next.loader.push_back({0x20000400, TestPayload(300, 7), 0});
    next.firmware.push_back({0x1000, TestPayload(20000, 8), 0});
    next.write(dir / "next.bird");
  }

  // The Updater's standard output, in a file for the checker.
  ProcessResult Run(const Row& row, const std::string& pty, const std::string& out) {
    // --json always comes first, followed by the row's own options.
    std::vector<std::string> args = {"--json"};
    for (std::string a : row.args) {
      if (a == "{PTY}") a = pty;
      // rfind(…, 0) tests for a prefix. substr(5) drops the five characters of "{DIR}", so
      // "{DIR}/none.bird" becomes the temp dir path plus "/none.bird".
      if (a.rfind("{DIR}", 0) == 0) a = dir.path() + a.substr(5);
      args.push_back(a);
    }
    // The store and server options are appended to every row, --help included. The store directory
    // lies under the temp dir, where the rows after "download" read it.
    args.insert(args.end(), {"-i", dir / "home", "-u", server->url()});
    ProcessOptions o;
    // Proxy variables are removed so that requests to the local server go to it directly.
    o.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    // HOME points at the temp dir, so whatever the Updater resolves from HOME stays within this
    // test.
    o.env["HOME"] = dir.path();
    o.timeoutMs = kRunTimeoutMs;
    // Off the USB bench, stdout is captured whole and written to the file the checker reads. The
    // file is written even when the exit code is wrong.
    if (row.bench != Bench::Usb) {
      ProcessResult r = RunProcess(kUpdater, args, o);
      WriteText(out, r.out);
      return r;
    }
    // Under the emulated bus; the shell only sends the output to the file.
    std::vector<std::string> command = {
        "--record",
        dir / "usb-record.txt",
        "--lifetime",
        "120",
        "--module",
        "serial=D272031D,model=14",
        "--module",
        "serial=2181F0EE,model=21,behind=D272031D,address=6",
        "--module",
        "serial=40F5849A,model=4,version=2.10.4,build=2410,name=Bench hub,flash-file=" + (dir / "flash.bin") +
            ",reboot-bird=" + (dir / "next.bird"),
        "--",
        "/bin/sh",
        "-c",
        "exec \"$0\" \"$@\" >\"$JSON_OUT\"",
        kUpdater};
    // The Updater's arguments follow kUpdater, so under sh -c it is $0 and they are "$@". exec
    // keeps the Updater as the process the simulator waits for. Only stdout is redirected, so
    // stderr still comes back in the ProcessResult.
    command.insert(command.end(), args.begin(), args.end());
    // The output path travels in the environment instead of being spliced into the script, so it
    // needs no shell quoting.
    o.env["JSON_OUT"] = out;
    return RunProcess(kUsbSim, command, o);
  }

  // Holds the served tree, the store under home, next.bird, the USB flash and record files, and
  // each row's output file.
  TempDir dir;
  std::string served;
  // Created in SetUp once the served tree exists. The fixture owns it for the life of the test.
  std::unique_ptr<UpdateServerProcess> server;
};

TEST_F(JsonOutputE2E, EveryCommandPrintsOnlyJsonThatMatchesTheSchema) {
  // The version and build given to module 40F5849A on the simulator's command line. Both the
  // discovery row and the update row's "from" must show them.
  const std::string firmware2410 = "{\"version\":\"2.10.4\",\"build\":2410}";
  // The order matters. "download" fills home/updater/00001A2B, which "local builds", "stored
  // device" and "check" (through 1210.bird) read afterwards.
  const Row rows[] = {
      {"server builds",
       Bench::Server,
       {"-B", "-d", "00001A2B"},
       0,
       {"shape=document", "command=\"builds\"", "serial=\"00001A2B\"", "builds.0.build=\"1210\"",
        "builds.1.version=\"2.1.0\""}},
      {"token",
       Bench::Server,
       {"-J", "-d", "00001A2B"},
       0,
       {"shape=document", "command=\"token\"", "ok=true"}},
      {"download",
       Bench::Server,
       {"-G", "-d", "00001A2B"},
       0,
       {"shape=stream", "phases=download", "command=\"download\"", "ok=true", "exit=0", "serial=\"00001A2B\"",
        "from=null", "to={\"version\":\"\",\"build\":1210}", "outcome=\"ok\""}},
      {"local builds",
       Bench::Server,
       {"-L", "-d", "00001A2B"},
       0,
       {"shape=document", "command=\"local-builds\"", "builds.0.build=\"1210\"",
        "builds.0.version=\"2.10.0\""}},
      {"stored device",
       Bench::Server,
       {"-I", "-d", "00001A2B"},
       0,
       {"shape=document", "command=\"info\"", "device.settings.LATEST_DOWNLOAD=\"1210.bird\"",
        "device.history.0.action=\"download\"", "device.history.0.result=\"ok\""}},
      {"stored device unknown",
       Bench::Server,
       {"-I", "-d", "0BADF00D"},
       1,
       {"shape=document", "device=null", "messages.0.level=\"error\""}},
      {"check",
       Bench::Server,
       {"-C", "-f", "{DIR}/home/updater/00001A2B/1210.bird"},
       0,
       {"shape=document", "command=\"check\"", "file.valid=true", "file.build=1210",
        "file.serial=\"00001A2B\"", "file.model=\"HubLink 4\""}},
      {"check, no file",
       Bench::Server,
       {"-C", "-f", "{DIR}/none.bird"},
       1,
       {"shape=document", "file.valid=false", "messages.0.level=\"error\""}},
      {"refused command line",
       Bench::Server,
       {"-D", "-d", "40F5849Z"},
       1,
       {"shape=document", "command=\"usage\"", "ok=false",
        "messages.0.text=\"Invalid serial number obtained from argument [40F5849Z]\""}},
      {"help", Bench::Server, {"--help"}, 0, {"shape=document", "command=\"help\""}},
      {"update, no file",
       Bench::Server,
       {"-U", "-d", "00001A2B", "-f", "{DIR}/none.bird"},
       1,
       {"shape=stream", "phases=", "command=\"update\"", "ok=false", "exit=1", "outcome=\"failed\""}},
      {"update, no device",
       Bench::Server,
       {"-U"},
       1,
       {"shape=stream", "command=\"update\"", "serial=null", "outcome=null",
        "cause=\"Must specify the specific device to be updated\""}},
      {"download with build list",
       Bench::Server,
       {"-G", "-B", "-d", "00001A2B", "-b", "1200"},
       0,
       {"shape=stream", "phases=download", "to={\"version\":\"\",\"build\":1200}",
        "data.builds.0.build=\"1210\""}},
      {"fingerprint",
       Bench::Rom,
       {"-N", "-s", "{PTY}"},
       0,
       {"shape=document", "command=\"fingerprint\"",
        "fingerprint=[\"01020304\",\"A0B0C0D0\",\"11223344\",\"DEADBEEF\"]"}},
      {"recovery",
       Bench::Rom,
       {"-U", "-t", "RECOVER", "-s", "{PTY}"},
       0,
       {"shape=stream", "phases=connect,download,firmware", "command=\"recover\"", "ok=true",
        "serial=\"00ABCDEF\"", "outcome=\"ok\""}},
      {"discovery",
       Bench::Usb,
       {"-D"},
       0,
       {"shape=document", "command=\"discover\"", "transport=\"USB\"", "devices.0.serial=\"40F5849A\"",
        "devices.0.firmware=" + firmware2410, "devices.0.name=\"Bench hub\"", "devices.0.address=null"}},
      {"router network",
       Bench::Usb,
       {"-D", "-r", "D272031D"},
       0,
       {"shape=document", "transport=null", "router=\"D272031D\"", "devices.0.serial=\"2181F0EE\"",
        "devices.0.networkAddress=6", "devices.0.modelName=\"MeterPro\""}},
      {"update",
       Bench::Usb,
       {"-U", "-d", "40F5849A", "-f", "{DIR}/next.bird"},
       0,
       {"shape=stream", "phases=connect,validate,loader,restart,firmware,reboot,confirm",
        "command=\"update\"", "ok=true", "serial=\"40F5849A\"", "from=" + firmware2410,
        "to={\"version\":\"2.16.0\",\"build\":1250}", "outcome=\"ok\"", "cause=null"}},
  };
  // Numbers the output files, so each row keeps its own out<n>.json for failure messages.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // USB rows are skipped one by one, with a line styled after gtest's own skip marker. Server
    // and Rom rows still run.
    if (row.bench == Bench::Usb && !sUsbMissing().empty()) {
      std::cout << "[ SKIPPED  ] row " << row.name << ": " << sUsbMissing() << "\n";
      continue;
    }
    // A ROM object exists for every row but is only started for Rom rows. It is destroyed at the
    // end of each iteration.
    LpcRomProcess rom;
    if (row.bench == Bench::Rom) {
      ASSERT_TRUE(rom.start({"--uid", kUidText, "--rate-factor", "8"}, dir / "rom.json"));
    }
    const std::string out = dir / ("out" + std::to_string(++n) + ".json");
    const ProcessResult r = Run(row, rom.pty(), out);
    if (row.bench == Bench::Rom) {
      // The ROM is stopped after the run, and its own exit code must be 0.
      EXPECT_EQ(rom.stop(), 0);
    }
    // A timeout ends the whole test, since later rows depend on what earlier ones stored.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err << ReadText(out);

    // The checker takes the schema, then the output file, then one --show per path that the row
    // asks about.
    std::vector<std::string> check = {kChecker, kSchema, out};
    for (const std::string& line : row.expect) {
      // The path is the text before the first '='. For "to={\"version\":…}" the path is "to".
      // shape and phases are left out because the checker reports them without being asked.
      const std::string path = line.substr(0, line.find('='));
      if (path != "shape" && path != "phases") check.insert(check.end(), {"--show", path});
    }
    ProcessOptions o;
    o.timeoutMs = 20000;
    const ProcessResult c = RunProcess("/usr/bin/python3", check, o);
    // A nonzero exit from the checker (a line that is not JSON, or a schema or shape mismatch)
    // stops the test, and both outputs are shown.
    ASSERT_EQ(c.exitCode, 0) << c.err << "\n" << ReadText(out);
    const std::vector<std::string> report = sLines(c.out);
    for (const std::string& line : row.expect) {
      // Each expected line must appear verbatim as one whole report line. Their order in the
      // report is not checked.
      EXPECT_NE(std::find(report.begin(), report.end(), line), report.end()) << "expected " << line << " in\n"
                                                                             << c.out << "\n"
                                                                             << ReadText(out);
    }
  }
}

}  // namespace
