// Wall time of a whole `Updater -U` (a loader block, then one firmware block
// of 48 KiB or 1 MiB) over TCP against corvalith-sim and over emulated USB
// against corvalith-usb-sim, next to what the module and the wire allow:
//   wall_s       the Updater's run, from its start to its exit
//   transfer_s   the transfers alone: first loader block to LOAD, first
//                firmware block to its last write (from the Updater's own
//                lines, timed as they arrive)
//   absence_s    the simulator's own absence: reboot-ms for each restart
//                (REBOOT; over USB LOAD as well)
//   aim_s        transfer_s + absence_s + 0.15 s; over_aim_s = wall_s - aim_s
// The TCP cases find the module by TCP/IP discovery, which multicasts: run
// the program inside scripts/netns-run, without which they skip. The USB
// cases need umockdev (they skip when corvalith-usb-sim cannot run):
//   scripts/netns-run build/bench/bench/update_wall_bench
// Inside the emulation this program times the Updater itself (--time-updater),
// so the emulation's set-up and teardown are not counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Environment.h"
#include "support/SimProcess.h"
#include "support/TempFiles.h"
#include "support/TestBird.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kUpdater = CV_BINARY_DIR "/Updater";
const std::string kUsbSim = CV_BINARY_DIR "/sim/corvalith-usb-sim";
constexpr const char* kSerial = "40F5849A";
constexpr uint32_t kSerialNumber = 0x40F5849A;
// How long the simulated module stays away on each restart, ms.
constexpr int kRebootMs = 300;
// Restarts per update: over USB the module leaves on LOAD (into its loader)
// and on REBOOT; corvalith-sim on TCP keeps its link on LOAD.
constexpr int kUsbRestarts = 2;
constexpr int kTcpRestarts = 1;
constexpr double kAimSlackS = 0.15;
// Bound of one Updater run, ms.
constexpr int kRunBoundMs = 120000;
constexpr const char* kTimeUpdater = "--time-updater";
// Lines of the timing child: "T <ms since start> <Updater line>", "WALL <ms>".
constexpr const char* kLinePrefix = "T ";
constexpr const char* kWallPrefix = "WALL ";

std::string gSelf;

struct Timed {
  bool ok = false;
  double wallS = 0;
  std::vector<std::pair<double, std::string>> lines;  // seconds since start
  std::string why;
};

// Runs the Updater with args, timing each line of its (merged) output.
Timed sTimeUpdater(const std::vector<std::string>& args) {
  Timed t;
  ChildProcess updater;
  SpawnOptions o;
  o.stderrTo = SpawnOptions::Stderr::Merge;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(kRunBoundMs);
  if (!updater.spawn(kUpdater, args, o)) {
    t.why = "cannot run " + kUpdater;
    return t;
  }
  std::string line;
  while (updater.readLine(&line, deadline)) {
    t.lines.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), line);
  }
  int status = -1;
  if (!updater.wait(deadline, &status)) {
    (void)updater.kill();
    t.why = "the Updater overstayed its bound";
    return t;
  }
  t.wallS = std::chrono::duration<double>(Clock::now() - start).count();
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!t.ok) t.why = "the Updater failed";
  return t;
}

// The child's side inside the emulation: prints the timed lines.
int sTimeUpdaterMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  const Timed t = sTimeUpdater(args);
  for (const auto& l : t.lines) std::printf("%s%.6f %s\n", kLinePrefix, l.first, l.second.c_str());
  std::printf("%s%.6f\n", kWallPrefix, t.wallS);
  return t.ok ? 0 : 1;
}

bool sStartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// Seconds spent moving bytes: loader block(s) to LOAD, and the firmware
// block(s) to the end of their transfer; negative when a mark is missing.
double sTransferS(const Timed& t) {
  double loaderStart = -1, loadSent = -1, firmwareStart = -1, firmwareEnd = -1;
  for (const auto& l : t.lines) {
    const std::string& s = l.second;
    if (loaderStart < 0 && s.find("Transferring loader to device") != std::string::npos)
      loaderStart = l.first;
    if (loadSent < 0 && s.find("Starting Load on Device") != std::string::npos) loadSent = l.first;
    if (firmwareStart < 0 && s.find("Transferring firmware block 1 of") != std::string::npos)
      firmwareStart = l.first;
    if (firmwareStart >= 0 && s.find("Transferred ") != std::string::npos) firmwareEnd = l.first;
  }
  if (loaderStart < 0 || loadSent < 0 || firmwareStart < 0 || firmwareEnd < 0) return -1;
  return (loadSent - loaderStart) + (firmwareEnd - firmwareStart);
}

TestBird sBird(size_t firmwareBytes) {
  TestBird bird;
  bird.build = 1250;
  bird.version = "2.16.0";
  bird.serial = kSerialNumber;
  bird.model = "HubLink 4";
  bird.loader.push_back({0x20000400, TestPayload(300, 7), 0});
  bird.firmware.push_back({0x1000, TestPayload(firmwareBytes, 8), 0});
  return bird;
}

