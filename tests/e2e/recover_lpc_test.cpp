// The real Updater recovering a bare LPC17xx through its simulated boot ROM
// (corvalith-lpc-rom): the fingerprint, the image found on
// corvalith-update-server by that fingerprint, and the flash the ROM dumps
// afterwards compared with the plain firmware. Images are keyed to the chip
// here, by the test's own encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/LpcRomProcess.h"
#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "support/TestBird.h"
#include "support/UpdateServerProcess.h"

namespace {

const std::string kUpdater = CV_BINARY_DIR "/Updater";
const char* const kDeadServer = "http://127.0.0.1:1/cgi/u";
// These four words are passed to the ROM with --uid and used by LpcKeyed. kUidText below is their
// text form for the fingerprints file.
const uint32_t kUid[4] = {0x01020304, 0xA0B0C0D0, 0x11223344, 0xDEADBEEF};
const char* const kUidText = "01020304 A0B0C0D0 11223344 DEADBEEF";
constexpr uint32_t kSerial = 0x00ABCDEF;
const char* const kSerialText = "00ABCDEF";
constexpr unsigned kBuild = 77;
// 0x80000 is 524288 bytes. The recovery test pads the expected image with 0xFF to this size before
// comparing it with the ROM's dump.
constexpr uint32_t kFlashSize = 0x80000;
// The RAM address chunks are written to before each copy. It appears as 10001000 in the Updater's
// trace and in decimal in the ROM's W, C and M log entries.
constexpr uint32_t kRamBuffer = 0x10001000;
// Text that stderr shows only when the i.MX serial path runs. Its absence shows the LPC rows never
// took that path.
const char* const kImxTrace = "Transfer Loader via Serial Interface";

bool sContains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An exact match against whole entries of the ROM's command log, so "E 0 29" is not matched by a
// longer or shorter erase.
bool sHasCommand(const std::vector<std::string>& commands, const std::string& command) {
  for (const std::string& c : commands) {
    if (c == command) return true;
  }
  return false;
}

class RecoverLpcE2E : public ::testing::Test {
 protected:
  // A fresh directory per test holds the served tree, the store under home, the ROM state and the
  // image files.
  TempDir temp;

  void SetUp() override {
    served = temp / "served";
    MakeDirectory(served);
    // The serial number's directory, where Publish writes build 77.
    MakeDirectory(served + "/" + kSerialText);
    // The Updater makes its store directory on every run; that is no change.
    MakeDirectory(temp / "home");
    MakeDirectory(temp / "home/updater");
    // 10000 bytes take chunks of 4096, 4096 and 1808; the second block lies
    // in the 4096 bytes the last chunk's copy covers; the third is in a 32 KB
    // sector.
    plain = {{0x0, TestPayload(10000, 1)}, {0x2800, TestPayload(300, 2)}, {0x10000, TestPayload(5000, 3)}};
  }

  // The chip-keyed device image with its 4-byte end block.
  std::string WriteImage(const std::string& path, bool generic = false) const {
    TestBird bird;
    bird.build = kBuild;
    bird.serial = kSerial;
    bird.model = "HubLink 4";
    // Addresses are kept and only payloads are keyed. The recovery test compares the dumped flash
    // with FlashImage(plain), the unkeyed data.
    for (const TestBird::Block& b : plain) bird.firmware.push_back({b.address, LpcKeyed(b.payload, kUid)});
    bird.firmware.push_back({0, {0xFF, 0xFF, 0xFF, 0xFF}});
    // Only the generic image gets a serial word address. The "generic file" case gives this image
    // with -f and expects recovery to be refused.
    bird.generic = generic;
    if (generic) bird.serialWordAddress = 0x100;
    bird.write(path);
    // Returns the path, so a call can stand inline as the -f argument.
    return path;
  }

