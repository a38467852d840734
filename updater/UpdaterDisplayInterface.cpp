#include "updater/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

#include "updater/Failure.h"

namespace {

constexpr size_t kMessageSize = 2048;

// Longer text is cut at kMessageSize.
std::string sFormat(const char* format, va_list args) {
  char text[kMessageSize];
  vsnprintf(text, sizeof(text), format, args);
  return text;
}

}  // namespace

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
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
  cause(why.cause);
}

void UpdaterDisplayInterface::cause(const std::string& text) {
  if (muted || text.empty()) return;
  error_message(("  cause: " + text).c_str());
}
