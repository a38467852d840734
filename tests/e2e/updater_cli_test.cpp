// The Updater binary as a user meets it: its command line, messages, usage
// text, exit codes and the store directory it leaves behind. Commands are
// chosen so that nothing leaves the machine: jobs that talk to the update
// server are pointed at loopback, and no run searches the network.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"
#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "support/Text.h"

namespace fs = std::filesystem;

namespace {

// The exact short usage text the binary writes to standard error. Tests compare it byte for byte,
// and it is appended after kNoCommand and after some missing-device errors, so any change to the
// usage wording must be copied here.
const std::string kHeader =
    "\nApplication Usage:\nUpdater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
    "  Corvalith Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n";
// Used with regex_match, so the whole first stdout line must match with nothing after it: a
// three-part numeric version, then a date as a capitalised three-letter month, a day padded with a
// space or digit, and a four-digit year.
const std::regex kVersionLine(
    R"(Updater \(Version: [0-9]+\.[0-9]+\.[0-9]+ [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\))");
// Expected as the second stdout line of short-usage runs. The end year is any four digits, so the
// pattern holds whatever that year is.
const std::regex kMakerNotice(R"(\(Copyright \(c\) 2019-[0-9]{4} Tessaron\))");
// Follows the errors of a refused command line.
const std::string kHint = "--help for usage information\n";
// Printed just before kHeader when options arrive with no command at all, including the empty
// command line plus -i.
const std::string kNoCommand = "No command given (one of -B -D -G -U -L -J -N)\n";
// Nothing listens on port 1: jobs that call the server fail at once.
const char* const kDeadServer = "http://127.0.0.1:1/cgi/u";

// A plain substring test. An empty part always matches, so callers pass non-empty needles.
bool sContains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Builds the failure text for EXPECT messages: the command line joined with single spaces, then
// the exit code and both streams. Arguments are not quoted, so one containing spaces reads as
// several.
std::string sDescribe(const std::vector<std::string>& args, const ProcessResult& r) {
  std::string cmd = "Updater";
  for (const std::string& a : args) cmd += " " + a;
  return cmd + "\n--- exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Each test gets a fresh temporary directory with a home and a store path beneath it. Home exists,
// but store is only a path, so tests can tell whether the binary created it.
class UpdaterCliTest : public ::testing::Test {
 protected:
  TempDir tempDir;

  // Only home is created here. Every check of fs::exists(store) being false relies on store
  // starting absent.
  void SetUp() override {
    dir = tempDir.path();
    home = dir + "/home";
    store = dir + "/store";
    fs::create_directory(home);
  }

  // HOME points at the per-test home so a default store would land there and be caught by
  // fs::is_empty(home). cwd is the temp dir, so relative paths such as x.bird resolve there. With
  // merge set, out holds both streams in the order written, which tests use to compare positions
  // across them. The EXPECTs record a failure and still return the result to the caller.
  ProcessResult run(const std::vector<std::string>& args, bool merge = false) {
    ProcessOptions o;
    o.env["HOME"] = home;
    o.cwd = dir;
    o.mergeStderr = merge;
    // CV_BINARY_DIR is a string-literal macro joined to "/Updater" at compile time.
    ProcessResult r = RunProcess(CV_BINARY_DIR "/Updater", args, o);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut) << sDescribe(args, r);
    return r;
  }

  // args with "-i <store>" appended, so a run never touches the real home.
  ProcessResult runWithStore(std::vector<std::string> args, bool merge = false) {
    // -i goes last, after the command words. Tests that show words after --version or help are
    // ignored rely on -i store coming after those words.
    args.push_back("-i");
    args.push_back(store);
    return run(args, merge);
  }

  // An ASSERT failure here returns only from this helper; the calling test keeps running.
  void expectVersionFirst(const ProcessResult& r) {
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], kVersionLine)) << lines[0];
  }

  std::string dir;
  std::string home;
  std::string store;
};

// Empty argv gives exit 0, exactly the version and notice lines on stdout, and the exact header on
// stderr. An empty home shows that no default store was made.
TEST_F(UpdaterCliTest, NoWordsShowShortUsageAndTouchNothing) {
  ProcessResult r = run({});
  EXPECT_EQ(r.exitCode, 0) << sDescribe({}, r);
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << sDescribe({}, r);
  EXPECT_TRUE(std::regex_match(lines[0], kVersionLine)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], kMakerNotice)) << lines[1];
  EXPECT_EQ(r.err, kHeader);
  EXPECT_TRUE(fs::is_empty(home)) << "no command, no store";
}

