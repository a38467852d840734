/*
 * Tests ParseCommandLine, MatchOption, UpdaterOptionTable and WantsJson. The parser walks the
 * words after the program name and matches each one against the option table by exact name or
 * unique prefix. It takes a value from the next word or from after '=', then converts it. Each
 * word it cannot take becomes its own error on the display, and parsing goes on, so result.ok is
 * false once any error was shown. Help and version end reading at once. -X ORs bits into the
 * global Log::package_bitmask, and -k points Log::fh at a file owned by ParseResult::logFile; so
 * these tests touch state shared across the process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "app/Parameters.h"
#include "support/LogCapture.h"
#include "support/RecordingDisplay.h"
#include "support/TempFiles.h"

namespace {

// Keeps a result together with the display that received its messages, so a test can check both
// after the parse returns.
struct Parsed {
  ParseResult result;
  RecordingDisplay display;
};

// Parses "Updater <words>" with the log captured; every test starts from an
// empty mask.
std::unique_ptr<Parsed> sParse(std::initializer_list<const char*> words) {
  // The parser writes into the display held inside this object, so the returned pointer carries
  // the messages along with the result.
  auto parsed = std::make_unique<Parsed>();
  // The first word is a full path, and only its last component becomes applicationName, which is
  // "Updater".
  std::vector<const char*> argv{"/usr/local/bin/Updater"};
  argv.insert(argv.end(), words.begin(), words.end());
  parsed->result = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed->display);
  return parsed;
}

class ParametersTest : public ::testing::Test {
 protected:
  // Every test's log output is captured here; HexSerialNumbers and
  // ParametersAreLoggedUnderTheAppPackage read it back.
  LogCapture log;
};

TEST_F(ParametersTest, DefaultsWithoutOptions) {
  auto p = sParse({});
  ASSERT_TRUE(p->result.ok);
  const Parameters& r = p->result.params;
  EXPECT_EQ(r.commands.Word(), 0u);
  EXPECT_EQ(r.serialNumber, 0u);
  // 1 is the value that "-t USB" also gives in TransportTypes.
  EXPECT_EQ(r.transport, 1u);
  EXPECT_FALSE(r.transportGiven);
  EXPECT_EQ(r.baudRate, 115200u);
  EXPECT_EQ(r.serverUrl, "http://127.0.0.1:8490/cgi/u");
  EXPECT_EQ(r.logMode, "a+");
  EXPECT_EQ(r.logFile, "Updater.log");
  EXPECT_TRUE(r.ueiBytesLoad);
  EXPECT_FALSE(r.override);
  EXPECT_EQ(r.applicationName, "Updater");
  EXPECT_TRUE(p->display.info.empty());
  EXPECT_TRUE(p->display.errors.empty());
}

TEST_F(ParametersTest, ApplicationNameIsLastPathComponentForEitherSeparator) {
  RecordingDisplay display;
  const char* unixArgv[] = {"/opt/x/Updater"};
  EXPECT_EQ(ParseCommandLine(1, unixArgv, display).params.applicationName, "Updater");
  // A backslash also counts as a separator, so "C:\\tools\\Upd.exe" yields "Upd.exe".
  const char* dosArgv[] = {"C:\\tools\\Upd.exe"};
  EXPECT_EQ(ParseCommandLine(1, dosArgv, display).params.applicationName, "Upd.exe");
  const char* bareArgv[] = {"Updater"};
  EXPECT_EQ(ParseCommandLine(1, bareArgv, display).params.applicationName, "Updater");
}

TEST_F(ParametersTest, CommandBitsAccumulate) {
  // Ten different command options set ten bits, 0x3FF; the second -D adds nothing, and "x" is
  // consumed as -Z's value.
  auto p = sParse({"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "x", "-D"});
  ASSERT_TRUE(p->result.ok);
  EXPECT_EQ(p->result.params.commands.Word(), 0x3FFu);
  // With several bits, IsSet is true when any one of them is set; CMD_HELP alone is false, so
  // CMD_JWT is what matches.
  EXPECT_TRUE(p->result.params.commands.IsSet(CMD_JWT | CMD_HELP));
  EXPECT_FALSE(p->result.params.commands.IsSet(CMD_HELP));
}

TEST_F(ParametersTest, MatchOptionPrefixesExactnessAndAmbiguity) {
  const OptionDef table[] = {{"-verbose", OptionGroup::Parameter, false},
                             {"-version", OptionGroup::Parameter, false},
                             {"-v", OptionGroup::Parameter, false},
                             {"--help", OptionGroup::Help, false},
                             {"-hex", OptionGroup::Parameter, true}};
  const size_t n = sizeof(table) / sizeof(table[0]);
  EXPECT_EQ(MatchOption("-v", table, n).def, &table[2]) << "an exact name wins over longer entries";
  // "-ver" is a prefix of both -verbose and -version, so the match is ambiguous and lists both
  // candidates in table order.
  OptionMatch ambiguous = MatchOption("-ver", table, n);
  EXPECT_EQ(ambiguous.kind, OptionMatch::Ambiguous);
  EXPECT_EQ(ambiguous.candidates, (std::vector<const OptionDef*>{&table[0], &table[1]}));
  EXPECT_EQ(MatchOption("-verb", table, n).def, &table[0]);
  EXPECT_EQ(MatchOption("-vers", table, n).def, &table[1]);
  EXPECT_EQ(MatchOption("--he", table, n).def, &table[3]);
  // The dashes are part of the name: "--he" reaches only --help and "-he" only -hex.
  EXPECT_EQ(MatchOption("-he", table, n).def, &table[4]) << "dash count separates -hex from --help";
  EXPECT_EQ(MatchOption("---help", table, n).kind, OptionMatch::Unknown);
  EXPECT_EQ(MatchOption("-V", table, n).kind, OptionMatch::Unknown) << "matching is case-sensitive";
  // A bare "-", a bare "--" and a word with no dash are NotOption rather than Unknown; the parser
  // reports them as "Unexpected argument".
  EXPECT_EQ(MatchOption("-", table, n).kind, OptionMatch::NotOption);
  EXPECT_EQ(MatchOption("--", table, n).kind, OptionMatch::NotOption);
  EXPECT_EQ(MatchOption("plain", table, n).kind, OptionMatch::NotOption);
  // The name ends at the first '=', so later '=' characters stay in the value: "-hex=12=3" gives
  // the value "12=3".
  OptionMatch eq = MatchOption("-hex=12=3", table, n);
  EXPECT_EQ(eq.def, &table[4]);
  EXPECT_EQ(eq.typed, "-hex");
  EXPECT_TRUE(eq.hasInlineValue);
  EXPECT_EQ(eq.inlineValue, "12=3");
}

TEST_F(ParametersTest, RealTablePrefixes) {
  size_t n = 0;
  const OptionDef* table = UpdaterOptionTable(&n);
  EXPECT_STREQ(MatchOption("-OVER", table, n).def->name, "-OVERRIDE");
  EXPECT_STREQ(MatchOption("--h", table, n).def->name, "--help");
  // "-h" is an exact entry, and it wins over "-H" and "--help".
  EXPECT_STREQ(MatchOption("-h", table, n).def->name, "-h");
  // No entry starts with "-help"; the single-dash help name is just "-h".
  EXPECT_EQ(MatchOption("-help", table, n).kind, OptionMatch::Unknown);
  EXPECT_EQ(MatchOption("-Q", table, n).kind, OptionMatch::Unknown);
  EXPECT_STREQ(MatchOption("--version", table, n).def->name, "--version");
  EXPECT_STREQ(MatchOption("--v", table, n).def->name, "--version");
  EXPECT_STREQ(MatchOption("--j", table, n).def->name, "--json");
  EXPECT_EQ(MatchOption("-V", table, n).kind, OptionMatch::Unknown);
  // Version exists only as "--version", so no single-dash v word matches anything.
  EXPECT_EQ(MatchOption("-v", table, n).kind, OptionMatch::Unknown);
}

// --json is known before parsing, as the parser will read the line: not as
// a value, not after help or version.
TEST_F(ParametersTest, JsonIsFoundWhereTheParserReadsIt) {
  // WantsJson must agree with the parser on several points. A dash word is never taken as -l's
  // value, so "--json" after -l is still an option. Inside "-l=--json" it is only a value. Words
  // after --help are not read, but --json before --help counts. "--jsonx" matches no entry.
  const struct {
    std::vector<const char*> words;
    bool json;
  } cases[] = {
      {{"Updater", "-D", "--json"}, true},      {{"Updater", "--js", "-D"}, true},
      {{"Updater", "-l", "--json"}, true},      {{"Updater", "-l=--json", "-D"}, false},
      {{"Updater", "--help", "--json"}, false}, {{"Updater", "--json", "--help"}, true},
      {{"Updater", "-D", "--jsonx"}, false},    {{"Updater", "-D"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WantsJson(static_cast<int>(c.words.size()), c.words.data()), c.json) << c.words[1];
  }
}

TEST_F(ParametersTest, EveryRealOptionButHelpAndVersionHasAHandler) {
  size_t n = 0;
  const OptionDef* table = UpdaterOptionTable(&n);
  // The exact table size is pinned, so adding or removing an option means updating this count.
  ASSERT_EQ(n, 32u);
  size_t help = 0;
  size_t version = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool isHelp = table[i].group == OptionGroup::Help;
    const bool isVersion = table[i].group == OptionGroup::Version;
    help += isHelp ? 1 : 0;
    version += isVersion ? 1 : 0;
    // Only the help and version entries have no handler, because they end parsing instead of
    // storing a value.
    EXPECT_EQ(table[i].handle == nullptr, isHelp || isVersion) << table[i].name;
  }
  EXPECT_EQ(help, 3u) << "-h, -H and --help";
  EXPECT_EQ(version, 1u) << "--version";
}

TEST_F(ParametersTest, ValuesFromNextWordOrEquals) {
  // Shows both value forms; with "-f=a=b.bird" only the first '=' separates, so the file is
  // "a=b.bird".
  auto p = sParse({"-d=40F5849A", "-s", "/dev/ttyUSB0", "-f=a=b.bird", "-u", "http://127.0.0.1:9/cgi/u"});
  ASSERT_TRUE(p->result.ok);
  // A -d value is read as hex even without a 0x prefix.
  EXPECT_EQ(p->result.params.serialNumber, 0x40F5849Au);
  EXPECT_EQ(p->result.params.serialPort, "/dev/ttyUSB0");
  EXPECT_EQ(p->result.params.birdFile, "a=b.bird");
  EXPECT_EQ(p->result.params.serverUrl, "http://127.0.0.1:9/cgi/u");
}

TEST_F(ParametersTest, EveryWordTheParserCannotTakeFailsWithItsOwnError) {
  // -d takes no dash word, so -D after it is an option; "stray" is no
  // option's value; -Q is unknown; -B=1 gives a value to an option without
  // one; -s at the end has no value.
  auto p = sParse({"-d", "-D", "stray", "-Q", "-B=1", "-s"});
  EXPECT_FALSE(p->result.ok);
  EXPECT_EQ(p->result.params.serialNumber, 0u);
  // The -D that -d refused as its value is still taken as an option.
  EXPECT_EQ(p->result.params.commands.Word(), CMD_DISCOVER);
  EXPECT_TRUE(p->result.params.serialPort.empty());
  EXPECT_EQ(
      p->display.errors,
      (std::vector<std::string>{"Option -d needs a value", "Unexpected argument stray", "Unknown option -Q",
                                "Option -B takes no value", "Option -s needs a value"}));
  EXPECT_TRUE(p->display.info.empty());

  // The cases: a mistyped -f and a -f without its file.
  auto typo = sParse({"-U", "-d", "40F5849A", "-F", "hub.bird"});
  // Matching is case-sensitive, so -F is unknown and its file becomes a stray argument with its
  // own error.
  EXPECT_FALSE(typo->result.ok);
  EXPECT_EQ(typo->display.errors,
            (std::vector<std::string>{"Unknown option -F", "Unexpected argument hub.bird"}));
  auto bare = sParse({"-U", "-d", "40F5849A", "-f"});
  EXPECT_FALSE(bare->result.ok);
  EXPECT_EQ(bare->display.errors, (std::vector<std::string>{"Option -f needs a value"}));

  // An empty value is no value: it would select the default (the server's
  // build for -f, the home store for -i).
  struct Empty {
    std::vector<const char*> words;
    const char* error;
  } empties[] = {{{"-f="}, "Option -f needs a value"},
                 {{"-f", ""}, "Option -f needs a value"},
                 {{"-i", ""}, "Option -i needs a value"},
                 {{"-t="}, "Option -t needs a value"},
                 {{"-d", "-U"}, "Option -d needs a value"},
                 {{"-Z"}, "Option -Z needs a value"},
                 {{"-X"}, "Option -X needs a value"},
                 {{"--help=1"}, "Option --help takes no value"},
                 {{"-OVERRIDE=yes"}, "Option -OVERRIDE takes no value"},
                 {{"-F=hub.bird"}, "Unknown option -F"},
                 {{"-de"}, "Unknown option -de"},
                 {{"-"}, "Unexpected argument -"},
                 {{"--"}, "Unexpected argument --"}};
  // Each case gets a fresh argv and display, so exactly one error is expected per case.
  for (const Empty& e : empties) {
    std::vector<const char*> argv{"Updater"};
    argv.insert(argv.end(), e.words.begin(), e.words.end());
    RecordingDisplay display;
    ParseResult r = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), display);
    EXPECT_FALSE(r.ok) << e.error;
    ASSERT_EQ(display.errors.size(), 1u) << e.error;
    EXPECT_EQ(display.errors[0], e.error);
    // A refused "--help=1" does not count as a help request.
    EXPECT_FALSE(r.params.helpRequested) << e.error;
  }
}

TEST_F(ParametersTest, RepeatedOptionsLastValueWins) {
  // Both -d values are hex, so the last one gives 0x2222; -b keeps its last value as text.
  auto p = sParse({"-d", "1111", "-s", "a", "-d", "2222", "-s", "b", "-b", "5", "-b", "6"});
  ASSERT_TRUE(p->result.ok);
  EXPECT_EQ(p->result.params.serialNumber, 0x2222u);
  EXPECT_EQ(p->result.params.serialPort, "b");
  EXPECT_EQ(p->result.params.build, "6");
}

TEST_F(ParametersTest, HexSerialNumbers) {
  // DEBUG_Updater makes the parser log each prefix it drops, and the fixture's capture collects
  // those messages.
  Log::ActivatePackage(DEBUG_Updater);
  EXPECT_EQ(sParse({"-d", "0x40F5849A"})->result.params.serialNumber, 0x40F5849Au);
  EXPECT_EQ(sParse({"-d", "0X40f5849a"})->result.params.serialNumber, 0x40F5849Au);
  EXPECT_EQ(sParse({"-d", "40F5849A"})->result.params.serialNumber, 0x40F5849Au);
  EXPECT_EQ(sParse({"-r", "0xD272031D"})->result.params.routerSerialNumber, 0xD272031Du);
  // One message per prefix removed: two for the -d calls, with 0x and with 0X, and one worded for
  // the router's -r.
  EXPECT_EQ(log.text(),
            "Discarding '0x' serial number prefix\nDiscarding '0x' serial number prefix\n"
            "Discarding '0x' router serial number prefix\n");

  // Only one 0x or 0X is stripped, and the error shows the word after stripping. So "0x0x12"
  // reports [0x12] and "0x" reports []. Zero, a leading space and any non-hex digit are refused.
  struct Bad {
    const char* option;
    const char* word;
    const char* message;
  } bad[] = {
      {"-d", "40F5849Z", "Invalid serial number obtained from argument [40F5849Z]"},
      {"-d", "0", "Invalid serial number obtained from argument [0]"},
      {"-d", "0x", "Invalid serial number obtained from argument []"},
      {"-d", "0x0x12", "Invalid serial number obtained from argument [0x12]"},
      {"-d", " 12", "Invalid serial number obtained from argument [ 12]"},
      // Nine digits would otherwise wrap to another device's number.
      {"-d", "140F5849A", "Invalid serial number obtained from argument [140F5849A]"},
      {"-r", "xyz", "Invalid router serial number obtained from argument [xyz]"},
  };
  for (const Bad& b : bad) {
    auto p = sParse({b.option, b.word});
    EXPECT_FALSE(p->result.ok) << b.word;
    ASSERT_EQ(p->display.errors.size(), 1u) << b.word;
    EXPECT_EQ(p->display.errors[0], b.message);
  }
  // Overflow is judged on the value and not the length: sixteen digits of which eight are leading
  // zeros still fit in 32 bits.
  EXPECT_EQ(sParse({"-d", "00000000FFFFFFFF"})->result.params.serialNumber, 0xFFFFFFFFu)
      << "leading zeros do not count as overflow";
}

TEST_F(ParametersTest, DecimalArguments) {
  EXPECT_EQ(sParse({"-b", "99528558"})->result.params.build, "99528558");
  // The build is stored as its canonical decimal text, so "007" becomes "7".
  EXPECT_EQ(sParse({"-b", "007"})->result.params.build, "7");
  // 4294967295 is the largest 32-bit value and is accepted; one more is refused with the limit in
  // the message.
  EXPECT_EQ(sParse({"-b", "4294967295"})->result.params.build, "4294967295");
  EXPECT_EQ(sParse({"-o", "9600"})->result.params.baudRate, 9600u);
  EXPECT_TRUE(sParse({"-o=230400"})->result.ok);

  // Only plain decimal digits are accepted: a sign, a leading space, a hex prefix or trailing
  // letters all fail.
  struct Bad {
    const char* option;
    const char* word;
    const char* message;
  } bad[] = {
      {"-b", "abc", "Option -b needs a number: abc"},
      {"-b", "12a", "Option -b needs a number: 12a"},
      {"-b", "+5", "Option -b needs a number: +5"},
      {"-b", " 5", "Option -b needs a number:  5"},
      {"-b", "0x10", "Option -b needs a number: 0x10"},
      {"-b", "4294967296", "Option -b needs a number no larger than 4294967295: 4294967296"},
      {"-o", "fast", "Option -o needs a number: fast"},
      {"-o", "9600baud", "Option -o needs a number: 9600baud"},
  };
  for (const Bad& b : bad) {
    auto p = sParse({b.option, b.word});
    EXPECT_FALSE(p->result.ok) << b.word;
    ASSERT_EQ(p->display.errors.size(), 1u) << b.word;
    EXPECT_EQ(p->display.errors[0], b.message);
    // A refused value leaves build empty and baudRate at its 115200 default.
    EXPECT_TRUE(p->result.params.build.empty()) << "a refused -b leaves no build: " << b.word;
    EXPECT_EQ(p->result.params.baudRate, 115200u) << b.word;
  }
}

TEST_F(ParametersTest, LogMaskActivatesOnlyWhenFullyConverted) {
  // -X accepts hex with a 0x prefix, and plain decimal as the next case shows, and activates the
  // mask during the parse.
  auto hex = sParse({"-X", "0x20"});
  EXPECT_TRUE(hex->result.ok);
  EXPECT_EQ(hex->result.params.logMask, 0x20u);
  EXPECT_TRUE(hex->result.params.logMaskGiven);
  EXPECT_EQ(Log::package_bitmask, 0x20u);

  auto dec = sParse({"-X=65536"});
  EXPECT_EQ(dec->result.params.logMask, 0x10000u);
  // The mask persists across parses: 0x20 from the previous parse ORed with 0x10000 gives 0x10020.
  EXPECT_EQ(Log::package_bitmask, 0x10020u) << "activation ORs into the mask";

  // Cleared so the refused masks below can show that they activate nothing.
  Log::package_bitmask = 0;
  auto bad = sParse({"-X", "0x1G"});
  EXPECT_FALSE(bad->result.ok) << "a mask cut short fails the parse";
  EXPECT_TRUE(bad->result.params.logMaskGiven);
  // logMask keeps the converted part, 1 from "0x1G", but the global mask stays untouched and the
  // unconverted text is named in the error.
  EXPECT_EQ(bad->result.params.logMask, 1u);
  EXPECT_EQ(Log::package_bitmask, 0u);
  ASSERT_EQ(bad->display.errors.size(), 1u);
  EXPECT_EQ(bad->display.errors[0], "Invalid format for \"-X\" parameter, unprocessed characters [G]");

  // Without 0x the value is decimal, so "12ab" stops after 12 and leaves "ab" unprocessed.
  auto hexInDecimal = sParse({"-X", "12ab"});
  EXPECT_FALSE(hexInDecimal->result.ok);
  ASSERT_EQ(hexInDecimal->display.errors.size(), 1u);
  EXPECT_EQ(hexInDecimal->display.errors[0],
            "Invalid format for \"-X\" parameter, unprocessed characters [ab]");
  // 0x100000000 needs 33 bits, so it is refused and nothing is activated.
  auto overflow = sParse({"-X", "0x100000000"});
  EXPECT_FALSE(overflow->result.ok);
  ASSERT_EQ(overflow->display.errors.size(), 1u);
  EXPECT_EQ(Log::package_bitmask, 0u);
}

TEST_F(ParametersTest, HelpEndsParsingAtOnce) {
  // "-Y" would be an error if read, and "-X" would set logMaskGiven; neither happens because -h
  // stops the reading.
  auto first = sParse({"-h", "-X", "0x10000", "-Y"});
  EXPECT_TRUE(first->result.ok);
  EXPECT_TRUE(first->result.params.helpRequested);
  EXPECT_TRUE(first->result.params.commands.IsSet(CMD_HELP));
  EXPECT_FALSE(first->result.params.logMaskGiven) << "words after help are not read";
  EXPECT_TRUE(first->display.errors.empty());

  auto after = sParse({"-X", "0x10000", "--help"});
  EXPECT_TRUE(after->result.params.logMaskGiven);
  EXPECT_TRUE(after->result.params.helpRequested);
  EXPECT_TRUE(sParse({"--he"})->result.params.helpRequested);
  EXPECT_TRUE(sParse({"-H"})->result.params.helpRequested);

  // Help ends the reading, not the refusal of what came before it.
  auto refusedFirst = sParse({"-Q", "-h"});
  EXPECT_FALSE(refusedFirst->result.ok);
  EXPECT_EQ(refusedFirst->display.errors, (std::vector<std::string>{"Unknown option -Q"}));
}

TEST_F(ParametersTest, VersionEndsParsingAtOnce) {
  // Prefixes of --version stop reading too, so the unknown -Q and the command -U after it leave no
  // error and no bit.
  for (const char* word : {"--version", "--vers", "--v"}) {
    auto p = sParse({word, "-Q", "-U"});
    EXPECT_TRUE(p->result.ok) << word;
    EXPECT_TRUE(p->result.params.versionRequested) << word;
    EXPECT_FALSE(p->result.params.helpRequested) << word;
    EXPECT_EQ(p->result.params.commands.Word(), 0u) << "words after --version are not read: " << word;
    EXPECT_TRUE(p->display.errors.empty()) << word;
  }
  // An error before --version still fails the parse, while versionRequested is still set.
  auto refusedFirst = sParse({"-b", "x", "--version"});
  EXPECT_FALSE(refusedFirst->result.ok);
  EXPECT_TRUE(refusedFirst->result.params.versionRequested);
  EXPECT_FALSE(sParse({"-D"})->result.params.versionRequested);
  // There is no single-dash version option, so each of these words is reported as unknown.
  for (const char* word : {"-V", "-v", "-version"}) {
    auto p = sParse({word});
    EXPECT_FALSE(p->result.ok) << word;
    EXPECT_EQ(p->display.errors, (std::vector<std::string>{std::string("Unknown option ") + word}));
  }
}

TEST_F(ParametersTest, OverrideNeedsEightCharacters) {
  // -OVERRIDE must be typed with at least eight characters: "-OVERRID" passes. "-OVER" is a unique
  // prefix but gets its own format error, and "-O" fails as well.
  EXPECT_TRUE(sParse({"-OVERRIDE"})->result.params.override);
  EXPECT_TRUE(sParse({"-OVERRID"})->result.params.override);
  auto shortForm = sParse({"-OVER"});
  EXPECT_FALSE(shortForm->result.ok);
  EXPECT_FALSE(shortForm->result.params.override);
  ASSERT_EQ(shortForm->display.errors.size(), 1u);
  EXPECT_EQ(shortForm->display.errors[0], "Invalid format for firmware update override parameter [-OVER]");
  EXPECT_FALSE(sParse({"-O"})->result.ok);
}

TEST_F(ParametersTest, TransportTypes) {
  struct Case {
    const char* word;
    uint32_t transport;
    bool ok;
  } cases[] = {{"USB", 1, true},  {"TCP", 2, true},  {"TCPIP", 2, true},  {"RECOVER", 255, true},
               {"USB3", 1, true}, {"tcp", 0, false}, {"SERIAL", 0, false}};
  // Case-sensitive: "tcp" is refused. A refused word leaves transport at 0 but still marks
  // transportGiven.
  for (const Case& c : cases) {
    auto p = sParse({"-t", c.word});
    EXPECT_EQ(p->result.ok, c.ok) << c.word;
    EXPECT_EQ(p->result.params.transport, c.transport) << c.word;
    EXPECT_TRUE(p->result.params.transportGiven) << c.word;
    if (!c.ok) {
      ASSERT_EQ(p->display.errors.size(), 1u);
      EXPECT_EQ(p->display.errors[0], std::string("Invalid transport type:[") + c.word +
                                          "]\nMust be one of the following: USB, TCPIP, RECOVER");
    }
  }
}

TEST_F(ParametersTest, UnhandledCommandAndAllErrorsShown) {
  // -Y is a known option with no command behind it, and "zz" and "x" are bad values; all three
  // errors are shown, and the -D after them is still read.
  auto p = sParse({"-Y", "-d", "zz", "-t", "x", "-D"});
  EXPECT_FALSE(p->result.ok);
  ASSERT_EQ(p->display.errors.size(), 3u) << "parsing goes on after an error";
  EXPECT_EQ(p->display.errors[0], "Unhandled command: [-Y]");
  EXPECT_TRUE(p->result.params.commands.IsSet(CMD_DISCOVER));
}

TEST_F(ParametersTest, FlagsAndPlainStrings) {
  // "-m 0" turns ueiBytesLoad off; -Z's value "ignored" is consumed without effect.
  auto p = sParse({"-m", "0", "-e", "-n", "-l", "note", "-i", "/tmp/store", "-Z", "ignored"});
  ASSERT_TRUE(p->result.ok);
  EXPECT_FALSE(p->result.params.ueiBytesLoad);
  EXPECT_TRUE(p->result.params.echo);
  EXPECT_TRUE(p->result.params.flagN);
  EXPECT_EQ(p->result.params.logMessage, "note");
  EXPECT_EQ(p->result.params.storeDirectory, "/tmp/store");
  EXPECT_TRUE(p->result.params.commands.IsSet(CMD_Z));
  EXPECT_TRUE(sParse({"-m", "1"})->result.params.ueiBytesLoad);
  EXPECT_TRUE(sParse({"-m", "trueish"})->result.params.ueiBytesLoad);
  EXPECT_FALSE(sParse({"-m", "TRUE"})->result.params.ueiBytesLoad);
  auto bareZ = sParse({"-Z"});
  EXPECT_FALSE(bareZ->result.ok) << "-Z needs its (ignored) value";
  EXPECT_FALSE(bareZ->result.params.commands.IsSet(CMD_Z));
  // -m does not take a dash word as its value, so it fails and ueiBytesLoad keeps its default of
  // true.
  auto bareM = sParse({"-m", "-U"});
  EXPECT_FALSE(bareM->result.ok) << "-m needs its value";
  EXPECT_TRUE(bareM->result.params.ueiBytesLoad);
}

TEST_F(ParametersTest, ParametersAreLoggedUnderTheAppPackage) {
  sParse({"-D"});
  EXPECT_EQ(log.text(), "") << "nothing without -X";
  // -X turns on the package that the parameter list is logged under. The list is the application
  // name followed by every word, each in brackets on its own tab-indented line, and it includes
  // the words before and after -X.
  auto p = sParse({"-X", "0x10000", "-D", "-l", "x y"});
  EXPECT_EQ(log.text(), "\nApplication parameters:[Updater]\n\t[-X]\n\t[0x10000]\n\t[-D]\n\t[-l]\n\t[x y]\n");
}

TEST_F(ParametersTest, LogFileOptionRedirectsTheLog) {
  TempDir dir;
  std::string path = dir / "debug.log";
  {
    // Existing content checks that -k appends to the file instead of replacing it.
    std::ofstream(path) << "earlier\n";
    auto p = sParse({"-k", path.c_str(), "-X", "0x10000", "-D"});
    ASSERT_TRUE(p->result.ok);
    // The ParseResult owns the open file; leaving this scope closes it, which points Log::fh back
    // at stderr.
    ASSERT_TRUE(p->result.logFile);
    EXPECT_EQ(Log::fh, p->result.logFile.get());
    EXPECT_EQ(p->result.params.logFile, path);
  }
  EXPECT_EQ(Log::fh, stderr) << "closing the file points the log back at standard error";
  // Puts the log back on the capture for the rest of the test.
  Log::SetOutput(log.file());
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str().rfind("earlier\n\nApplication parameters:[Updater]\n", 0), 0u)
      << "the file is appended to: " << content.str();

  std::string missing = dir / "no/such/dir/x.log";
  // Saved so the test can confirm that a failed -k leaves the log stream unchanged.
  FILE* before = Log::fh;
  auto bad = sParse({"-k", missing.c_str(), "-D"});
  EXPECT_FALSE(bad->result.ok);
  ASSERT_EQ(bad->display.errors.size(), 1u);
  EXPECT_EQ(bad->display.errors[0], "Could not open log file " + missing);
  EXPECT_EQ(Log::fh, before) << "a failed -k leaves the log where it was";

  // A refused line opens no file, wherever the refused word stands.
  std::string unopened = dir / "unopened.log";
  // -Q stands after -k in one case and before it in the other. Neither order creates the file, so
  // the file is opened only after the whole line has been accepted.
  for (auto words : {std::vector<const char*>{"-k", unopened.c_str(), "-Q", "-D"},
                     std::vector<const char*>{"-Q", "-k", unopened.c_str(), "-D"}}) {
    std::vector<const char*> argv{"Updater"};
    argv.insert(argv.end(), words.begin(), words.end());
    RecordingDisplay display;
    ParseResult refused = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), display);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.logFile);
    EXPECT_EQ(Log::fh, before);
    EXPECT_NE(access(unopened.c_str(), F_OK), 0) << "no log file is created";
  }
}

}  // namespace
