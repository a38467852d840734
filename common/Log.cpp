#include "common/Log.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kMessageSize = 2048;
constexpr size_t kTimestampSize = 128;
// Short formats are fragments of a line (a value, a newline) and get no stamp.
constexpr size_t kMinStampedFormatLength = 10;

bool sPassesMask(unsigned package) {
  return package == 0 || (package & Log::package_bitmask.load(std::memory_order_relaxed)) != 0;
}

// The stamp goes to the same stream as its line, so a line stays whole
// wherever the log is pointed. One write per message keeps lines from
// several threads apart (stdio locks the stream for the call).
void sWrite(FILE* out, bool stamped, const char* message) {
  char stamp[kTimestampSize] = "";
  const char* separator = "";
  if (stamped && Log::timestamped.load(std::memory_order_relaxed)) {
    time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) && strftime(stamp, sizeof(stamp), Log::TIMESTAMP_FORMAT, &utc) > 0) {
      separator = Log::SEPARATOR;
    }
  }
  fprintf(out, "%s%s%s", stamp, separator, message);
}

}  // namespace

std::atomic<uint32_t> Log::package_bitmask{0};
std::atomic<FILE*> Log::fh{nullptr};
std::atomic<bool> Log::timestamped{false};
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

void Log::log(unsigned package, const char* format, ...) {
  if (!sPassesMask(package)) return;
  FILE* out = fh.load();
  if (!out || !format) return;
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  sWrite(out, strlen(format) > kMinStampedFormatLength, message);
}

void Log::logLine(unsigned package, const char* format, va_list args) {
  if (!sPassesMask(package)) return;
  FILE* out = fh.load();
  if (!out || !format) return;
  char message[kMessageSize];
  int n = vsnprintf(message, sizeof(message), format, args);
  if (n < 0) return;
  size_t length = std::min(static_cast<size_t>(n), sizeof(message) - 1);
  // A cut message loses its last character to the newline.
  if (length == 0 || message[length - 1] != '\n') {
    if (length == sizeof(message) - 1) length--;
    message[length] = '\n';
    message[length + 1] = '\0';
  }
  sWrite(out, true, message);
}

void Log::SetOutput(FILE* stream) {
  fh.store(stream);
}

void Log::ActivatePackage(uint32_t bits) {
  package_bitmask.fetch_or(bits);
}

void Log::DeactivatePackage(uint32_t bits) {
  package_bitmask.fetch_and(~bits);
}