// A forgotten or mistyped command would otherwise end in "success" having
// done nothing.
TEST_F(UpdaterCliTest, OptionsWithoutACommandFailWithShortUsage) {
  // args is a copy for each iteration, so appending -i does not change the list. The {} entry
  // becomes just "-i store", which still has no command.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"-d", "40F5849A"},
                                                                             {"-d", "40F5849A", "-b", "1240"},
                                                                             {"-n", "-e"},
                                                                             {"-t", "USB", "-m", "0"},
                                                                             {"-X", "0x10000"},
                                                                             {"-OVERRIDE"},
                                                                             {}}) {
    args.push_back("-i");
    args.push_back(store);
    ProcessResult r = run(args);
    const std::string what = sDescribe(args, r);
    EXPECT_EQ(r.exitCode, 1) << what;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << what;
    EXPECT_TRUE(std::regex_match(lines[0], kVersionLine)) << what;
    EXPECT_TRUE(std::regex_match(lines[1], kMakerNotice)) << what;
    // -X 0x10000 switches on extra debug output on standard error, so only containment of the
    // expected text is checked there, not equality.
    if (args.front() == "-X") {
      EXPECT_TRUE(sContains(r.err, kNoCommand + kHeader)) << what;
    } else {
      EXPECT_EQ(r.err, kNoCommand + kHeader) << what;
    }
    // The store path was given with -i but must not be created when the run has no command.
    EXPECT_FALSE(fs::exists(store)) << "no command, no store: " << what;
  }
}

TEST_F(UpdaterCliTest, VersionPrintsTheVersionLineAlone) {
  // --vers is accepted as an abbreviation. In the last two lines the command words, and the
  // unknown -Q, after --version produce no error because reading stops at --version.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--vers"}, {"--version", "-U", "-d", "40F5849A"}, {"-D", "--version", "-Q"}}) {
    args.push_back("-i");
    args.push_back(store);
    ProcessResult r = run(args);
    const std::string what = sDescribe(args, r);
    EXPECT_EQ(r.exitCode, 0) << what;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << what;
    EXPECT_TRUE(std::regex_match(lines[0], kVersionLine)) << what;
    EXPECT_EQ(r.err, "") << what;
    // -i store is appended after --version, so the store path is never read either.
    EXPECT_FALSE(fs::exists(store)) << "words after --version are not read: " << what;
  }
}

TEST_F(UpdaterCliTest, HelpFormsAndExtendedBlocks) {
  // All four spellings, including the abbreviation --he, must give the full help, starting with
  // the short header, without the extended blocks.
  for (const char* help : {"-h", "-H", "--help", "--he"}) {
    ProcessResult r = run({help, "-i", store});
    EXPECT_EQ(r.exitCode, 0) << help;
    // rfind with position 0 can only match at the start, so a result of 0 means err begins with
    // kHeader.
    EXPECT_EQ(r.err.rfind(kHeader, 0), 0u) << help;
    EXPECT_TRUE(sContains(r.err, "\n  Commands:\n")) << help;
    EXPECT_TRUE(sContains(r.err, " Sample usage:\n")) << help;
    EXPECT_FALSE(sContains(r.err, "Extended")) << help;
    EXPECT_FALSE(fs::exists(store));
  }
  // Here -X comes before -h, so its mask is read first, and the 0x10000 bit adds the Extended
  // Parameters and Extended Commands blocks to the help.
  ProcessResult extended = run({"-X", "0x10000", "-h"});
  EXPECT_EQ(extended.exitCode, 0);
  EXPECT_TRUE(sContains(extended.err, "  Extended Parameters:\n"));
  EXPECT_TRUE(sContains(extended.err, "  Extended Commands:\n"));
  EXPECT_TRUE(sContains(extended.err, "DEBUG_iMXSerial     0x10000000"));
  // The second debug-mask entry sits on a continuation line indented 32 spaces, and that exact
  // spacing is checked.
  EXPECT_TRUE(sContains(extended.err, "DEBUG_APP           0x00010000\n" + std::string(32, ' ') +
                                          "DEBUG_Library       0x00020000\n"));

  // With -h first, neither -X nor the unknown -Y is read, so there is no extended block and no
  // Unhandled error.
  ProcessResult stopped = run({"-h", "-X", "0x10000", "-Y"});
  EXPECT_EQ(stopped.exitCode, 0) << "words after help are not read";
  EXPECT_FALSE(sContains(stopped.err, "Extended"));
  EXPECT_FALSE(sContains(stopped.err, "Unhandled"));
}

