#include "common/aDebug.h"

#include <cstdarg>
#include <cstdio>

#include "common/Log.h"

std::atomic<bool> aCorvalithDebuggingEnable{false};
std::atomic<uint32_t> aCorvalithDebuggingLevel{0};

namespace {

bool sLibraryLogged() {
  return (Log::package_bitmask.load(std::memory_order_relaxed) & DEBUG_Library) != 0;
}

bool sSwitchedOn(uint32_t bits) {
  return aCorvalithDebuggingEnable.load(std::memory_order_relaxed) &&
         (aCorvalithDebuggingLevel.load(std::memory_order_relaxed) & bits) != 0;
}

}  // namespace

bool aCorvalithDebug_On(uint32_t bits) {
  return sLibraryLogged() || sSwitchedOn(bits);
}

void aCorvalithDebug_Printf(uint32_t bits, const char* format, ...) {
  // Called per packet by the link engine: nothing but the checks when off.
  const bool logged = sLibraryLogged();
  if (!logged && !sSwitchedOn(bits)) return;
  va_list args;
  va_start(args, format);
  if (logged || Log::fh.load() != nullptr) {
    // Package 0 for the library's own switches: they decide alone.
    Log::logLine(logged ? static_cast<unsigned>(DEBUG_Library) : 0u, format, args);
  } else {
    // No debug log in this program: where the traces always went. The
    // stream lock keeps the line whole.
    flockfile(stdout);
    std::vprintf(format, args);
    std::fflush(stdout);
    funlockfile(stdout);
  }
  va_end(args);
}
