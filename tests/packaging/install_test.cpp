// What installing adds around the programs: udev rules checked against the
// USB identities the code matches, manual pages that render cleanly and cover
// the usage text, the bash completion, and the device library as another
// program sees it once installed.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/Parameters.h"
#include "app/Usage.h"
#include "loaders/HID_SDPLoader.h"
#include "support/Environment.h"
#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "unix/cvusb.h"

namespace {

// The rules are read from the source tree; the man pages and the completion come from the build
// tree.
const std::string kRulesFile = std::string(CV_SOURCE_DIR) + "/packaging/udev/60-corvalith.rules";
const std::string kManDir = std::string(CV_BINARY_DIR) + "/packaging/man";
const std::string kCompletion = std::string(CV_BINARY_DIR) + "/packaging/completion/Updater";

// One KEY{attribute} OP "value" of a rule line.
struct RuleKey {
  // The key includes any {attribute} part, for example ATTR{idVendor}.
  std::string key;
  std::string op;
  std::string value;
};
using Rule = std::vector<RuleKey>;

// Rule lines, each checked to consist of keys only.
std::vector<Rule> ParseRules(const std::string& text) {
  // A key is an upper-case name with an optional {…}, one of five operators, a double-quoted
  // value, and then a comma or the end of the line. With match_continuous each key must start
  // where the last one ended, so any text in between is left in rest.
  static const std::regex keyPattern(
      R"re(\s*([A-Z_]+(\{[^}]*\})?)\s*(==|!=|\+=|:=|=)\s*"([^"]*)"\s*(,|$))re");
  std::vector<Rule> rules;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines and lines whose first non-blank character is '#' are not rules.
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
      continue;
    Rule rule;
    std::smatch m;
    std::string rest = line;
    while (!rest.empty() && std::regex_search(rest, m, keyPattern, std::regex_constants::match_continuous)) {
      rule.push_back({m[1], m[3], m[4]});
      rest = m.suffix();
    }
    // Leftover text fails the test, but the keys parsed so far are still kept as a rule.
    EXPECT_TRUE(rest.empty()) << "unparsed rule text: " << rest;
    rules.push_back(rule);
  }
  return rules;
}

// Returns the first key with this name and operator, or null; the operator keeps a match ("==")
// apart from an assignment ("=").
const RuleKey* Find(const Rule& rule, const std::string& key, const std::string& op) {
  for (const RuleKey& k : rule)
    if (k.key == key && k.op == op) return &k;
  return nullptr;
}

// The rule whose key matches value, as sysfs names it.
const Rule* RuleFor(const std::vector<Rule>& rules, const std::string& key, const std::string& value) {
  for (const Rule& rule : rules) {
    const RuleKey* k = Find(rule, key, "==");
    if (k && k->value == value) return &rule;
  }
  return nullptr;
}

// The rule's value is used as a shell pattern through fnmatch; a missing key never matches.
bool Matches(const RuleKey* k, const std::string& text) {
  return k != nullptr && fnmatch(k->value.c_str(), text.c_str(), 0) == 0;
}

// Vendor and product ids as sysfs shows them: four lower-case hex digits.
std::string SysfsId(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

TEST(UdevRules, EveryRuleGivesTheSeatUserAndPlugdevAccess) {
  std::vector<Rule> rules = ParseRules(ReadText(kRulesFile));
  ASSERT_EQ(rules.size(), 3u) << "module, boot ROM and kernel-node rules";
  for (const Rule& rule : rules) {
    const RuleKey* tag = Find(rule, "TAG", "+=");
    const RuleKey* group = Find(rule, "GROUP", "=");
    const RuleKey* mode = Find(rule, "MODE", "=");
    // The first key is enough to tell the three rules apart in the message.
    ASSERT_TRUE(tag && group && mode) << "rule " << rule.front().key << "==" << rule.front().value;
    EXPECT_EQ(tag->value, "uaccess");
    EXPECT_EQ(group->value, "plugdev");
    EXPECT_EQ(mode->value, "0660");
  }
}

// Every vendor and product pair is checked against cvusb_is_module_id in both directions: the
// pattern must grant what the code matches and nothing else. The grid includes the next vendor id,
// the SDP loader's vendor, and products on both sides of 0x8000.
TEST(UdevRules, UsbRuleMatchesExactlyTheDevicesTheDriverTakesForModules) {
  std::vector<Rule> rules = ParseRules(ReadText(kRulesFile));
  const Rule* usb = RuleFor(rules, "SUBSYSTEM", "usb");
  ASSERT_NE(usb, nullptr);
  const RuleKey* vendor = Find(*usb, "ATTR{idVendor}", "==");
  const RuleKey* product = Find(*usb, "ATTR{idProduct}", "==");
  ASSERT_TRUE(vendor && product);
  const uint16_t vendors[] = {cvusbVendorId, static_cast<uint16_t>(cvusbVendorId + 1),
                              HID_SDPLoader::kVendorId};
  const uint16_t products[] = {0x0000, 0x0004, 0x0011, 0x0800, 0x7FFF, 0x8000, 0x8001, 0xFFFF};
  for (uint16_t v : vendors) {
    for (uint16_t p : products) {
      bool granted = Matches(vendor, SysfsId(v)) && Matches(product, SysfsId(p));
      EXPECT_EQ(granted, cvusb_is_module_id(v, p)) << SysfsId(v) << ":" << SysfsId(p);
    }
  }
}

TEST(UdevRules, BootRomAndKernelDriverNodesAreCovered) {
  std::vector<Rule> rules = ParseRules(ReadText(kRulesFile));
  const Rule* hidraw = RuleFor(rules, "SUBSYSTEM", "hidraw");
  ASSERT_NE(hidraw, nullptr);
  // hidraw nodes carry the ids on their USB parent, hence ATTRS.
  const RuleKey* vendor = Find(*hidraw, "ATTRS{idVendor}", "==");
  const RuleKey* product = Find(*hidraw, "ATTRS{idProduct}", "==");
  EXPECT_TRUE(Matches(vendor, SysfsId(HID_SDPLoader::kVendorId)));
  EXPECT_TRUE(Matches(product, SysfsId(HID_SDPLoader::kProductId)));
  // The next product id must fail, so the pattern is no wildcard.
  EXPECT_FALSE(Matches(product, SysfsId(HID_SDPLoader::kProductId + 1)));

  // The node name the driver looks for is the one it finds in the directory.
  TempDir dev;
  // With this set, cvusb_is_kernel_driver_installed finds the files written to the temporary
  // directory.
  ScopedEnv dir("CORVALITH_DEV_DIR", dev.path());
  const RuleKey* kernel = nullptr;
  // Takes the first KERNEL== key of any rule.
  for (const Rule& rule : rules)
    if (!kernel) kernel = Find(rule, "KERNEL", "==");
  // The second serial has leading zeros, so the %08X padding must agree with the rule too, as in
  // corvalith.0000ABCD.
  for (uint32_t serial : {0x40F5849Au, 0x0000ABCDu}) {
    char name[32];
    std::snprintf(name, sizeof name, "corvalith.%08X", serial);
    dev.write(name, "");
    ASSERT_TRUE(cvusb_is_kernel_driver_installed(serial)) << name;
    EXPECT_TRUE(Matches(kernel, name)) << name;
  }
}

bool HaveProgram(const char* path) {
  return access(path, X_OK) == 0;
}

// Every .1 file is checked, and the eight named pages must be among them. With groff, -ww turns on
// all warnings and -z discards the output, so any text on stderr is a warning.
TEST(ManualPages, EveryPageRendersWithoutWarnings) {
  if (!HaveProgram("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed (package groff-base)";
  std::vector<std::string> pages;
  for (const std::string& name : ListNames(kManDir))
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0) pages.push_back(name);
  for (const char* wanted :
       {"Updater.1", "corvalith-ctl.1", "corvalith-share.1", "birdtool.1", "corvalith-sim.1",
        "corvalith-lpc-rom.1", "corvalith-sdp-rom.1", "corvalith-update-server.1"}) {
    EXPECT_NE(std::find(pages.begin(), pages.end(), wanted), pages.end()) << wanted << " missing";
  }
  for (const std::string& page : pages) {
    ProcessResult r = RunProcess("/usr/bin/groff", {"-ww", "-man", "-Tutf8", "-z", kManDir + "/" + page});
    EXPECT_EQ(r.exitCode, 0) << page;
    EXPECT_EQ(r.err, "") << page;
  }
}

TEST(ManualPages, UpdaterPageNamesEveryOptionOfTheUsageText) {
  std::string page = ReadText(kManDir + "/Updater.1");
  // roff writes a typed dash as \-.
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  // Only options that this usage text shows are required in the page.
  std::string usage = UsageText(true, true);
  size_t count = 0;
  const OptionDef* table = UpdaterOptionTable(&count);
  ASSERT_GT(count, 0u);
  for (size_t i = 0; i < count; ++i) {
    std::string name = table[i].name;
    // Table entries absent from the usage text are skipped.
    if (usage.find(name) == std::string::npos) continue;
    EXPECT_NE(page.find(name), std::string::npos) << name << " is in the usage text but not in Updater(1)";
  }
}

// Completions bash offers for a command line; the last word is the one being
// completed.
std::vector<std::string> Complete(const std::vector<std::string>& words, const std::string& home) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  std::string script = "source '" + kCompletion + "'\nCOMP_WORDS=(" + array +
                       ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                       "\n_corvalith_updater\nprintf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
  ProcessOptions options;
  options.env["HOME"] = home;
  ProcessResult r = RunProcess("/bin/bash", {"--norc", "-c", script}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) lines.push_back(r.out.substr(start, end - start));
  return lines;
}

TEST(BashCompletion, OffersOptionsTransportsStoredSerialsAndPorts) {
  TempDir home;
  // Two serial-named directories and "notes" under the default place, and one serial under alt,
  // which only -i home/alt should reach.
  for (const char* dir : {".tessaron/updater/40F5849A", ".tessaron/updater/2181F0EE",
                          ".tessaron/updater/notes", "alt/updater/D272031D"})
    std::filesystem::create_directories(home / dir);
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  // "notes" is never offered, and "-r" and "-b" offer nothing.
  const Case cases[] = {
      {{"Updater", "-OV"}, {"-OVERRIDE"}},
      {{"Updater", "-D", "-t", ""}, {"RECOVER", "TCP", "USB"}},
      {{"Updater", "-t", "T"}, {"TCP"}},
      {{"Updater", "-U", "-d", ""}, {"2181F0EE", "40F5849A"}},
      {{"Updater", "-d", "4"}, {"40F5849A"}},
      {{"Updater", "-d", "=", ""}, {"2181F0EE", "40F5849A"}},
      {{"Updater", "-i", home / "alt", "-L", "-d", ""}, {"D272031D"}},
      {{"Updater", "-r", "Z"}, {}},
      {{"Updater", "-N", "-s", "US"}, {"USB"}},
      {{"Updater", "-b", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    EXPECT_EQ(Complete(c.words, home.path()), c.expected) << line;
  }
  // Every command of the option table is offered after a lone dash.
  std::vector<std::string> all = Complete({"Updater", "-"}, home.path());
  for (const char* command : {"-B", "-L", "-D", "-G", "-U", "-N", "-J", "-C", "-I"})
    EXPECT_NE(std::find(all.begin(), all.end(), command), all.end()) << command;
}

// The library as a user sees it: installed to a fresh prefix, a small program
// outside the source tree built against it through find_package and through
// pkg-config, and run.
TEST(InstalledLibrary, ProgramBuildsAgainstTheCMakePackageAndPkgConfig) {
  // Skipped in sanitizer builds: there the library needs the sanitizer runtime in every program
  // that uses it.
  if (CV_SANITIZED) GTEST_SKIP() << "a sanitizer build's library needs the sanitizer runtime in its users";
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  ProcessOptions slow;
  slow.timeoutMs = 90000;
  slow.mergeStderr = true;
  // Only the Development component goes to a fresh prefix, so the consumer sees what a packaged
  // install would have.
  ProcessResult r = RunProcess(
      CV_CMAKE_COMMAND, {"--install", CV_BINARY_DIR, "--prefix", prefix, "--component", "Development"}, slow);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // The public headers must be installed, and the internal ones must not be.
  for (const char* header :
       {"common/aDiscovery.h", "common/aErr.h", "unix/aOS.h", "cpp/Link.h", "cpp/Module.h"})
    EXPECT_TRUE(access((prefix + "/include/corvalith/" + header).c_str(), R_OK) == 0) << header;
  for (const char* internal : {"common/aLinkPrivate.h", "cpp/LinkImpl.h", "unix/aOSDetail.h"})
    EXPECT_FALSE(access((prefix + "/include/corvalith/" + internal).c_str(), F_OK) == 0) << internal;
  // The installed cmake and pkg-config files must not point back into the build or source tree, or
  // the prefix would not work on its own.
  for (const char* dir : {"cmake", "pkgconfig"}) {
    for (const auto& [path, text] : SnapshotTree(prefix + "/" + CV_INSTALL_LIBDIR + "/" + dir)) {
      EXPECT_EQ(text.find(CV_BINARY_DIR), std::string::npos) << path << " names the build tree";
      EXPECT_EQ(text.find(std::string(CV_SOURCE_DIR) + "/"), std::string::npos)
          << path << " names the source tree";
    }
  }

  const std::string consumer = std::string(CV_SOURCE_DIR) + "/tests/support/consumer";
  const std::string build = tmp / "build";
  // The consumer project finds the library through find_package, pointed at the prefix only.
  r = RunProcess(CV_CMAKE_COMMAND, {"-S", consumer, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix}, slow);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  r = RunProcess(CV_CMAKE_COMMAND, {"--build", build}, slow);
  ASSERT_EQ(r.exitCode, 0) << r.out;

  std::string pcPath = prefix + "/" + CV_INSTALL_LIBDIR + "/pkgconfig";
  std::string compile = "c++ -std=c++17 -o '" + build + "/list_modules_pc' '" + consumer +
                        "/list_modules.cpp' $(pkg-config --cflags --libs corvalith)";
  ProcessOptions pc = slow;
  // The second program is built with plain c++ and flags from the installed .pc file.
  pc.env["PKG_CONFIG_PATH"] = pcPath;
  r = RunProcess("/bin/sh", {"-c", compile}, pc);
  ASSERT_EQ(r.exitCode, 0) << r.out;

  // Without a USB bus (or access to it) the list is empty, not an error.
  for (const char* program : {"list_modules", "list_modules_pc"}) {
    r = RunProcess(build + "/" + program, {});
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.err;
    // Zero or more lines of eight upper-case hex digits, then the count line, and nothing else.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^([0-9A-F]{8}\n)*\d+ module\(s\)\n$)"))) << r.out;
  }
}

}  // namespace