TEST_F(UpdaterCliTest, ParseErrorsFailWithAHintAndCreateNothing) {
  // The logs directory exists so that -k paths can point into it. The closing check that it is
  // empty proves no -k file was opened or created for any refused line.
  fs::create_directory(dir + "/logs");
  const std::string log = dir + "/logs/debug.log";
  struct Case {
    std::vector<std::string> args;
    std::string errors;
  } cases[] = {
      {{"-d", "40F5849Z", "-G"}, "Invalid serial number obtained from argument [40F5849Z]\n"},
      {{"-d", "0", "-G"}, "Invalid serial number obtained from argument [0]\n"},
      {{"-d", "0x", "-G"}, "Invalid serial number obtained from argument []\n"},
      {{"-d", "140F5849A", "-G"}, "Invalid serial number obtained from argument [140F5849A]\n"},
      {{"-D", "-r", "D27203Q1"}, "Invalid router serial number obtained from argument [D27203Q1]\n"},
      {{"-Y"}, "Unhandled command: [-Y]\n"},
      {{"-OVER", "-C"}, "Invalid format for firmware update override parameter [-OVER]\n"},
      {{"-t", "tcp", "-D"},
       "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
      {{"-k", dir + "/logs/none/x.log", "-C"}, "Could not open log file " + dir + "/logs/none/x.log\n"},
      {{"-Y", "-d", "zz", "-D"},
       "Unhandled command: [-Y]\nInvalid serial number obtained from argument [zz]\n"},
      // The issue's cases: a mistyped -f and a -f without its file would
      // have installed the server's current build.
      {{"-U", "-d", "40F5849A", "-F", "hub.bird"}, "Unknown option -F\nUnexpected argument hub.bird\n"},
      {{"-U", "-d", "40F5849A", "-f"}, "Option -f needs a value\n"},
      {{"-U", "-d", "40F5849A", "hub.bird"}, "Unexpected argument hub.bird\n"},
      {{"-U", "-d", "40F5849A", "-f="}, "Option -f needs a value\n"},
      {{"-U", "-f", "-d", "40F5849A"}, "Option -f needs a value\n"},
      {{"-U", "-d", "40F5849A", "-b", "abc"}, "Option -b needs a number: abc\n"},
      {{"-G", "-d", "40F5849A", "-b", "1240x"}, "Option -b needs a number: 1240x\n"},
      {{"-G", "-d", "40F5849A", "-b", "4294967296"},
       "Option -b needs a number no larger than 4294967295: 4294967296\n"},
      {{"-N", "-s", "/dev/null", "-o", "fast"}, "Option -o needs a number: fast\n"},
      {{"-U", "-d", "12G4"}, "Invalid serial number obtained from argument [12G4]\n"},
      {{"-D", "-X", "0x1G"}, "Invalid format for \"-X\" parameter, unprocessed characters [G]\n"},
      // The rows below ran with exit code 0 before: their words were skipped.
      {{"-Q"}, "Unknown option -Q\n"},
      {{"stray", "words"}, "Unexpected argument stray\nUnexpected argument words\n"},
      {{"-d"}, "Option -d needs a value\n"},
      {{"-D=1"}, "Option -D takes no value\n"},
      {{"-d", "-i", "x"}, "Option -d needs a value\n"},
      {{"-Z"}, "Option -Z needs a value\n"},
      {{"-b", "-s", "p"}, "Option -b needs a value\n"},
      {{"-V"}, "Unknown option -V\n"},
      {{"-v"}, "Unknown option -v\n"},
      // Help ends the reading of words, not the refusal of earlier ones.
      {{"-Q", "-h"}, "Unknown option -Q\n"},
      {{"-b", "x", "--version"}, "Option -b needs a number: x\n"},
      // -k opens its file only for a command line that is taken whole.
      {{"-k", log, "-D", "-Q"}, "Unknown option -Q\n"},
  };
  // Every refused line must exit 1 and print only the version and notice lines on stdout. Its
  // errors must appear in argument order followed by kHint, and no store may be created. In the 0x
  // case the prefix is stripped before the report, hence the empty brackets. 4294967295 is the
  // largest 32-bit unsigned value.
  for (Case& c : cases) {
    ProcessResult r = runWithStore(c.args);
    const std::string what = sDescribe(c.args, r);
    EXPECT_EQ(r.exitCode, 1) << what;
    std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << what;
    EXPECT_TRUE(std::regex_match(lines[0], kVersionLine)) << what;
    EXPECT_TRUE(std::regex_match(lines[1], kMakerNotice)) << what;
    EXPECT_EQ(r.err, c.errors + kHint) << what;
    EXPECT_FALSE(fs::exists(store)) << what;
  }
  // This also covers the logs/none/x.log case: the missing subdirectory was not created either.
  EXPECT_TRUE(fs::is_empty(dir + "/logs"));
  // No refused run may create the default store under HOME.
  EXPECT_TRUE(fs::is_empty(home)) << "nothing in the default store either";
}

// These errors end in three different ways: a hint line, the short header, or nothing. Each is
// compared exactly.
TEST_F(UpdaterCliTest, CommandsWithoutTheirDevice) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-G"}, "-G must specify a specific device via -d\n--help for usage information\n"},
      {{"-U"}, "Must specify the specific device to be updated\n"},
      {{"-U", "-t", "USB"}, "Must specify the specific device to be updated\n"},
      {{"-B"}, "Error must supply a serial number for the List Builds command\n" + kHeader},
      {{"-L"}, "Error must supply a serial number for the List Local Builds command\n" + kHeader},
      {{"-J"}, "Error must supply a serial number for the Get JWT command\n" + kHeader},
      {{"-N"}, "Must specify the serial port used for connecting\n"},
      {{"-N", "-d", "1234", "-B"}, "Must specify the serial port used for connecting\n"},
  };
  // For all of these, stdout carries only the version line, with no notice line as in parse
  // errors.
  for (Case& c : cases) {
    ProcessResult r = runWithStore(c.args);
    const std::string what = sDescribe(c.args, r);
    EXPECT_EQ(r.exitCode, 1) << what;
    EXPECT_EQ(r.err, c.err) << what;
    // The last case shows that -N is checked before -B and its -d.
    ASSERT_EQ(SplitLines(r.out).size(), 1u) << "only the version line: " << what;
    expectVersionFirst(r);
  }
}

