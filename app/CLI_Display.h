// The console implementation of the reporting channel: messages on standard
// output and standard error, a progress bar and a spinner drawn in place on a
// terminal and left out when standard output is redirected. A long phase
// (update_transfer, update_wait) is redrawn by a ticker thread while it runs,
// so the terminal never stands still for long; every write goes out under
// one lock so the ticker and the caller never cut into each other's lines.
#ifndef CORVALITH_APP_CLI_DISPLAY_H
#define CORVALITH_APP_CLI_DISPLAY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "updater/UpdaterDisplayInterface.h"

class CLI_Display final : public UpdaterDisplayInterface {
 public:
  // Receives one complete piece of output per call.
  using Sink = std::function<void(const std::string& text)>;

  // Writes to standard output and standard error, both switched to
  // unbuffered; bars are drawn only while standard output is a terminal.
  CLI_Display();
  // For tests: output goes to the sinks and the terminal test is fixed.
  CLI_Display(Sink out, Sink err, bool outIsTerminal);
  ~CLI_Display();
  CLI_Display(const CLI_Display&) = delete;
  CLI_Display& operator=(const CLI_Display&) = delete;

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool running, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void update_transfer(const char* phase, uint64_t done, uint64_t total) override;
  void update_wait(const char* what) override;

  // Redraws of a phase: callers' reports at most every kMinRedrawMs, the
  // ticker at the latest kIdleRedrawMs after the last one.
  static constexpr int kMinRedrawMs = 100;
  static constexpr int kIdleRedrawMs = 250;

  // What follows the bar's percentage: "448 KiB / 1.0 MiB  96 KiB/s  0:06
  // left". total 0: the bytes alone; a rate below 0: no rate and no time left.
  static std::string TransferStats(uint64_t done, uint64_t total, double bytesPerSecond);
  // "0:06", "12:34", "1:02:03" (capped at 99:59:59).
  static std::string Duration(uint64_t seconds);

  // Frame counter shared by every display, so the spinner keeps turning
  // across calls.
  static uint8_t spinnerIndex;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Kind { None, Transfer, Wait };

  bool outIsTerminal() const;
  void clearLine();
  // The rest take mutex_ held.
  void beginPhase(Kind kind, const char* label);
  void drawPhase(Clock::time_point now);
  void hidePhase();
  // Stops the phase and returns its ticker for the caller to join unlocked.
  std::thread endPhase();
  void tick(uint64_t generation);

  Sink out_;
  Sink err_;
  int terminal_;    // -1: ask the system at each call
  size_t columns_;  // terminal width; 0 when not known

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  Kind kind_ = Kind::None;
  uint64_t generation_ = 0;  // a new one for each phase; its ticker ends with it
  bool hasLabel_ = false;
  std::string label_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  bool drawn_ = false;     // the phase's line is on the screen
  size_t lastLength_ = 0;  // visible characters of that line
  // Recent (time, bytes done) pairs for the rate.
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

#endif
