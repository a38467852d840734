// The real corvalith-ctl against simulated modules on an emulated USB bus
// (corvalith-usb-sim): a full 16-bit slot written and read back byte for
// byte, factory data, printed stream samples, and the error lines and exit
// codes of the failures a user meets. Expected bytes come from the test's
// own files and from what the simulator wrote to its slot files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/TempFiles.h"

namespace {

typedef std::vector<uint8_t> Bytes;
const std::string kUsbSim = CV_BINARY_DIR "/sim/corvalith-usb-sim";
const std::string kCtl = CV_BINARY_DIR "/corvalith-ctl";
// This serial is passed to both the simulated module and -d, and it also appears literally in the
// lock path and the lock error message in the locked-module test. Changing it means changing those
// strings too.
const std::string kSerial = "40F5849A";
// A 65535-byte slot moves 2 x 2622 chunks; generous for a loaded machine.
constexpr int kRunTimeoutMs = 120000;
// The largest slot a 16-bit size can describe.
constexpr size_t kFullSlot = 0xFFFF;

// The expectations check fragments of output, so other output from the tool does not break them;
// an empty part always matches.
bool sHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Reads the whole file; a file that does not exist gives an empty vector.
Bytes sReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces any existing file with exactly these bytes.
void sWriteBytes(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Produces the same bytes for the same seed, so each test can rebuild its expected data. Every
// step is one linear congruential update, and the byte kept is bits 16 to 23. For seed 7 the first
// state is 3429651764 after 32-bit wraparound, 3429651764 >> 16 is 52332 (0xCC6C), and the byte is
// 0x6C.
Bytes sPattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The probe result is kept in a function-local static, so the simulator is tried once per test
// binary rather than once per test. An empty string means the emulation works; otherwise the
// string is the reason for skipping.
std::string sEmulationMissing() {
  static const std::string why = [] {
    if (::access(kUsbSim.c_str(), X_OK) != 0)
      return std::string("corvalith-usb-sim was not built (no umockdev)");
    ProcessOptions o;
    o.timeoutMs = 20000;
    // Running a plain true under the simulator checks that umockdev can start here at all, apart
    // from anything corvalith-ctl does.
    const ProcessResult r = RunProcess(kUsbSim, {"--", "true"}, o);
    return r.exitCode == 0 ? std::string() : "umockdev cannot run here: " + r.err;
  }();
  return why;
}

// Each test gets a fresh TempDir, which serves as the working directory, HOME and runtime
// directory for everything it starts.
class CtlTest : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    const std::string missing = sEmulationMissing();
    // A skip in SetUp prevents the test body from running, so no test below needs its own
    // emulation check.
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  // One module with these keys; a shell runs script under the emulation,
  // with CTL standing for corvalith-ctl -d SERIAL.
  ProcessResult Run(const std::string& keys, const std::string& script) {
    // Because cwd is the temp directory, the relative names in the scripts (in.bin, out.bin,
    // back.bin) resolve inside it.
    ProcessOptions o;
    o.cwd = dir.path();
    o.env["HOME"] = dir.path();
    // Module locks go below the test's directory, never the user's own.
    o.env["XDG_RUNTIME_DIR"] = dir.path();
    // The shell expands $CTL, so every command in a script reaches the same single simulated
    // module.
    o.env["CTL"] = kCtl + " -d " + kSerial;
    o.timeoutMs = kRunTimeoutMs;
    return RunProcess(kUsbSim,
                      {"--lifetime", "150", "--module", "serial=" + kSerial + ",model=4," + keys, "--",
                       "/bin/sh", "-c", script},
                      o);
  }
};

// Each command runs only if the one before it succeeded, so the info and read lines appear only
// after a complete write. The simulator writes this module's store 1 slot 1 to slot.bin, which
// lets the test check what the module received separately from what slot-read returns.
TEST_F(CtlTest, AFullSlotRoundTripsByteForByte) {
  const Bytes data = sPattern(kFullSlot, 7);
  sWriteBytes(dir / "in.bin", data);
  const ProcessResult r =
      Run("store=1:2:65535,slot-file=1:1:" + (dir / "slot.bin"),
          "$CTL slot-write 1 1 in.bin && $CTL slot-info 1 1 && $CTL slot-read 1 1 out.bin");
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "wrote 65535 of 65535 bytes to store 1 slot 1, every sum matched\n")) << r.out;
  EXPECT_TRUE(sHas(r.out, "store 1 slot 1: capacity 65535 bytes, size 65535 bytes\n")) << r.out;
  EXPECT_TRUE(sHas(r.out, "read 65535 bytes from store 1 slot 1 into out.bin\n")) << r.out;
  EXPECT_EQ(sReadBytes(dir / "slot.bin"), data) << "what reached the module";
  EXPECT_EQ(sReadBytes(dir / "out.bin"), data) << "what came back";
  EXPECT_FALSE(sHas(r.err, "Error")) << r.err;
}