// The shown runs rank the commands -D, then -U, -B, -L, -J.
TEST_F(UpdaterCliTest, MainCommandPrecedence) {
  // Each run leaves out the winner of the previous one; the others lack -d,
  // so any of them that ran would print its complaint.
  ProcessResult d = runWithStore({"-J", "-L", "-B", "-U", "-D", "-t", "USB"});
  // at(1) throws if stdout has fewer than two lines, and gtest reports the exception as a failure
  // of this test.
  EXPECT_EQ(SplitLines(d.out).at(1), "Searching for Corvalith devices");
  EXPECT_FALSE(sContains(d.err, "Must specify")) << d.err;
  EXPECT_FALSE(sContains(d.err, "Error must supply")) << d.err;

  ProcessResult u = runWithStore({"-J", "-L", "-B", "-U"});
  EXPECT_EQ(u.err, "Must specify the specific device to be updated\n");
  ProcessResult b = runWithStore({"-J", "-L", "-B"});
  EXPECT_EQ(b.err, "Error must supply a serial number for the List Builds command\n" + kHeader);
  ProcessResult l = runWithStore({"-J", "-L"});
  EXPECT_EQ(l.err, "Error must supply a serial number for the List Local Builds command\n" + kHeader);
  // -I and -C rank below every other command.
  ProcessResult j = runWithStore({"-I", "-C", "-J", "-f", "x.bird", "-d", "12", "-u", kDeadServer});
  EXPECT_FALSE(sContains(j.err, "Check_BirdFile")) << j.err;
  EXPECT_FALSE(sContains(j.err, "Show_StoredDevice")) << j.err;
}

// With no -t, the list header names USB, so the transport defaults to it. Exit 0 does not depend
// on any device being found.
TEST_F(UpdaterCliTest, DiscoverWithoutTransportUsesUsb) {
  ProcessResult r = runWithStore({"-D"});
  expectVersionFirst(r);
  EXPECT_EQ(SplitLines(r.out).at(1), "Searching for Corvalith devices");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out).at(2), "Discovered Devices: (USB)");
}

