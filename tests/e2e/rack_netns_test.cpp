// corvalith-rack against a rack of eight simulated modules (support/
// RackFixture: emulated USB, TCP/IP and two behind a routing module): status
// and update in text and JSON, a failing module, and the Ansible playbook.
// Discovery over TCP/IP multicasts, so all of it runs in a private network
// namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Environment.h"
#include "support/RackFixture.h"
#include "support/TempFiles.h"

namespace {

using nlohmann::json;

bool sHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<json> sLines(const std::string& out) {
  std::vector<json> docs;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) docs.push_back(json::parse(line, nullptr, false));
  return docs;
}

class RackNetnsTest : public ::testing::Test {
 protected:
  TempDir dir;

  void SetUp() override {
    if (!InPrivateNetwork()) GTEST_SKIP() << kNeedsPrivateNetwork;
  }

  // The five behind got the server's current build, byte for byte, and a
  // history; the three current ones were never updated (no history).
  void ExpectFlashed(RackFixture& rack, const std::set<std::string>& failed = {}) {
    EXPECT_EQ(rack.stopSim(), 0);
    for (const RackUnit& u : rack.units()) {
      SCOPED_TRACE(u.serial);
      const bool written = u.behind && !failed.count(u.serial);
      if (written) {
        EXPECT_EQ(ReadBytes(rack.flashPath(u.serial)), FlashImage(u.current.firmware));
      }
      EXPECT_EQ(::access((rack.store() + "/updater/" + u.serial + "/.history").c_str(), F_OK) == 0, u.behind);
    }
  }
};

TEST_F(RackNetnsTest, UpdateBringsExactlyTheFiveBehindUpToDateAndASecondRunChangesNothing) {
  RackFixture rack(dir.path());
  const std::string missing = rack.start();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::vector<ProcessResult> r =
      rack.run({rack.rack("status", {"--json"}), rack.rack("update", {"--jobs", "8", "--json"}),
                rack.rack("update"), rack.rack("status", {"--json"}), rack.rack("status")});
  ASSERT_EQ(r.size(), 5u);

  // Every line of every JSON run is one object with the schema; the last is
  // the run's document or summary.
  struct JsonRun {
    size_t run;
    const char* states;  // "U" update available, "C" up to date, per unit; "" for an update
    int updated;         // update: modules updated
  };
  for (const JsonRun& c : {JsonRun{0, "UUCUCCUU", -1}, JsonRun{1, "", 5}, JsonRun{3, "CCCCCCCC", -1}}) {
    SCOPED_TRACE("run " + std::to_string(c.run) + "\n" + r[c.run].out + r[c.run].err);
    EXPECT_EQ(r[c.run].exitCode, 0);
    const std::vector<json> docs = sLines(r[c.run].out);
    ASSERT_FALSE(docs.empty());
    for (const json& d : docs) {
      ASSERT_TRUE(d.is_object());
      EXPECT_EQ(d.value("schema", 0), 1);
    }
    const json& last = docs.back();
    ASSERT_TRUE(last["modules"].is_array());
    if (c.updated < 0) {
      ASSERT_EQ(last["modules"].size(), 8u);
      for (const json& m : last["modules"]) {
        size_t at = 0;
        while (at < 8 && rack.units()[at].serial != m.value("serial", "")) ++at;
        ASSERT_LT(at, 8u) << m;
        EXPECT_EQ(m.value("state", ""), c.states[at] == 'U' ? "update available" : "up to date") << m;
        EXPECT_EQ(m.value("current", 0u), rack.units()[at].current.build) << m;
      }
      continue;
    }
    EXPECT_EQ(last.value("event", ""), "summary");
    EXPECT_EQ(last.value("updated", 0), c.updated);
    // Each child's events carry its serial number; only the five ran.
    std::set<std::string> tagged;
    for (size_t i = 0; i + 1 < docs.size(); ++i) tagged.insert(docs[i].value("serial", "?"));
    std::set<std::string> behind;
    for (const RackUnit& u : rack.units())
      if (u.behind) behind.insert(u.serial);
    EXPECT_EQ(tagged, behind);
    for (const json& m : last["modules"]) {
      EXPECT_EQ(m.value("result", ""), "updated") << m;
      EXPECT_EQ(m["to"].value("build", 0), 1250) << m;
    }
  }
  EXPECT_EQ(r[2].exitCode, 0) << r[2].err;
  EXPECT_EQ(r[2].out, "all 8 modules are up to date\n");
  EXPECT_TRUE(sHas(r[4].out, "40F58C01  AnaIO 8    router D272031D  2.12.50 (1250)  1250     up to date"))
      << r[4].out;
  ExpectFlashed(rack);
}

