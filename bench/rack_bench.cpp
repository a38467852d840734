// Wall time of corvalith-rack update on the eight-module rack of
// support/RackFixture (five modules behind), with --jobs 1 and with --jobs 8
// in the same run, each on a fresh rack. Prints both, their ratio, and the
// --jobs 8 time against one module's update (the slowest job of the --jobs 1
// run); the aim is at most 1.5 times one module's update. Discovery over
// TCP/IP multicasts: run it inside scripts/netns-run.
//   scripts/netns-run build/bench/bench/rack_bench
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/Environment.h"
#include "support/RackFixture.h"
#include "support/TempFiles.h"

namespace {

constexpr double kAim = 1.5;

struct Run {
  bool ok = false;
  double seconds = 0;     // the whole rack update, discovery included
  double slowestJob = 0;  // the longest single module's update
  std::string jobs;       // each module's seconds, for seeing where time goes
  std::string why;
};

Run sUpdate(unsigned jobs) {
  Run run;
  TempDir dir;
  RackFixture rack(dir.path());
  run.why = rack.start();
  if (!run.why.empty()) return run;
  const ProcessResult r = rack.run({rack.rack("update", {"--jobs", std::to_string(jobs), "--json"})}).at(0);
  std::string line, last;
  std::stringstream out(r.out);
  while (std::getline(out, line)) last = line;
  const nlohmann::json summary = nlohmann::json::parse(last, nullptr, false);
  if (r.exitCode != 0 || !summary.is_object() || summary.value("updated", 0) != 5) {
    run.why = "the update failed: " + r.out + r.err;
    return run;
  }
  run.seconds = summary.value("seconds", 0.0);
  for (const nlohmann::json& m : summary["modules"]) {
    run.slowestJob = std::max(run.slowestJob, m.value("seconds", 0.0));
    char line[96];
    std::snprintf(line, sizeof line, " %s %.2f", m.value("serial", "?").c_str(), m.value("seconds", 0.0));
    run.jobs += line;
  }
  run.ok = true;
  return run;
}

}  // namespace

int main() {
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "rack_bench %s\n", kNeedsPrivateNetwork);
    return 1;
  }
  const Run one = sUpdate(1);
  const Run eight = sUpdate(8);
  for (const Run* r : {&one, &eight}) {
    if (!r->ok) {
      std::fprintf(stderr, "rack_bench: %s\n", r->why.c_str());
      return 1;
    }
  }
  std::printf("rack update of 5 of 8 modules: --jobs 1 %.2f s, --jobs 8 %.2f s, ratio %.2f\n", one.seconds,
              eight.seconds, one.seconds / eight.seconds);
  std::printf("jobs (s), --jobs 1:%s\n          --jobs 8:%s\n", one.jobs.c_str(), eight.jobs.c_str());
  std::printf("one module's update %.2f s; --jobs 8 takes %.2f times that (aim: at most %.1f)\n",
              one.slowestJob, eight.seconds / one.slowestJob, kAim);
  return 0;
}