// The RECOVER transport passes the missing -d check. The run fails later, on the port that does
// not exist.
TEST_F(UpdaterCliTest, RecoveryNeedsNoDevice) {
  ProcessResult r = runWithStore({"-U", "-t", "RECOVER", "-s", dir + "/no-such-port", "-u", kDeadServer});
  EXPECT_EQ(r.exitCode, 1) << "there is no port to recover through";
  EXPECT_FALSE(sContains(r.err, "Must specify the specific device to be updated")) << r.err;
}

TEST_F(UpdaterCliTest, SerialNumberFormsAndValuesAfterEquals) {
  const std::string expected =
      "Retrieving firmware for device with serial number 40F5849A\nNo build specified\nUsing Latest build\n";
  // Each form prints the same upper-case, unprefixed serial: with 0x or 0X, in lower case, and
  // given with "=". -u= is appended so the download fails fast.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"-G", "-d", "0x40F5849A"},
                                                                             {"-G", "-d", "40F5849A"},
                                                                             {"-G", "-d=40f5849a"},
                                                                             {"-G", "-d=0X40F5849A"}}) {
    args.push_back("-u=" + std::string(kDeadServer));
    ProcessResult r = runWithStore(args);
    const std::string what = sDescribe(args, r);
    expectVersionFirst(r);
    EXPECT_TRUE(sContains(r.out, expected)) << what;
    EXPECT_EQ(r.exitCode, 1) << "the server cannot be reached: " << what;
  }
  // The -b value is parsed as a decimal number, so the leading zeros of 0099528558 are dropped and
  // it prints as 99528558.
  ProcessResult build = runWithStore({"-G", "-d", "2181F0EE", "-b=0099528558", "-u", kDeadServer});
  EXPECT_TRUE(sContains(build.out,
                        "Retrieving firmware for device with serial number 2181F0EE\n"
                        "Retrieving firmware build 99528558\n"))
      << build.out;
}

TEST_F(UpdaterCliTest, CommandsWithoutActionEndAfterTheVersionLine) {
  // Each of these lines runs no job that produces output: exit 0, only the version line, and an
  // empty standard error. The repeated -t with TCP is not refused here, unlike "tcp" with -D
  // above.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-C"},
                                             {"-I"},
                                             {"-Z", "x"},
                                             {"-OVERRIDE", "-C"},
                                             {"-OVERRID", "-I"},
                                             {"-C", "-t", "TCPIP", "-t", "TCP"}}) {
    ProcessResult r = runWithStore(args);
    const std::string what = sDescribe(args, r);
    EXPECT_EQ(r.exitCode, 0) << what;
    ASSERT_EQ(SplitLines(r.out).size(), 1u) << what;
    expectVersionFirst(r);
    EXPECT_EQ(r.err, "") << what;
  }
}

// With no main command, a failed download under -C, or a failed chip run under -I, alone sets the
// exit code to 1.
TEST_F(UpdaterCliTest, FailedFingerprintOrDownloadDecidesWithoutMainCommand) {
  ProcessResult g = runWithStore({"-G", "-d", "1234", "-C", "-u", kDeadServer});
  EXPECT_EQ(g.exitCode, 1) << g.out << g.err;
  ProcessResult n = runWithStore({"-N", "-s", dir + "/no-such-port", "-I", "-u", kDeadServer});
  EXPECT_EQ(n.exitCode, 1) << n.out << n.err;
}

TEST_F(UpdaterCliTest, FingerprintAndDownloadRunBeforeTheMainCommand) {
  // merge is true so both streams share one buffer and positions can be compared. The short serial
  // 1234 is reported zero-padded to eight digits.
  ProcessResult r =
      runWithStore({"-L", "-G", "-N", "-s", dir + "/no-such-port", "-d", "1234", "-u", kDeadServer}, true);
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], kVersionLine));
  size_t get = r.out.find("Retrieving firmware for device with serial number 00001234");
  ASSERT_NE(get, std::string::npos) << r.out;
  // The download line must not be the second line: something, the fingerprint output, is written
  // between the version line and it.
  EXPECT_GT(get, r.out.find('\n') + 1) << "the fingerprint reports before the download";

  // A failed download does not fail a main command that succeeds.
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The -L listing is printed after the download attempt and is what sets exit 0.
  size_t list = r.out.find("No builds found for device [00001234]");
  EXPECT_NE(list, std::string::npos) << r.out;
  EXPECT_GT(list, get);
}