TEST_F(RackNetnsTest, AFailingModuleFailsTheRunWhileTheOtherFourAreUpdated) {
  RackFixture rack(dir.path(), {{"40F58B01", "flash-check-fails=1"}});
  const std::string missing = rack.start();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const ProcessResult r = rack.run({rack.rack("update", {"--jobs", "8"})}).at(0);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Serial    Model    From           To              Result   Cause", 0), 0u) << r.out;
  std::stringstream table(r.out);
  std::string line;
  size_t updated = 0;
  while (std::getline(table, line)) {
    if (line.rfind("40F58B01", 0) == 0) {
      EXPECT_TRUE(sHas(line, "  failed  ")) << line;
    }
    updated += sHas(line, "  updated  ");
  }
  EXPECT_EQ(updated, 4u) << r.out;
  ExpectFlashed(rack, {"40F58B01"});
}

// Ctrl-C once the first update runs: no more are started, the running one
// finishes, and the summary says which were not started.
TEST_F(RackNetnsTest, InterruptFinishesTheRunningUpdateAndStartsNoMore) {
  RackFixture rack(dir.path());
  const std::string missing = rack.start();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string command;
  for (const std::string& w : rack.rack("update", {"--jobs", "1", "--json"})) command += "'" + w + "' ";
  const std::string out = dir / "interrupted.out";
  // The wait for the first event is bounded: 300 looks, 0.1 s apart.
  const ProcessResult r =
      rack.run({{"/bin/sh", "-c",
                 command + ">" + out + " & pid=$!; for i in $(seq 300); do grep -q phase " + out +
                     " && break; sleep 0.1; done; kill -INT $pid; wait $pid; echo exit $?"}})
          .at(0);
  EXPECT_EQ(r.out, "exit 1\n") << r.err;
  const std::vector<json> docs = sLines(ReadText(out));
  ASSERT_FALSE(docs.empty());
  const json& summary = docs.back();
  std::map<std::string, int> results;
  for (const json& m : summary["modules"]) ++results[m.value("result", "")];
  EXPECT_GE(results["updated"], 1) << summary;
  EXPECT_GE(results["not started"], 1) << summary;
  EXPECT_EQ(results["updated"] + results["not started"], 5) << summary;
}

TEST_F(RackNetnsTest, AnsiblePlaybookReportsChangedThenOk) {
  const std::string playbook = CV_SOURCE_DIR "/examples/ansible/rack-update.yml";
  if (::access("/usr/bin/ansible-playbook", X_OK) != 0)
    GTEST_SKIP() << "ansible-playbook is not installed (Debian package ansible-core)";
  RackFixture rack(dir.path());
  const std::string missing = rack.start();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::vector<std::string> rackArgs = rack.rack("update");
  const json vars{{"corvalith_rack", rackArgs[0]},
                  {"corvalith_rack_args", std::vector<std::string>(rackArgs.begin() + 2, rackArgs.end())}};
  const std::vector<std::string> play = {"/usr/bin/env",
                                         "ANSIBLE_LOCAL_TEMP=" + dir / "ansible",
                                         "ANSIBLE_REMOTE_TEMP=" + dir / "ansible",
                                         "ANSIBLE_NOCOLOR=1",
                                         "ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3",
                                         "/usr/bin/ansible-playbook",
                                         "-i",
                                         "localhost,",
                                         "-c",
                                         "local",
                                         "-e",
                                         vars.dump(),
                                         playbook};
  const std::vector<ProcessResult> r = rack.run({play, play});
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(r[i].out + r[i].err);
    EXPECT_EQ(r[i].exitCode, 0);
    EXPECT_TRUE(sHas(r[i].out, i == 0 ? "changed=1" : "changed=0"));
    EXPECT_TRUE(sHas(r[i].out, "failed=0"));
    EXPECT_TRUE(sHas(r[i].out, i == 0 ? "\"updated\": 5" : "\"updated\": 0"));
  }
  ExpectFlashed(rack);
}

}  // namespace
