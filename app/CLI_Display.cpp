/*
 * Draws the console form of the reporting channel. Bars and spinners are written straight to the
 * sinks, while a transfer or a wait becomes a phase whose line is redrawn on each report and also
 * by a ticker thread. beginPhase starts the ticker when the first phase opens, drawPhase builds
 * and writes the line, hidePhase wipes it so a message can print, and tick brings it back.
 * endPhase bumps the generation so the ticker leaves its loop. All phase state is shared with the
 * ticker under mutex_, and the ticker is joined only after the lock is released.
 */
#include "app/CLI_Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// Columns of the unlabelled bar between its brackets; a label takes its own length plus 4 columns
// from it.
constexpr int kBarWidth = 69;
// A label of 65 characters or more leaves no bar at all; such a label still
// gets a readable one. Shorter labels keep the width they leave, however small.
constexpr int kMinBarWidth = 10;
// Number of spaces clearLine writes between two carriage returns to wipe a bar or spinner line.
constexpr int kClearWidth = 88;
const char kBarRow[] = "=====================================================================";
// sBarText draws the filled part as a prefix of kBarRow, so the row must hold at least kBarWidth
// marks.
static_assert(sizeof(kBarRow) - 1 == kBarWidth, "the bar row holds one '=' per column");

const char* const kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
// 8 frames: the dots grow to five and shrink back.
constexpr uint8_t kSpinnerFrameCount = sizeof(kSpinnerFrames) / sizeof(kSpinnerFrames[0]);

// The rate is taken over the last few seconds, so it follows a transfer that
// speeds up or stalls; over less than kMinRateSpan it would swing wildly.
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr auto kMinRateSpan = std::chrono::milliseconds(300);
// 359999 seconds, the largest value Duration shows, as 99:59:59.
constexpr uint64_t kMaxShownSeconds = 99 * 3600 + 59 * 60 + 59;

void sWrite(FILE* stream, const std::string& text) {
  fwrite(text.data(), 1, text.size(), stream);
}

std::string sPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes. The first vsnprintf only measures, and the second fills a buffer with one
// extra byte for the terminating NUL, which the resize then drops. The arguments are copied with
// va_copy because the first pass consumes them. A negative size from a formatting error gives an
// empty string.
std::string sPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
  vsnprintf(&text[0], text.size(), format, again);
  va_end(again);
  text.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return text;
}

// The bar line up to and including its percentage. narrower takes columns
// off the bar (never below kMinBarWidth) so a line can fit its terminal.
std::string sBarText(double fraction, const char* label, int narrower) {
  // Outside 0..1 the widths below would go negative and draw garbage.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  // A label of 5 characters leaves 69 - 5 - 4 = 60 columns; at fraction 0.5 that is 30 '=' marks,
  // a '>' and 29 spaces, followed by " 50%".
  int width = kBarWidth;
  if (label) {
    width = kBarWidth - static_cast<int>(strlen(label)) - 4;
    if (width < 1) width = kMinBarWidth;
  }
  // Width 60 with narrower 20 gives max(10, 40) = 40; a width already below kMinBarWidth, say 5
  // with narrower 3, stays max(5, 2) = 5.
  if (narrower > 0) width = std::max(std::min(width, kMinBarWidth), width - narrower);
  const int filled = static_cast<int>(width * fraction);
  const int percent = static_cast<int>(fraction * 100);
  if (label) {
    return sPrintf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBarRow, width - filled - 1, "", percent);
  }
  return sPrintf("\r[%.*s>%*s] (%3d%% ) ", filled, kBarRow, width - filled - 1, "", percent);
}

}  // namespace

// Starts at frame 0; update_spinner steps it after each drawn frame.
uint8_t CLI_Display::spinnerIndex = 0;

CLI_Display::CLI_Display()
    : out_([](const std::string& t) { sWrite(stdout, t); }),
      err_([](const std::string& t) { sWrite(stderr, t); }),
      terminal_(-1),
      columns_(0) {
  // Unbuffered, so a line ending in a carriage return shows at once instead of waiting for a
  // newline.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

// columns_ stays 0 here because beginPhase asks for the terminal size only when terminal_ is -1,
// so sink output is never fitted to a width.
CLI_Display::CLI_Display(Sink out, Sink err, bool outIsTerminal)
    : out_(std::move(out)), err_(std::move(err)), terminal_(outIsTerminal ? 1 : 0), columns_(0) {}

// endPhase runs under the lock, but the join waits outside it. The ticker needs mutex_ to see the
// phase end and return, so joining while holding the lock would never finish.
CLI_Display::~CLI_Display() {
  std::thread ticker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticker = endPhase();
  }
  if (ticker.joinable()) ticker.join();
}

