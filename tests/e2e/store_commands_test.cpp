// The commands that need only the local store and firmware files (-L, -C,
// -I), run through the real Updater against a store the test lays out with
// birdtool, checking output, exit codes and that no file changed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "support/TestBird.h"
#include "support/Text.h"

namespace fs = std::filesystem;

namespace {

// Each test runs this binary as a child process, so these tests exercise the program's own
// argument parsing, output and exit codes.
const std::string kUpdater = CV_BINARY_DIR "/Updater";
const std::string kBirdtool = CV_BINARY_DIR "/tools/birdtool";
// Jobs here never contact the server; point it at a dead loopback port anyway.
const char* const kDeadServer = "http://127.0.0.1:1/cgi/u";

// A file whose one firmware block (100 bytes of payload) states this length.
std::string Overlong(uint32_t length) {
  // TestBird serialises the block; lastFirmwareLength overrides the length the last firmware block
  // declares, so the header can claim more bytes than the payload actually has.
  TestBird bird;
  bird.firmware.push_back({0x1000, TestPayload(100, 7), 0});
  bird.lastFirmwareLength = length;
  const std::vector<uint8_t> bytes = bird.bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Each column is padded and cut to exactly 15 characters, so Row("1100", "2.10.1") is "1100" plus
// 11 spaces, a tab, then "2.10.1" plus 9 spaces. Row("1300", "") keeps 15 trailing spaces,
// matching how the Updater prints a build with no version. The buffer needs only 32 bytes of its
// 64.
std::string Row(const std::string& build, const std::string& version) {
  char line[64];
  std::snprintf(line, sizeof(line), "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
  return line;
}

// Each test gets a fresh TempDir, so stores, FIFOs and snapshots never leak between tests.
class StoreCommandsTest : public ::testing::Test {
 protected:
  TempDir tempDir;

  // The device directory is the serial padded to eight hex digits, which "-d 1A2B" must resolve
  // to. fw.bin is 207 bytes and loader.bin is 64, so -C below reports block lengths of 211 and 68,
  // each 4 more than the file's size.
  void SetUp() override {
    root = tempDir.path();
    store = root / "updater";
    device = store / "00001A2B";
    fs::create_directories(device);
    WriteText(root / "fw.bin", std::string(200, '\x5A') + "payload");
    WriteText(root / "loader.bin", std::string(64, '\x11'));
  }

  // The shared options go after the test's own ones. -i names root, not store, because the Updater
  // keeps its "updater" directory under the path it is given.
  ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-i", root.string(), "-u", kDeadServer});
    return RunProcess(kUpdater, all);
  }

  // A firmware file written by birdtool; generic files carry serial offsets.
  void Pack(const fs::path& out, const std::string& build, const std::string& version, bool generic) {
    std::vector<std::string> args = {"pack",  "-o",      out.string(), "--build",  build, "--version",
                                     version, "--model", "HubLink 8",  "--serial", "1A2B"};
    if (generic) {
      args.insert(args.end(), {"--serial-offsets", "0x1010:0x1020", "--loader-start", "0x20000400",
                               "--loader", "0x20000000:" + (root / "loader.bin").string() + ":1"});
    }
    args.insert(args.end(), {"--firmware", "0x1000:" + (root / "fw.bin").string()});
    const ProcessResult r = RunProcess(kBirdtool, args);
    ASSERT_EQ(0, r.exitCode) << r.err;
  }

  // The lines after the version line that every run prints first.
  static std::vector<std::string> Body(const std::string& out) {
    std::vector<std::string> lines = SplitLines(out);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // Set in SetUp; store and device sit below root, so snapshots of root cover everything the
  // Updater could touch.
  fs::path root;
  fs::path store;
  fs::path device;
};

// The order is numeric per version component, newest first: 2.10.1, 2.10.0, 2.9.0. Plain string
// order would put 2.9.0 first. Files with no readable version follow, and .settings is not listed
// as a build.
TEST_F(StoreCommandsTest, LocalBuildListSortsByVersionAndSurvivesBadFiles) {
  Pack(device / "1234.bird", "1234", "2.9.0", false);
  Pack(device / "1240.bird", "1240", "2.10.0", true);
  Pack(device / "1100.bird", "1100", "2.10.1", false);
  // Header check passes, contents cut: listed without a version.
  const std::string whole = ReadText(device / "1234.bird");
  // Half of a valid 1234.bird keeps the header but cuts the contents.
  WriteText(device / "1300.bird", whole.substr(0, whole.size() / 2));
  // Not a BIRD file at all.
  WriteText(device / "1400.bird", "not a firmware file");
  WriteText(device / ".settings", "CREATED_TIME=Mon Jan  1 00:00:00 2001\nLATEST_DOWNLOAD=1240.bird\n");
  // Comparing this snapshot afterwards proves that -L only reads, even with settings present.
  const auto before = SnapshotTree(root);

  const ProcessResult r = Run({"-L", "-d", "1A2B"});
  ASSERT_EQ(0, r.exitCode) << r.out << r.err;
  EXPECT_EQ("", r.err);
  const std::vector<std::string> expected = {"Build List for device [00001A2B]:",
                                             "",
                                             Row("Build", "Version"),
                                             Row("1100", "2.10.1"),
                                             Row("1240", "2.10.0"),
                                             Row("1234", "2.9.0"),
                                             Row("1300", ""),
                                             Row("1400", "")};
  EXPECT_EQ(expected, Body(r.out));
  EXPECT_EQ(before, SnapshotTree(root));
}

// "99" is shown padded as 00000099, and the unchanged snapshot shows no directory is created for
// it.
TEST_F(StoreCommandsTest, LocalBuildListOfUnknownDevice) {
  const auto before = SnapshotTree(root);
  const ProcessResult r = Run({"-L", "-d", "99"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ((std::vector<std::string>{"No builds found for device [00000099]"}), Body(r.out));
  EXPECT_EQ(before, SnapshotTree(root));

  // A known device without builds lists nothing either, and gains no files.
  const ProcessResult empty = Run({"-L", "-d", "1A2B"});
  EXPECT_EQ(0, empty.exitCode);
  EXPECT_EQ((std::vector<std::string>{"No builds found for device [00001A2B]"}), Body(empty.out));
  EXPECT_EQ(before, SnapshotTree(root));
}

// The checksum value is not fixed, so only its prefix is checked. The size check leaves room for
// the checksum line and the closing "File is valid".
TEST_F(StoreCommandsTest, CheckDescribesAValidFile) {
  const fs::path generic = root / "generic.bird";
  Pack(generic, "1240", "2.10.0", true);
  const std::string bytes = ReadText(generic);

  const ProcessResult r = Run({"-C", "-f", generic.string()});
  ASSERT_EQ(0, r.exitCode) << r.out << r.err;
  EXPECT_EQ("", r.err);
  const std::vector<std::string> body = Body(r.out);
  const std::vector<std::string> head = {"BIRD file: " + generic.string(),
                                         "Format version: 0101",
                                         "Build: 1240",
                                         "Version: 2.10.0",
                                         "Serial number: generic",
                                         "Model: HubLink 8",
                                         "Blocks: 5",
                                         "    Type            Flags  Length      Address",
                                         "    DESCRIPTOR      0      64          -",
                                         "    SERIAL_OFFSETS  0      8           -",
                                         "    LOADER_START    0      4           -",
                                         "    LOADER          1      68          20000000",
                                         "    FIRMWARE        0      211         00001000",
                                         "Serial-number offsets: 00001010 (number), 00001020 (text)"};
  ASSERT_GE(body.size(), head.size() + 2);
  EXPECT_EQ(head, std::vector<std::string>(body.begin(), body.begin() + head.size()));
  EXPECT_EQ(0u, body[head.size()].find("File checksum: "));
  EXPECT_EQ("File is valid", body.back());
  EXPECT_EQ(bytes, ReadText(generic));

  const fs::path specific = root / "specific.bird";
  // A non-generic file shows the serial it was packed with, zero-padded to eight digits.
  Pack(specific, "1234", "2.9.0", false);
  const ProcessResult s = Run({"-C", "-f", specific.string()});
  EXPECT_EQ(0, s.exitCode);
  EXPECT_NE(std::string::npos, s.out.find("\nSerial number: 00001A2B\n"));
}

// Every case must exit 1, start its error with the reason, follow it with a cause naming the path,
// and leave the file untouched.
TEST_F(StoreCommandsTest, CheckRefusesBrokenFiles) {
  const fs::path good = root / "good.bird";
  Pack(good, "1240", "2.10.0", false);
  const std::string bytes = ReadText(good);

  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  };
  // zero.bird swaps bytes 4 and 5 for 01 00, where a valid file reads 0101. huge and half, at
  // 0xFFFFFFFF and 0x80000000, must both give the same bounds error at offset 73, so lengths near
  // the 32-bit limit fail like any other overlong block. 4 + 100 fits exactly, so 105 reaches one
  // byte into the checksum.
  const Case cases[] = {
      {"cut.bird", bytes.substr(0, bytes.size() - 20), "File is not valid: cannot decompress the contents"},
      {"header.bird", bytes.substr(0, 6), "File is not valid: file too short (6 bytes)"},
      {"text.bird", "plain text, long enough to pass for contents", "File is not valid: not a BIRD file"},
      {"zero.bird", bytes.substr(0, 4) + std::string("\x01\x00", 2) + bytes.substr(6),
       "File is not valid: format version 0100 has a zero byte"},
      {"empty.bird", "", "File is not valid: file too short (0 bytes)"},
      // A length past the contents hides the block; one byte too long takes a
      // byte of the checksum into the image.
      {"huge.bird", Overlong(0xFFFFFFFF),
       "File is not valid: block 1 at offset 73 does not fit in the contents"},
      {"half.bird", Overlong(0x80000000),
       "File is not valid: block 1 at offset 73 does not fit in the contents"},
      {"onemore.bird", Overlong(4 + 100 + 1),
       "File is not valid: no room for the file checksum (3 bytes left)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root / c.name;
    WriteText(path, c.content);
    const ProcessResult r = Run({"-C", "-f", path.string()});
    EXPECT_EQ(1, r.exitCode);
    // find returning 0 means the error starts with the reason, not merely contains it.
    EXPECT_EQ(0u, r.err.find(c.reason)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\n  cause: " + path.string() + ": ")) << r.err;
    EXPECT_EQ(c.content, ReadText(path));
  }

  // A missing file gets an exact two-line message, with the system's error text as its cause.
  const ProcessResult missing = Run({"-C", "-f", (root / "missing.bird").string()});
  EXPECT_EQ(1, missing.exitCode);
  EXPECT_EQ("File is not valid: file not found\n  cause: " + (root / "missing.bird").string() +
                ": No such file or directory\n",
            missing.err);

  // Without -f the command only prints the version line.
  const ProcessResult bare = Run({"-C"});
  EXPECT_EQ(0, bare.exitCode);
  EXPECT_EQ(1u, SplitLines(bare.out).size()) << bare.out;
}

// r.timedOut depends on RunProcess's own timeout, so a hang shows up as a failure rather than a
// stuck test.
TEST_F(StoreCommandsTest, FifosWhereFilesBelongAreRefusedWithoutHanging) {
  // A blocking open of any of these would wait for a writer for ever.
  Pack(device / "1200.bird", "1200", "2.1.0", false);
  // A FIFO stands in for a build file, the settings file and a file given to -C, covering every
  // open path these commands take.
  for (const fs::path& fifo : {root / "pipe.bird", device / "1300.bird", device / ".settings"}) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  ProcessResult r = Run({"-C", "-f", (root / "pipe.bird").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(std::string::npos, r.err.find("File is not valid: cannot open the file")) << r.out << r.err;

  // -L must still list the readable build beside the FIFO named 1300.bird.
  r = Run({"-L", "-d", "00001A2B"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_NE(std::string::npos, r.out.find(Row("1200", "2.1.0"))) << r.out << r.err;
  r = Run({"-I", "-d", "00001A2B"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(fs::is_fifo(device / ".settings")) << "the FIFO is not replaced";
}

// Settings are printed sorted by key, not in file order. Control and invalid bytes are printed as
// \xNN in upper case, so C2 9B shows as two escapes while C3 A9 stays as é.
TEST_F(StoreCommandsTest, InfoShowsSettingsAndBuilds) {
  Pack(device / "1234.bird", "1234", "2.9.0", false);
  Pack(device / "1240.bird", "1240", "2.10.0", false);
  // A value with a terminal escape, a stray byte and a C1 control is shown
  // inert; UTF-8 text as it is.
  WriteText(device / ".settings",
            "UPDATED_TIME=Tue Feb  2 10:11:12 2021\nCREATED_TIME=Mon Jan  1 00:00:00 2001\n"
            "LATEST_DOWNLOAD=1240.bird\nNOTE=\x1b[2Jcleared\xff\xc2\x9b\xc3\xa9\n");
  // Two records (CRC-32 by zlib in a script), then one cut off by a crash.
  WriteText(
      device / ".history",
      "v1\t2024-05-01T12:34:56Z\tupdate\tTCP/IP\t2.16.2\t1270\t2.16.3\t1280\tnext.bird\tok\t\t20500\t1.0.0\t"
      "bench\\tswap\td583facd\n"
      "v1\t2024-05-02T08:00:00Z\tdownload\thttp://127.0.0.1:8080\t\t0\t\t0\t1290.bird\tfailed\tNo valid "
      "build 1290: the server\\x1B[2J\t1500\t1.0.0\t\t9d68f775\n"
      "v1\t2024-05-03T09:15:00Z\tupdate\tUSB\t2.16.3\t1280\t2.");
  const auto before = SnapshotTree(root);

  // History is shown newest first. The milliseconds field is shown in seconds (20500 as 20.5, 1500
  // as 1.5), empty builds are shown as "-", and the escaped tab in the message is shown as \x09.
  // The cut-off third line is only counted as skipped.
  const ProcessResult r = Run({"-I", "-d", "1A2B"});
  ASSERT_EQ(0, r.exitCode) << r.out << r.err;
  EXPECT_EQ("", r.err);
  const std::vector<std::string> expected = {
      "Stored information for device [00001A2B]:",
      "Settings:",
      "    CREATED_TIME = Mon Jan  1 00:00:00 2001",
      "    LATEST_DOWNLOAD = 1240.bird",
      "    NOTE = \\x1B[2Jcleared\\xFF\\xC2\\x9B\xc3\xa9",
      "    UPDATED_TIME = Tue Feb  2 10:11:12 2021",
      "Local builds:",
      "    " + Row("Build", "Version"),
      "    " + Row("1240", "2.10.0"),
      "    " + Row("1234", "2.9.0"),
      "History:",
      "    Time (UTC)            Action    Transport              Before     "
      "          After                Firmware   Result  Seconds  Tool",
      "    2024-05-02T08:00:00Z  download  http://127.0.0.1:8080  -          "
      "          -                    1290.bird  failed  1.5      1.0.0",
      "        cause: No valid build 1290: the server\\x1B[2J",
      "    2024-05-01T12:34:56Z  update    TCP/IP                 2.16.2 "
      "(build 1270)  2.16.3 (build 1280)  next.bird  ok      20.5     1.0.0",
      "        message: bench\\x09swap",
      "    1 unreadable history line(s) skipped"};
  EXPECT_EQ(expected, Body(r.out));
  EXPECT_EQ(before, SnapshotTree(root));
}

// An unknown device is an error here, unlike -L, and the cause names the directory that would hold
// its data.
TEST_F(StoreCommandsTest, InfoOnUnknownOrBareDevices) {
  const auto before = SnapshotTree(root);
  const ProcessResult unknown = Run({"-I", "-d", "99"});
  EXPECT_EQ(1, unknown.exitCode);
  EXPECT_EQ("No stored information for device [00000099]\n  cause: " + store.string() +
                "/00000099: no such device directory\n",
            unknown.err);
  EXPECT_EQ(before, SnapshotTree(root));

  // A plain file named like a device holds no information.
  WriteText(store / "0000BEEF", "stray");
  // A plain file where the device directory belongs counts as no directory at all.
  const ProcessResult file = Run({"-I", "-d", "BEEF"});
  EXPECT_EQ(1, file.exitCode);
  EXPECT_EQ("No stored information for device [0000BEEF]\n  cause: " + store.string() +
                "/0000BEEF: no such device directory\n",
            file.err);

  // A device directory without settings or builds: shown, nothing created.
  const auto bare = SnapshotTree(root);
  // A bare directory shows "none" under each of its three headings, and the second snapshot proves
  // nothing was created.
  const ProcessResult r = Run({"-I", "-d", "1A2B"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ((std::vector<std::string>{"Stored information for device [00001A2B]:", "Settings:", "    none",
                                      "Local builds:", "    none", "History:", "    none"}),
            Body(r.out));
  EXPECT_EQ(bare, SnapshotTree(root));

  // Without -d, -I prints only the version line and exits 0.
  const ProcessResult noSerial = Run({"-I"});
  EXPECT_EQ(0, noSerial.exitCode);
  EXPECT_EQ(1u, SplitLines(noSerial.out).size()) << noSerial.out;
}

}  // namespace
