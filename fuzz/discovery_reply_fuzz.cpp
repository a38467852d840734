// One TCP/IP discovery reply as a module sends it, of any length (a
// datagram is cut to the receive buffer, but the parser must not rely on
// that). A reply that reaches the serial number describes a module; the
// description's fields come from the reply bytes exactly where the wire
// format puts them, and nothing past the reply is read.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "unix/aDiscoveryOS.h"

namespace {

constexpr uint32_t kFrom = 0x0100007F;  // 127.0.0.1 as received

void sCheck(bool ok) {
  if (!ok) std::abort();
}

uint32_t sLittle(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the reply's size, so a read past it is caught.
  const std::vector<uint8_t> reply(data, data + size);
  linkSpec spec{};
  const bool taken = aDiscovery_ParseTCPIPReply(reply.data(), reply.size(), kFrom, &spec);
  sCheck(taken == (size >= 8));
  if (!taken) return 0;
  sCheck(spec.type == TCPIP);
  sCheck(spec.module == reply[1] && spec.router == reply[1]);
  sCheck(spec.serialNumber == sLittle(reply, 4, 4) && spec.routerSerialNumber == spec.serialNumber);
  sCheck(spec.model == (size > 12 ? reply[12] : aDISCOVERY_UNKNOWN_MODEL));
  sCheck(spec.t.ip.ipAddress == kFrom && spec.t.ip.ipPort == sLittle(reply, 2, 2));
  return 0;
}