bool CLI_Display::outIsTerminal() const {
  if (terminal_ >= 0) return terminal_ == 1;
  return isatty(fileno(stdout)) == 1;
}

void CLI_Display::clearLine() {
  char line[kClearWidth + 8];
  snprintf(line, sizeof(line), "\r%*s\r", kClearWidth, " ");
  out_(line);
}

// Only a hide request on a terminal does anything. An open phase is ended and its ticker joined
// outside the lock; otherwise the last bar or spinner line is wiped.
void CLI_Display::display_progress(bool show) {
  if (show || !outIsTerminal()) return;
  std::thread ticker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind_ != Kind::None) {
      ticker = endPhase();
    } else {
      clearLine();
    }
  }
  if (ticker.joinable()) ticker.join();
}

// Draws at once, with no phase, throttle or ticker; the line stays until something wipes or
// overwrites it.
void CLI_Display::update_progress(double fraction, const char* label) {
  if (!outIsTerminal()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  out_(sBarText(fraction, label, 0));
}

void CLI_Display::update_spinner(bool running, const char* label) {
  if (!outIsTerminal()) return;
  if (!running) {
    display_progress(false);
    return;
  }
  const char* frame = kSpinnerFrames[spinnerIndex % kSpinnerFrameCount];
  // The trailing spaces cover the dots of a longer earlier frame, and the final carriage return
  // puts the cursor back at the line start.
  std::string text = label ? std::string("\r (") + label + ") " + frame + "      \r"
                           : std::string("\r ") + frame + "      \r";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out_(text);
  }
  spinnerIndex = static_cast<uint8_t>((spinnerIndex + 1) % kSpinnerFrameCount);
}

void CLI_Display::info_message(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Wiping the phase line first keeps the message from starting mid-bar; the ticker then redraws
  // the phase under it.
  hidePhase();
  out_(std::string(text ? text : "") + "\n");
}

void CLI_Display::error_message(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The phase line lives on standard output, so it is wiped there even though the text goes to
  // err_.
  hidePhase();
  err_(std::string(text ? text : "") + "\n");
}