// The script uses semicolons instead of &&, so rc is echoed and the slot is read back even after
// the write fails. The 11-byte file exceeds the 10 bytes the error message reports for this slot.
TEST_F(CtlTest, AFileLargerThanTheSlotIsRefusedAndTheSlotKeepsItsBytes) {
  const Bytes kept = sPattern(8, 5);
  sWriteBytes(dir / "slot.bin", kept);
  sWriteBytes(dir / "big.bin", sPattern(11, 9));
  const ProcessResult r = Run("store=1:2:10,slot-file=1:0:" + (dir / "slot.bin"),
                              "$CTL slot-write 1 0 big.bin; echo rc=$?; $CTL slot-read 1 0 back.bin");
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out,
                   "wrote 0 of 11 bytes to store 1 slot 0, which holds at most 10 bytes; the slot is "
                   "unchanged\nrc=1\n"))
      << r.out;
  EXPECT_TRUE(sHas(r.err, "Error: slot write: aErrOverrun")) << r.err;
  // The slot was preloaded with these 8 bytes, so getting them back shows the refused write left
  // the slot unchanged.
  EXPECT_EQ(sReadBytes(dir / "back.bin"), kept);
}

// Factory data 2 starts with 17 bytes given in hex. The dump prints 16 bytes per row after a
// four-digit hex offset, which puts the seventeenth byte alone on row 0010.
TEST_F(CtlTest, FactoryDataIsShownAsHexAndRoundTripsThroughFiles) {
  const Bytes data = sPattern(70, 3);
  sWriteBytes(dir / "factory.bin", data);
  const ProcessResult r = Run("factory=2:000102030405060708090A0B0C0D0E0F10",
                              "$CTL factory-get 2 && $CTL factory-set 5 factory.bin && "
                              "$CTL factory-get 5 back.bin");
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(sHas(r.out,
                   "0000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n"
                   "0010: 10\n"))
      << r.out;
  EXPECT_TRUE(sHas(r.out, "wrote 70 bytes of factory data 5\n")) << r.out;
  EXPECT_EQ(sReadBytes(dir / "back.bin"), data);
}

TEST_F(CtlTest, StreamPrintsOneLinePerSampleUntilTheCount) {
  // The system class's uptime (class 3, option 22), counted from 0.
  const ProcessResult r = Run("stream-ms=20", "$CTL stream 3 22 0 --count 5 --seconds 20");
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string line;
  // Any stdout line that does not match this pattern fails the test, so stream must print nothing
  // on stdout except samples.
  const std::regex shape("([0-9]+) ([0-9]+) ([0-9]+)");
  std::vector<uint64_t> times;
  std::vector<uint32_t> values;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    times.push_back(std::stoull(m[1]));
    EXPECT_EQ(m[2], "0") << "no subindex";
    values.push_back(static_cast<uint32_t>(std::stoul(m[3])));
  }
  ASSERT_EQ(values.size(), 5u) << r.out;
  for (size_t i = 1; i < values.size(); ++i) {
    EXPECT_EQ(values[i], values[i - 1] + 1) << r.out;
    // The check treats printed times as microseconds: samples every 20 ms must be spaced by
    // multiples of 20000 from the first one.
    EXPECT_EQ((times[i] - times[0]) % 20000, 0u) << "on the module's 20 ms grid: " << r.out;
    EXPECT_GT(times[i], times[i - 1]);
  }
}