TEST_F(UpdaterCliTest, StoreDirectoryIsCreatedWhenACommandRuns) {
  // The nested a/b path does not exist yet. The run must create it and an updater directory
  // beneath it.
  std::string nested = dir + "/a/b";
  ProcessResult r = run({"-C", "-i", nested});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(nested + "/updater"));
  struct stat st;
  ASSERT_EQ(stat((nested + "/updater").c_str(), &st), 0);
  // The owner must have read, write and execute on the directory, and group and others must not be
  // able to write to it.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // A plain file where a directory is needed must fail with exit 1 and this exact message.
  std::ofstream(dir + "/plain-file") << "x";
  ProcessResult blocked = run({"-C", "-i", dir + "/plain-file"});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_EQ(blocked.err, "Could not find updater directory at " + dir + "/plain-file/updater\n");
}

TEST_F(UpdaterCliTest, LogFileReceivesTheDebugLog) {
  const std::string log = dir + "/debug.log";
  // The file already holds "kept\n" before the run, and the check below shows the log is appended
  // after it.
  std::ofstream(log) << "kept\n";
  ProcessResult r = runWithStore({"-k", log, "-X", "0x10000", "-C"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "") << "the log no longer goes to standard error";
  std::stringstream content;
  content << std::ifstream(log).rdbuf();
  // The parameter list holds every argv word, one per line with a tab and brackets, including the
  // -i and store that runWithStore appended.
  EXPECT_EQ(content.str(), "kept\n\nApplication parameters:[Updater]\n\t[-k]\n\t[" + log +
                               "]\n\t[-X]\n\t[0x10000]\n\t[-C]\n\t[-i]\n\t[" + store + "]\n");

  // Without -k the log goes to standard error; -X acts from where it stands.
  ProcessResult late = runWithStore({"-d", "0x12", "-X", "0x10001", "-C"});
  EXPECT_TRUE(sContains(late.err, "\nApplication parameters:[Updater]\n")) << late.err;
  EXPECT_FALSE(sContains(late.err, "Discarding")) << late.err;
  // With mask 1 set first, the prefix message of -d appears, but the parameter list does not.
  ProcessResult early = runWithStore({"-X", "1", "-d", "0x12", "-C"});
  EXPECT_TRUE(sContains(early.err, "Discarding '0x' serial number prefix\n")) << early.err;
  EXPECT_FALSE(sContains(early.err, "Application parameters")) << early.err;
}

TEST_F(UpdaterCliTest, JobsWithoutTheirTargetFailTheRun) {
  // No chip on the port: neither boot ROM answers and no recovery image can
  // be had from a dead server. An update with no build anywhere fails before
  // it looks for the device.
  const std::string port = dir + "/no-such-port";
  // The text after "[" varies and is not checked, so the cause is matched only up to there.
  const std::string noPort = "  cause: " + port + ": no LPC boot ROM answers [";
  const std::string noImage =
      "; no recovery image for DEADDEAD in the store or from the server: Couldn't connect";
  const struct {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> causes;
  } cases[] = {
      {{"-U", "-d", "40F5849A", "-u", kDeadServer},
       "Could not find valid build for this device.\n",
       {"  cause: the store holds no download or transfer of 40F5849A and the server gave no build: Couldn't "
        "connect to server"}},
      {{"-U", "-t", "RECOVER", "-s", port, "-u", kDeadServer},
       "Could not get Device Identifier\n",
       {noPort, noImage}},
      {{"-N", "-s", port, "-u", kDeadServer}, "Got no response from chip\n", {noPort, noImage}},
  };
  // err must begin with the headline and contain each listed cause somewhere after it.
  for (const auto& c : cases) {
    ProcessResult r = runWithStore(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args.at(0);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    for (const std::string& cause : c.causes)
      EXPECT_TRUE(sContains(r.err, cause)) << cause << " in " << r.err;
  }
}

TEST_F(UpdaterCliTest, ServerUrlReachesTheUpdater) {
  // Every request is answered with a refusal; the request lines are kept.
  LoopbackHttpServer server([](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nerror\n";
  });
  // A port of 0 means the server is not listening, and the test stops there.
  ASSERT_NE(server.port(), 0);
  const std::string url = server.url("/cgi/probe");
  ProcessResult r = runWithStore({"-B", "-d", "40F5849A", "-u", url});
  ASSERT_FALSE(r.timedOut);
  std::vector<std::string> requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Every recorded request line must be a GET of the path given with -u, so the URL from the
  // command line is the one the updater contacts.
  for (const std::string& line : requests) EXPECT_EQ(line.rfind("GET /cgi/probe", 0), 0u) << line;
}

}  // namespace