void CLI_Display::update_transfer(const char* phase, uint64_t done, uint64_t total) {
  if (!outIsTerminal()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  beginPhase(Kind::Transfer, phase);
  const Clock::time_point now = Clock::now();
  // A block sent again starts the count over; the rate starts with it.
  if (done < done_) samples_.clear();
  done_ = done;
  total_ = total;
  samples_.emplace_back(now, done);
  while (samples_.size() > 1 && samples_[1].first <= now - kRateWindow) samples_.pop_front();
  // Caller reports redraw at most every kMinRedrawMs; the ticker fills the quiet gaps.
  if (!drawn_ || now - lastDraw_ >= std::chrono::milliseconds(kMinRedrawMs)) drawPhase(now);
}

void CLI_Display::update_wait(const char* what) {
  if (!outIsTerminal()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  beginPhase(Kind::Wait, what);
  // Only the first report draws; after that the ticker redraws every kIdleRedrawMs so the elapsed
  // seconds keep counting.
  if (!drawn_) drawPhase(Clock::now());
}

// 3725 seconds give "1:02:05" and 125 give "2:05"; anything above kMaxShownSeconds shows as
// 99:59:59.
std::string CLI_Display::Duration(uint64_t seconds) {
  seconds = std::min(seconds, kMaxShownSeconds);
  const auto h = static_cast<unsigned>(seconds / 3600);
  const auto m = static_cast<unsigned>(seconds % 3600 / 60);
  const auto s = static_cast<unsigned>(seconds % 60);
  return h > 0 ? sPrintf("%u:%02u:%02u", h, m, s) : sPrintf("%u:%02u", m, s);
}

std::string CLI_Display::TransferStats(uint64_t done, uint64_t total, double bytesPerSecond) {
  std::string text = HumanSize(done);
  if (total > 0) text += " / " + HumanSize(total);
  // A negative or NaN rate, which drawPhase passes until kMinRateSpan has elapsed, ends the text
  // after the byte counts.
  if (!(bytesPerSecond >= 0.0)) return text;
  text += "  " + HumanSize(static_cast<uint64_t>(bytesPerSecond)) + "/s";
  if (total == 0) return text;
  if (done >= total) return text + "  " + Duration(0) + " left";
  // Nothing moving: no honest time left to give.
  if (bytesPerSecond <= 0.0) return text;
  // With 1,000,000 bytes left at 300,000 bytes per second, ceil(3.33) gives 4 and the text ends
  // "0:04 left". The cap is applied while the value is still a double, so a huge estimate cannot
  // overflow the conversion.
  const double left = std::ceil(static_cast<double>(total - done) / bytesPerSecond);
  const uint64_t seconds = left >= kMaxShownSeconds ? kMaxShownSeconds : static_cast<uint64_t>(left);
  return text + "  " + Duration(seconds) + " left";
}

// A report for the phase already running only updates the label; a change of kind restarts the
// clock, the rate samples and the counts.
void CLI_Display::beginPhase(Kind kind, const char* label) {
  const bool fresh = kind_ == Kind::None;
  if (kind_ != kind) {
    kind_ = kind;
    start_ = Clock::now();
    samples_.clear();
    done_ = 0;
    total_ = 0;
    if (terminal_ < 0) {
      // Asked per phase: the user may have resized the window meanwhile.
      struct winsize size {};
      columns_ = ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    // The ticker starts only when coming from no phase. Switching between Transfer and Wait keeps
    // the running ticker, which draws whatever kind_ now holds. The ticker gets the current
    // generation, so it stops once endPhase bumps it.
    if (fresh && !ticker_.joinable()) {
      try {
        ticker_ = std::thread(&CLI_Display::tick, this, generation_);
      } catch (const std::system_error&) {
        // No ticker: the phase is still drawn on every report.
      }
    }
  }
  hasLabel_ = label != nullptr;
  label_ = label ? label : "";
}

void CLI_Display::drawPhase(Clock::time_point now) {
  std::string line;
  if (kind_ == Kind::Transfer) {
    double rate = -1.0;
    // The rate is the bytes since the oldest sample divided by the time since it; under
    // kMinRateSpan the rate stays -1 and the stats show none.
    if (!samples_.empty() && now - samples_.front().first >= kMinRateSpan) {
      const double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
      rate = static_cast<double>(done_ - samples_.front().second) / seconds;
    }
    const std::string stats = TransferStats(done_, total_, rate);
    if (total_ > 0) {
      const double fraction = static_cast<double>(done_) / static_cast<double>(total_);
      const char* label = hasLabel_ ? label_.c_str() : nullptr;
      line = sBarText(fraction, label, 0);
      // A line that wraps cannot be drawn over in place: the bar gives way.
      const size_t visible = line.size() - 1 + stats.size();
      if (columns_ > 0 && visible >= columns_)
        line = sBarText(fraction, label, static_cast<int>(visible - columns_ + 1));
      line += stats;
    } else {
      line = "\r " + (hasLabel_ ? "(" + label_ + ") " : std::string()) + stats;
    }
  } else if (kind_ == Kind::Wait) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    // Shows, for example, "Rebooting... 12 s", counted from when the Wait phase began.
    line = "\r" + label_ + "... " + std::to_string(waited) + " s";
  } else {
    return;
  }
  // Truncation is the last resort, when even the narrowest bar or a line without a bar is too
  // wide.
  if (columns_ > 0 && line.size() > columns_) line.resize(columns_);
  // What is left of a longer line before is wiped.
  if (line.size() - 1 < lastLength_) line.append(lastLength_ - (line.size() - 1), ' ');
  // The remembered length counts the padding too, so it only shrinks when hidePhase resets it.
  lastLength_ = line.size() - 1;
  out_(line);
  drawn_ = true;
  lastDraw_ = now;
}

void CLI_Display::hidePhase() {
  // Nothing is on screen, so there is nothing to wipe and no redraw to request.
  if (!drawn_) return;
  out_("\r" + std::string(lastLength_, ' ') + "\r");
  drawn_ = false;
  lastLength_ = 0;
  // The ticker brings the line back under the message.
  wake_.notify_all();
}

std::thread CLI_Display::endPhase() {
  if (kind_ == Kind::None) return std::thread();
  hidePhase();
  kind_ = Kind::None;
  // The new generation makes the running ticker's loop condition false, and the notify wakes it
  // from its wait so it returns promptly.
  ++generation_;
  wake_.notify_all();
  return std::move(ticker_);
}

// Holds the lock except while waiting. After hidePhase, drawn_ is false and the line comes back at
// once. Otherwise the ticker sleeps until kIdleRedrawMs after the last draw, whoever made it, or
// until woken. The continue re-checks the phase after each draw.
void CLI_Display::tick(uint64_t generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (kind_ != Kind::None && generation_ == generation) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = lastDraw_ + std::chrono::milliseconds(kIdleRedrawMs);
    if (!drawn_ || now >= due) {
      drawPhase(now);
      continue;
    }
    wake_.wait_until(lock, due);
  }
}