std::string sModuleKeys(const TempDir& dir) {
  return std::string("serial=") + kSerial + ",model=4,reboot-ms=" + std::to_string(kRebootMs) +
         ",reboot-bird=" + (dir / "next.bird");
}

std::vector<std::string> sUpdaterArgs(const TempDir& dir) {
  // CV_BENCH_LOGMASK widens the Updater's debug log (-X) for the timeline.
  const char* mask = std::getenv("CV_BENCH_LOGMASK");
  return {"-U",
          "-d",
          kSerial,
          "-f",
          dir / "next.bird",
          "-X",
          mask != nullptr ? mask : "0x400",
          "-i",
          dir / "store",
          "-u",
          "http://127.0.0.1:9/cgi/u"};
}

Timed sOverTcp(const TempDir& dir) {
  SimProcess sim;
  Timed t;
  if (!sim.start({"--discovery", "all", "--lifetime", "600", "--module", sModuleKeys(dir) + ",tcp=0"})) {
    t.why = "corvalith-sim did not start";
    return t;
  }
  t = sTimeUpdater(sUpdaterArgs(dir));
  (void)sim.stop();
  return t;
}

Timed sOverUsb(const TempDir& dir) {
  Timed t;
  std::vector<std::string> args = {"--lifetime", "600", "--module",  sModuleKeys(dir),
                                   "--",         gSelf, kTimeUpdater};
  for (const std::string& a : sUpdaterArgs(dir)) args.push_back(a);
  ChildProcess emulation;
  SpawnOptions o;
  o.stderrTo = SpawnOptions::Stderr::Merge;
  o.env["HOME"] = dir.path();
  if (!emulation.spawn(kUsbSim, args, o)) {
    t.why = "cannot run " + kUsbSim;
    return t;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRunBoundMs + 30000);
  std::string line, rest;
  bool walled = false;
  while (emulation.readLine(&line, deadline)) {
    if (sStartsWith(line, kLinePrefix)) {
      std::istringstream in(line.substr(std::strlen(kLinePrefix)));
      double at = 0;
      in >> at;
      std::string text;
      std::getline(in, text);
      t.lines.emplace_back(at, text);
    } else if (sStartsWith(line, kWallPrefix)) {
      t.wallS = std::stod(line.substr(std::strlen(kWallPrefix)));
      walled = true;
    } else {
      rest += line + "\n";
    }
  }
  int status = -1;
  if (!emulation.wait(deadline, &status)) (void)emulation.kill();
  t.ok = walled && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!t.ok) t.why = "the update under corvalith-usb-sim failed: " + rest.substr(0, 400);
  return t;
}

// range(0): firmware bytes; range(1): 0 TCP, 1 USB.
void BM_UpdateWall(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const bool usb = state.range(1) != 0;
  if (!usb && !InPrivateNetwork()) {
    state.SkipWithError(kNeedsPrivateNetwork);
    return;
  }
  if (usb && ::access(kUsbSim.c_str(), X_OK) != 0) {
    state.SkipWithError("corvalith-usb-sim was not built (no umockdev)");
    return;
  }
  TempDir dir;
  sBird(bytes).write(dir / "next.bird");
  Timed t;
  for (auto _ : state) {
    std::filesystem::remove_all(dir / "store");
    t = usb ? sOverUsb(dir) : sOverTcp(dir);
    state.SetIterationTime(t.wallS);
  }
  // CV_BENCH_TIMELINE=1: every Updater line with its time, for finding waits.
  if (std::getenv("CV_BENCH_TIMELINE") != nullptr) {
    for (const auto& l : t.lines) std::fprintf(stderr, "%8.3f %s\n", l.first, l.second.c_str());
  }
  if (!t.ok) {
    state.SkipWithError(t.why.c_str());
    return;
  }
  const double transfer = sTransferS(t);
  const double absence = (usb ? kUsbRestarts : kTcpRestarts) * kRebootMs / 1000.0;
  const double aim = transfer + absence + kAimSlackS;
  state.counters["wall_s"] = t.wallS;
  state.counters["transfer_s"] = transfer;
  state.counters["absence_s"] = absence;
  state.counters["aim_s"] = aim;
  state.counters["over_aim_s"] = t.wallS - aim;
  state.SetLabel(std::string(usb ? "USB " : "TCP ") + (bytes >= 1024 * 1024 ? "1 MiB" : "48 KiB"));
}

BENCHMARK(BM_UpdateWall)
    ->ArgsProduct({{48 * 1024, 1024 * 1024}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

std::string sSelfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kTimeUpdater) == 0) return sTimeUpdaterMain(argc, argv);
  gSelf = sSelfPath();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