// The lock file sits at XDG_RUNTIME_DIR/corvalith/SERIAL.lock, and Run points XDG_RUNTIME_DIR at
// the test directory. This process holds the lock for the whole run.
TEST_F(CtlTest, AWriterGivesUpOnALockedModuleWhileReadersGoOn) {
  // Held here as an update in another process holds it.
  ASSERT_EQ(mkdir((dir / "corvalith").c_str(), 0700), 0);
  // O_CLOEXEC keeps this descriptor from being inherited by the spawned processes.
  const int held = open((dir / "corvalith/40F5849A.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(getpid());
  // The pid written here followed by a newline is the pid corvalith-ctl is expected to name in its
  // error.
  ASSERT_EQ(write(held, (pid + "\n").data(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));
  const Bytes kept = sPattern(8, 5);
  sWriteBytes(dir / "slot.bin", kept);
  sWriteBytes(dir / "in.bin", sPattern(6, 2));

  const ProcessResult r = Run("store=1:2:10,slot-file=1:0:" + (dir / "slot.bin"),
                              "$CTL slot-write 1 0 in.bin; echo rc=$?; $CTL slot-read 1 0 back.bin");
  ASSERT_FALSE(r.timedOut);
  // The exit code is that of the final slot-read, so 0 shows the read went ahead while the writer
  // was locked out.
  EXPECT_EQ(r.exitCode, 0) << "a reader takes no lock: " << r.out << r.err;
  EXPECT_TRUE(sHas(r.out, "rc=1\n")) << r.out;
  EXPECT_FALSE(sHas(r.out, "wrote")) << r.out;
  EXPECT_TRUE(sHas(r.err, "Error: 40F5849A is being updated by another process (pid " + pid + ")\n"))
      << r.err;
  EXPECT_EQ(sReadBytes(dir / "slot.bin"), kept) << "nothing reached the slot";
  EXPECT_EQ(sReadBytes(dir / "back.bin"), kept);
  // Closing the descriptor releases the flock.
  close(held);
}

TEST_F(CtlTest, FailuresNameTheirCodeAndExitOne) {
  struct Case {
    const char* keys;
    const char* script;
    const char* out;
    const char* err;
  };
  sWriteBytes(dir / "small.bin", sPattern(60, 1));
  // An empty expected out matches any output because find of an empty string succeeds. The last
  // case leaves missing.bin uncreated so the file read fails before any module command.
  const Case cases[] = {
      {"store=1:2:100,slot-bad-sum-every=2", "$CTL slot-write 1 0 small.bin",
       "wrote 25 of 60 bytes to store 1 slot 0, a sum did not match\n", "Error: slot write: aErrIO"},
      {"store=1:2:100,slot-refuse-open=1:0", "$CTL slot-read 1 0 out.bin", "", "Error: slot read: aErrMedia"},
      {"store=1:2:100", "$CTL slot-info 4 0", "", "Error: slot capacity: aErrNotFound"},
      {"store=1:2:10", "$CTL slot-write 1 0 small.bin", "", "Error: slot write: aErrOverrun"},
      {"", "$CTL factory-set 3 missing.bin", "", "Error: cannot read missing.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case starts its own simulator, while small.bin stays in the shared directory.
    const ProcessResult r = Run(c.keys, c.script);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(sHas(r.out, c.out)) << r.out;
    EXPECT_TRUE(sHas(r.err, c.err)) << r.err;
  }
  // The simulated module is still 40F5849A, so asking for 40F5849B has nothing to connect to.
  const ProcessResult other = Run("", kCtl + " -d 40F5849B slot-info 1 0");
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_TRUE(sHas(other.err, "Error: connecting to 40F5849B: aErrNotFound")) << other.err;
}

// This test runs the tool directly without emulation, so it is never skipped. Help goes to stdout
// with exit 0, and every refused command line exits 1 with the usage text on stderr.
TEST(CtlCommandLineTest, UsageAndRefusedCommandLines) {
  ProcessOptions o;
  o.timeoutMs = 10000;
  ProcessResult help = RunProcess(kCtl, {"-h"}, o);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(sHas(
      help.out, "Usage: corvalith-ctl -d SERIAL [-t USB|TCP|SHARED [-a ADDRESS] [-p PORT]] COMMAND ARG...\n"))
      << help.out;
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"slot-info", "1", "2"}, "Error: No serial number given (-d SERIAL)\n"},
      {{"-d", "zz", "slot-info", "1", "2"}, "Error: Invalid serial number obtained from argument [zz]\n"},
      {{"-d", "40F5849A", "-t", "SERIAL", "slot-info", "1", "2"}, "Error: Invalid transport type:[SERIAL]"},
      {{"-d", "40F5849A", "slot-erase", "1"}, "Error: Unknown command [slot-erase]\n"},
      {{"-d", "40F5849A", "slot-read", "1", "2"}, "Error: Wrong number of arguments for slot-read\n"},
      {{"-d", "40F5849A", "stream", "3", "22", "0", "--count", "0"}, "Error: --count needs a whole number"},
      {{"-d", "40F5849A", "slot-info", "300", "0"}, "Error: \"300\" is not a number from 0 to 255\n"},
      {{"-d", "40F5849A", "slot-info", "1", "2", "--seconds", "3"}, "Error: --count and --seconds belong"},
      {{"-d", "40F5849A", "-t", "SHARED", "-p", "65536", "slot-info", "1", "2"},
       "Error: -p needs a TCP port from 1 to 65535, not [65536]\n"},
      {{"-d", "40F5849A", "-t", "SHARED", "-p", "0", "slot-info", "1", "2"}, "Error: -p needs a TCP port"},
      {{"-d", "40F5849A", "-t", "TCP", "-p", "5000", "slot-info", "1", "2"},
       "Error: -p belongs to -t SHARED\n"},
      {{"-d", "40F5849A", "-a", "10.0.0.5", "slot-info", "1", "2"}, "Error: -a belongs to -t SHARED\n"},
      {{"-d", "40F5849A", "-t", "SHARED", "-a", "10.0.0", "slot-info", "1", "2"},
       "Error: -a needs an IPv4 address such as 10.0.0.5, not [10.0.0]\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = RunProcess(kCtl, c.args, o);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_TRUE(sHas(r.err, c.err)) << r.err;
    EXPECT_TRUE(sHas(r.err, "Usage: corvalith-ctl")) << r.err;
  }
}

}  // namespace
