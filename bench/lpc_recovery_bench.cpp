// LPC recovery through corvalith-lpc-rom at 115200 bit/s, next to
// lpc21isp -bin -verify on the same simulated ROM in the same run. The ROM
// paces both directions at the line rate and takes an LPC17xx's erase and
// program times, so these figures predict a real line.
//   BM_Lpc21ispVerify/KiB   lpc21isp -bin -verify IMAGE PTY 115200 14746 (the bound)
//   BM_Recovery/KiB         identification (sync, N) as the fingerprint step
//                           does it, then RecoverLpcFirmware: erase, program,
//                           verify, restart
// Counters on BM_Recovery: bound_ms (lpc21isp's time for the same size in
// this run) and of_bound (recovery time / bound; the aim is at most 1.0).
// Sizes 64 and 256 KiB; --quick runs 8 and 32 KiB instead. Each iteration
// gets a fresh ROM, started and checked outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "loaders/NXPSerialClass.h"
#include "support/LpcRomProcess.h"
#include "support/RecordingDisplay.h"
#include "support/RunProcess.h"
#include "support/TempFiles.h"
#include "support/TestBird.h"
#include "updater/BirdFile.h"
#include "updater/RecoverLpc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 115200;
constexpr int kIspToolTimeoutMs = 600000;
const char kIspTool[] = "/usr/bin/lpc21isp";
const char kCrystalKHz[] = "14746";

// lpc21isp's time per image size in KiB, measured earlier in this run.
std::map<uint32_t, double> gBoundMs;

double sMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void sIspTool(benchmark::State& state, uint32_t kib) {
  if (access(kIspTool, X_OK) != 0) return state.SkipWithError("lpc21isp is not installed");
  const std::vector<uint8_t> image = LpcVectorImage(kib * 1024, kib * 1024);
  TempDir dir;
  const std::string file = dir / "image.bin";
  WriteBytes(file, image);
  ProcessOptions options;
  options.timeoutMs = kIspToolTimeoutMs;
  double totalMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LpcRomProcess rom;
    if (!rom.start({}, dir / "state.json")) return state.SkipWithError("corvalith-lpc-rom did not start");
    const std::vector<std::string> args{"-bin",     "-verify", file, rom.pty(), std::to_string(kRate),
                                        kCrystalKHz};
    state.ResumeTiming();
    const Clock::time_point started = Clock::now();
    const ProcessResult run = RunProcess(kIspTool, args, options);
    totalMs += sMs(started);
    state.PauseTiming();
    (void)rom.stop();
    if (run.exitCode != 0) return state.SkipWithError(("lpc21isp failed: " + run.out).c_str());
    if (!rom.flashHolds(image)) return state.SkipWithError("lpc21isp: flash differs from the image");
    state.ResumeTiming();
  }
  gBoundMs[kib] = totalMs / static_cast<double>(state.iterations());
}

void sRecovery(benchmark::State& state, uint32_t kib) {
  const std::vector<uint8_t> image = LpcVectorImage(kib * 1024, kib * 1024);
  TempDir dir;
  TestBird bird;
  bird.serial = 0x00ABCDEF;
  bird.model = "HubLink 4";
  bird.firmware = {{0, image}, {0, {0xFF, 0xFF, 0xFF, 0xFF}}};
  bird.write(dir / "image.bird");
  const BirdFile file((dir / "image.bird").c_str());
  double totalMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LpcRomProcess rom;
    if (!rom.start({}, dir / "state.json")) return state.SkipWithError("corvalith-lpc-rom did not start");
    RecordingDisplay display;
    state.ResumeTiming();
    const Clock::time_point started = Clock::now();
    aErr err = aErrNone;
    {
      NXPSerialClass chip;
      err = chip.Connect(rom.pty().c_str(), kRate);
      if (err == aErrNone) err = chip.Sync();
      if (err == aErrNone) err = chip.GetDeviceID();
    }
    const bool recovered = err == aErrNone && RecoverLpcFirmware(display, file, rom.pty(), kRate);
    totalMs += sMs(started);
    state.PauseTiming();
    (void)rom.stop();
    if (err != aErrNone) return state.SkipWithError(aError_GetErrorText(err));
    if (!recovered)
      return state.SkipWithError(
          ("recovery failed: " + (display.errors.empty() ? "" : display.errors[0])).c_str());
    if (!rom.flashHolds(image)) return state.SkipWithError("recovery: flash differs from the image");
    state.ResumeTiming();
  }
  const double ms = totalMs / static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  const auto bound = gBoundMs.find(kib);
  if (bound != gBoundMs.end() && bound->second > 0) {
    state.counters["bound_ms"] = bound->second;
    state.counters["of_bound"] = ms / bound->second;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes{64, 256};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      sizes = {8, 32};
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (uint32_t kib : sizes) {
    const std::string size = "/" + std::to_string(kib) + "KiB";
    benchmark::RegisterBenchmark(("BM_Lpc21ispVerify" + size).c_str(),
                                 [kib](benchmark::State& s) { sIspTool(s, kib); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark(("BM_Recovery" + size).c_str(),
                                 [kib](benchmark::State& s) { sRecovery(s, kib); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
