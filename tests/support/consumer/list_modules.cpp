// Lists the serial numbers of the Corvalith modules on USB, one per line.
#include <cstdio>

#include "common/aDiscovery.h"
#include "cpp/Link.h"

namespace {

bool PrintSerial(const linkSpec* spec, uint8_t* counted, void*) {
  std::printf("%08X\n", spec->serialNumber);
  *counted = 1;
  return true;
}

}  // namespace

int main() {
  uint32_t found = aDiscovery_EnumerateModules(USB, PrintSerial, nullptr, 0);
  std::printf("%u module(s)\n", found);
  return 0;
}