  void Publish(bool listFingerprint) {
    WriteImage(served + "/" + kSerialText + "/" + std::to_string(kBuild) + ".bird");
    // When listFingerprint is false, the line names the chip as "1 2 3 4", so the server has no
    // entry for kUid. The "unknown fingerprint" case relies on this.
    WriteText(served + "/fingerprints", "# chip words, serial, build\n" +
                                            std::string(listFingerprint ? kUidText : "1 2 3 4") + " " +
                                            kSerialText + " " + std::to_string(kBuild) + "\n");
    // A new server process per call, started only once the image and list are written. The
    // refused-cases loop resets the previous one before the next Publish.
    server = std::make_unique<UpdateServerProcess>(served, temp / "requests.log");
    ASSERT_TRUE(server->running()) << server->startOutput();
  }

  // The line and the flash run 8 times faster than a chip's, so a recovery
  // takes a fraction of a second and a loaded machine cannot push an erase
  // past the client's answer budget.
  void StartRom(std::vector<std::string> args = {}) {
    // The fixed options go after the caller's, so a case's --silent, --fail or --stuck-byte keeps
    // its place. The UID is always kUidText.
    args.insert(args.end(), {"--uid", kUidText, "--rate-factor", "8", "--flash-factor", "8"});
    ASSERT_TRUE(rom.start(args, temp / "rom.json"));
  }

  // EXPECT rather than ASSERT, so the state is still returned, and checked, when the stop fails.
  LpcRomState StopRom() {
    LpcRomState state;
    EXPECT_EQ(rom.stop(), 0);
    EXPECT_TRUE(rom.readState(&state));
    return state;
  }

  // What the store holds besides the device history, which records refused
  // recoveries too, in a directory made for it when need be.
  std::map<std::string, std::string> Store() const {
    // Snapshot of the tree under home, used as a before and after pair around a run.
    std::map<std::string, std::string> kept;
    for (const auto& entry : SnapshotTree(temp / "home")) {
      const std::string& path = entry.first;
      // The size check keeps compare in range for paths shorter than "/.history". Those paths are
      // kept.
      if (path.size() < 9 || path.compare(path.size() - 9, 9, "/.history") != 0) kept.insert(entry);
    }
    // Directories left empty, deepest first: each sorts just before what it holds.
    std::vector<std::string> paths;
    for (const auto& entry : kept) paths.push_back(entry.first);
    // Walking backwards visits a directory's contents before the directory itself. Emptying a
    // serial number's directory therefore lets its parent be erased in the same pass, and both
    // snapshots reduce to the same tree.
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
      // Entries ending in '/' are directories. The root "/" is always kept.
      if (path->back() != '/' || *path == "/") continue;
      const auto after = kept.upper_bound(*path);
      // upper_bound gives the first key after the directory. If that key does not start with the
      // directory's path, nothing under it is left, so the directory goes.
      if (after == kept.end() || after->first.rfind(*path, 0) != 0) kept.erase(*path);
    }
    return kept;
  }

  ProcessResult Updater(std::vector<std::string> args) const {
    // With no server running, the address on port 1 makes every request fail. Tests that must not
    // reach a server rely on this.
    args.insert(args.end(), {"-i", temp / "home", "-u", server ? server->url() : kDeadServer});
    ProcessOptions options;
    // Proxy variables are removed so requests reach the local server directly.
    options.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    options.timeoutMs = 30000;
    return RunProcess(kUpdater, args, options);
  }

  std::string served;
  std::vector<TestBird::Block> plain;
  // One ROM per fixture. Cases start and stop it again through StartRom and StopRom.
  LpcRomProcess rom;
  std::unique_ptr<UpdateServerProcess> server;
};

