// A USB serial-number string as a device reports it (at most the length
// discovery asks for). It names a module exactly when it is eight
// hexadecimal digits, and then the number printed back in upper case is the
// string itself; nothing past the string is read.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unix/aDiscoveryOS.h"

namespace {

void sCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(aDISCOVERY_USB_SERIAL_MAX)) return 0;
  // Exactly the string's bytes, so a read past them is caught.
  const std::vector<unsigned char> text(data, data + size);
  uint32_t serial = 0xA5A5A5A5;
  const bool taken = aDiscovery_ParseUSBSerial(text.data(), static_cast<int>(size), &serial);
  bool hex = size == 8;
  for (unsigned char c : text) hex = hex && std::isxdigit(c);
  sCheck(taken == hex);
  if (!taken) {
    sCheck(serial == 0xA5A5A5A5);
    return 0;
  }
  char printed[9];
  std::snprintf(printed, sizeof printed, "%08X", static_cast<unsigned>(serial));
  for (size_t i = 0; i < 8; ++i) sCheck(printed[i] == std::toupper(text[i]));
  // A failed read of the string (a negative length) names nothing.
  sCheck(!aDiscovery_ParseUSBSerial(text.data(), -static_cast<int>(size) - 1, &serial));
  return 0;
}
