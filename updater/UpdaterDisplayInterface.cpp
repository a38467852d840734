/*
 * Formats printf-style text into info or error messages, puts an indented cause line after errors,
 * and turns transfer and wait reports into progress-bar or spinner calls. Muting silences
 * messages, failures and causes but not progress; HumanSize renders byte counts in binary units.
 */
#include "updater/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

#include "updater/Failure.h"

namespace {

constexpr size_t kMessageSize = 2048;

// Longer text is cut at kMessageSize.
std::string sFormat(const char* format, va_list args) {
  char text[kMessageSize];
  // vsnprintf always ends the text within the buffer, so longer text is cut rather than
  // overflowing it.
  vsnprintf(text, sizeof(text), format, args);
  return text;
}

}  // namespace

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
  // A null format shows nothing instead of being formatted.
  if (muted || !format) return;
  va_list args;
  va_start(args, format);
  const std::string text = sFormat(format, args);
  va_end(args);
  if (level == ERROR) {
    error_message(text.c_str());
  } else {
    info_message(text.c_str());
  }
}

void UpdaterDisplayInterface::failure(const Failure& why, const char* format, ...) {
  if (muted || !format) return;
  va_list args;
  va_start(args, format);
  const std::string text = sFormat(format, args);
  va_end(args);
  error_message(text.c_str());
  // cause() drops an empty text, so a failure without a cause shows only its message.
  cause(why.cause);
}

void UpdaterDisplayInterface::cause(const std::string& text) {
  if (muted || text.empty()) return;
  error_message(("  cause: " + text).c_str());
}

void UpdaterDisplayInterface::update_transfer(const char* phase, uint64_t done, uint64_t total) {
  // A zero total means the size is unknown, so a spinner stands in for the bar; 512 of 2048 bytes
  // gives 0.25.
  if (total > 0) {
    update_progress(static_cast<double>(done) / static_cast<double>(total), phase);
  } else {
    update_spinner(true, phase);
  }
}

void UpdaterDisplayInterface::update_wait(const char* what) {
  update_spinner(true, what);
}

std::string HumanSize(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024;
  constexpr uint64_t kMiB = kKiB * 1024;
  constexpr uint64_t kGiB = kMiB * 1024;
  char text[32];
  if (bytes < kKiB) {
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 10 * kKiB) {
    snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / kKiB);
  } else if (bytes < kMiB) {
    // Whole KiB, cut rather than rounded so 1023.9 KiB never reads 1024 KiB.
    snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes / kKiB));
  } else if (bytes < kGiB) {
    snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  } else {
    snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kGiB);
  }
  return text;
}