TEST_F(RecoverLpcE2E, FingerprintComesFromTheLpcWithoutTouchingTheImxPath) {
  Publish(true);
  StartRom();
  // Taken before the run, so the check below shows that -N left the store as it was.
  const auto before = Store();
  const ProcessResult r = Updater({"-N", "-s", rom.pty(), "-X", "0x10001"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sContains(r.out, "\n[ 01020304 A0B0C0D0 11223344 DEADBEEF ]\n")) << r.out;
  EXPECT_TRUE(sContains(r.err, "\n\tGet Info from Device:\n")) << r.err;
  EXPECT_FALSE(sContains(r.err, kImxTrace)) << r.err;
  EXPECT_FALSE(sContains(r.err, "FindDevice")) << "the store was searched:\n" << r.err;
  // The fingerprint is read from the chip alone. No request reaches the server.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(Store(), before);
  // N is the only command the ROM received, so nothing was unlocked, erased or written.
  EXPECT_EQ(StopRom().commands, std::vector<std::string>{"N"});
}

TEST_F(RecoverLpcE2E, RecoveryByFingerprintRestoresTheFlashAndRestartsTheChip) {
  Publish(true);
  StartRom();
  const ProcessResult r = Updater({"-U", "-t", "RECOVER", "-s", rom.pty(), "-X", "0x1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The logged sizes are 4 more than the plain payloads: 10004, 304 and 5004. These add up to the
  // 15312 total on the next line.
  EXPECT_TRUE(sContains(r.out, "Transferring firmware block 1 of 3, 10004 bytes\n")) << r.out;
  EXPECT_TRUE(sContains(r.out, "Transferring firmware block 3 of 3, 5004 bytes\n")) << r.out;
  EXPECT_TRUE(sContains(r.out,
                        "Transferred 3 blocks, 15312 total bytes\nFirmware verified: the chip compared its "
                        "flash with every chunk written\nRebooting Device\nUpdate time: "))
      << r.out;
  // The store directory named by the image's serial number gets a history line for the recovery,
  // and the line names the pty as the port.
  const std::string history = ReadText(temp / "home/updater/" + kSerialText + "/.history");
  EXPECT_TRUE(sContains(
      history, "\trecover\tserial " + rom.pty() + "\t\t0\t\t0\t" + std::to_string(kBuild) + ".bird\tok\t\t"))
      << history;
  EXPECT_FALSE(sContains(r.err, kImxTrace)) << r.err;
  // The third chunk of block 1 goes to offset 8192, which is 0x2000. It copies a whole 4096 bytes
  // although only 1808 bytes of it are payload.
  EXPECT_TRUE(sContains(r.err, "\t Copy 4096 bytes from 10001000 to 00002000\n")) << r.err;
  const std::vector<std::string> requests = server->requests();
  ASSERT_FALSE(requests.empty());
  // The first request carries the fingerprint with its spaces encoded as %20, along with op=fix.
  EXPECT_EQ(requests.front(), "GET /cgi/u?brief=true&fp=01020304%20A0B0C0D0%2011223344%20DEADBEEF&op=fix&");

  const LpcRomState state = StopRom();
  std::vector<uint8_t> expected = FlashImage(plain);
  // Bytes past the image are expected to read 0xFF, as left by the erase.
  expected.resize(kFlashSize, 0xFF);
  ASSERT_EQ(state.flash.size(), expected.size());
  // A byte-by-byte loop, so a mismatch reports the first differing address instead of dumping both
  // 512 KB vectors.
  for (uint32_t a = 0; a < kFlashSize; ++a) {
    ASSERT_EQ(state.flash[a], expected[a]) << "first difference at flash address " << a;
  }
  // The 10000-byte block: two whole chunks, then 1808 bytes and erased
  // bytes up to the 4096 the copy takes from RAM; the chip compares each
  // copy with the RAM it came from.
  const std::string ram = std::to_string(kRamBuffer);
  // Each chunk takes four steps: write to RAM, prepare its sector, copy to flash, compare. The
  // sectors are 0, 1 and 2 at offsets 0, 4096 and 8192. For the last chunk, the 1808 payload bytes
  // and 2288 erased bytes fill 4096 at kRamBuffer + 1808.
  const std::vector<std::string> firstBlock = {"W " + ram + " 4096",
                                               "P 0 0",
                                               "C 0 " + ram + " 4096",
                                               "M 0 " + ram + " 4096",
                                               "W " + ram + " 4096",
                                               "P 1 1",
                                               "C 4096 " + ram + " 4096",
                                               "M 4096 " + ram + " 4096",
                                               "W " + ram + " 1808",
                                               "W " + std::to_string(kRamBuffer + 1808) + " 2288",
                                               "P 2 2",
                                               "C 8192 " + ram + " 4096",
                                               "M 8192 " + ram + " 4096"};
  // Fixed before any block: read the UID, unlock, then prepare and erase sectors 0 through 29. The
  // refused cases look for this same erase.
  const std::vector<std::string> opening = {"N", "U 23130", "P 0 29", "E 0 29", "A 0"};
  // Guarantees the 5 + 13 prefix and the two closing entries are all present and do not overlap.
  ASSERT_GT(state.commands.size(), opening.size() + firstBlock.size() + 2);
  EXPECT_EQ(std::vector<std::string>(state.commands.begin(), state.commands.begin() + 5), opening);
  // Entries 5 to 17 are the 13 of firstBlock.
  EXPECT_EQ(std::vector<std::string>(state.commands.begin() + 5, state.commands.begin() + 18), firstBlock);
  // No read command: the compares alone verified the flash.
  for (const std::string& command : state.commands) EXPECT_NE(command[0], 'R') << "read back: " << command;
  // The run ends with the echo command, then G 0 T, which starts the firmware.
  EXPECT_EQ(std::vector<std::string>(state.commands.end() - 2, state.commands.end()),
            (std::vector<std::string>{"A 1", "G 0 T"}));
}

// Each case stops before anything is written to flash, or fails partway through. In every case the
// store must stay unchanged and the firmware must not be started.
TEST_F(RecoverLpcE2E, RefusedRecoveriesSayWhyAndLeaveTheStoreAlone) {
  const struct {
    const char* name;
    std::vector<std::string> romArgs;
    bool listed;   // the server knows the fingerprint
    int fileKind;  // 0: fetched, 1: the device image with -f, 2: a generic image with -f
    std::vector<std::string> args;
    std::string error;
    std::string cause;  // on the line after the error
    bool flashTouched;
  } cases[] = {
      {"generic file",
       {},
       true,
       2,
       {"-U", "-t", "RECOVER"},
       "Updater does not support offline recovery\n",
       "given.bird is a generic image; recovery needs the device's own\n",
       false},
      {"unknown fingerprint",
       {},
       false,
       0,
       {"-U", "-t", "RECOVER"},
       "Failed to retrieve recovery information from Tessaron server\n",
       "op=fix& answered \"error unknown fingerprint\"\n",
       false},
      {"silent mid-transfer",
       {"--silent-after", "9"},
       true,
       1,
       {"-U", "-t", "RECOVER"},
       "Recovery failed: Write to RAM failed\n",
       ": flash at 0x00001000: [11, aErrNotReady] Not ready, no bytes available\n",
       true},
      {"silent at the first compare",
       {"--silent-after", "8"},
       true,
       1,
       {"-U", "-t", "RECOVER"},
       "Recovery failed: Compare with the flash failed\n",
       ": flash at 0x00000000: [11, aErrNotReady] Not ready, no bytes available\n",
       true},
      {"-N with -f and no -d, no LPC",
       {"--silent"},
       true,
       1,
       {"-N"},
       "Add serial number or remove the bird filename to use a default recovery image.\n"
       "  cause: -f names a device's recovery image, so -d must name the device\n"
       "Got no response from chip\n",
       ": no LPC boot ROM answers [",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own server, with the fingerprint listed or not.
    Publish(c.listed);
    StartRom(c.romArgs);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-s", rom.pty()});
    // fileKind 1 gives the device image and fileKind 2 the generic one, both written to
    // given.bird. fileKind 0 passes no -f, so the image is fetched.
    if (c.fileKind != 0) args.insert(args.end(), {"-f", WriteImage(temp / "given.bird", c.fileKind == 2)});
    const auto before = Store();
    const ProcessResult r = Updater(args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    // The error must open stderr. For the -N case the error already spans three lines, one of them
    // its own cause line.
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
    // min keeps substr in range when stderr is shorter than the expected error.
    const std::string rest = r.err.substr(std::min(r.err.size(), c.error.size()));
    EXPECT_EQ(rest.rfind("  cause: ", 0), 0u) << r.err;
    EXPECT_TRUE(sContains(rest, c.cause)) << c.cause << " in " << r.err;
    EXPECT_EQ(Store(), before);
    const LpcRomState state = StopRom();
    // The silent cases stop answering after the erase, so only they leave the erase in the log.
    EXPECT_EQ(sHasCommand(state.commands, "E 0 29"), c.flashTouched);
    EXPECT_FALSE(sHasCommand(state.commands, "G 0 T")) << "a failed recovery started the firmware";
    // The next case's Publish starts a new server. The ROM is already stopped by StopRom.
    server.reset();
  }
}

TEST_F(RecoverLpcE2E, ReadBackDecidesWhetherTheRecoverySucceeded) {
  // The two stuck-byte cases differ only in the reported address: 0x00002345, or 0x00002344, the
  // 4-byte word boundary below it, when read commands fail.
  const struct {
    const char* name;
    std::vector<std::string> romArgs;
    int exitCode;
    std::string message;  // on stdout for success, stderr for failure
    bool started;
  } cases[] = {
      {"compare passes",
       {},
       0,
       "Firmware verified: the chip compared its flash with every chunk written\n",
       true},
      {"cell that does not program: compare, then the word read",
       {"--stuck-byte", "2345"},
       1,
       "Recovery failed: the flash at 0x00002345 does not hold the firmware written\n",
       false},
      {"cell that does not program, word unreadable",
       {"--stuck-byte", "2345", "--fail", "R=19"},
       1,
       "Recovery failed: the flash at 0x00002344 does not hold the firmware written\n",
       false},
      {"no compare, read back",
       {"--fail", "M=19"},
       0,
       "Firmware verified: the flash reads back as written\n",
       true},
      {"no compare, read protection by the new image",
       {"--fail", "M=19", "--fail", "R=19"},
       0,
       "Firmware written but not verified: the chip refuses to read its flash at 0x00000000 (code read "
       "protection)\n",
       true},
      {"no compare, read answer that breaks off once",
       {"--fail", "M=19", "--cut-read", "1"},
       0,
       "Firmware verified: the flash reads back as written\n",
       true},
      {"no compare, read answer that breaks off every time",
       {"--fail", "M=19", "--cut-read", "1", "--cut-read", "2", "--cut-read", "3"},
       1,
       "Recovery failed: could not read back the flash at 0x00000000 [11, aErrNotReady]\n",
       false},
      {"echo refused at the end",
       {"--fail", "A=1@2"},
       1,
       "Recovery Error transfering data to device ==> [2, ",
       false},
  };
  // No Publish here, so no server runs and the Updater gets the address on port 1. The image comes
  // from -f with -d.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRom(c.romArgs);
    const ProcessResult r = Updater(
        {"-U", "-t", "RECOVER", "-s", rom.pty(), "-d", kSerialText, "-f", WriteImage(temp / "dev.bird")});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // Success messages are looked for on stdout and failure messages on stderr, chosen by the
    // expected exit code.
    EXPECT_TRUE(sContains(c.exitCode == 0 ? r.out : r.err, c.message)) << r.out << r.err;
    // G 0 T appears only in the cases that end with the firmware started.
    EXPECT_EQ(sHasCommand(StopRom().commands, "G 0 T"), c.started);
  }
}

}  // namespace
