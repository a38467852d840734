// The simulated module's receive parsers over the bytes a host sends. The
// first input byte picks the parser (bit 0: COBS frames, else the raw packet
// stream); the rest is fed byte by byte. Every packet either parser yields is
// well formed and was sent: a raw packet is a run of the input, a COBS
// packet survives being framed and parsed again and carries a correct
// CRC-8. Every byte is accounted for: raw bytes end in a packet, are
// skipped, or wait for more; every delimited COBS frame is taken or
// rejected.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/SimProtocol.h"

namespace {

void sCheck(bool ok) {
  if (!ok) std::abort();
}

// Dallas/Maxim CRC-8 by the bit-serial definition (polynomial x^8 + x^5 +
// x^4 + 1, least significant bit first).
uint8_t sCrc8(const std::vector<uint8_t>& bytes) {
  uint8_t crc = 0;
  for (uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ (byte >> bit)) & 1) != 0;
      crc = static_cast<uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
    }
  }
  return crc;
}

void sRaw(const uint8_t* data, size_t size) {
  const std::string sent(reinterpret_cast<const char*>(data), size);
  sim::RawParser parser;
  size_t inPackets = 0;
  for (size_t i = 0; i < size; ++i) {
    sim::Packet packet;
    if (!parser.feed(data[i], packet)) continue;
    sCheck(packet.address != 0 && packet.data.size() <= sim::kMaxPacketData);
    const std::vector<uint8_t> image = packet.bytes();
    const std::string text(image.begin(), image.end());
    // The packet ends with the byte just fed.
    sCheck(i + 1 >= text.size() && sent.compare(i + 1 - text.size(), text.size(), text) == 0);
    inPackets += image.size();
  }
  // What neither became a packet nor was skipped is one partial packet.
  sCheck(inPackets + parser.skipped() <= size);
  sCheck(size - inPackets - parser.skipped() < sim::kMaxPacketData + 2);
}

void sCobs(const uint8_t* data, size_t size) {
  sim::CobsParser parser;
  size_t frames = 0;
  size_t taken = 0;
  bool inFrame = false;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      inFrame = true;
    } else if (inFrame) {
      ++frames;
      inFrame = false;
    }
    sim::Packet packet;
    if (!parser.feed(data[i], packet)) continue;
    sCheck(data[i] == 0);
    ++taken;
    sCheck(packet.data.size() <= sim::kMaxPacketData);
    const std::vector<uint8_t> frame = sim::serialFrame(packet);
    std::vector<uint8_t> body = packet.bytes();
    body.push_back(sim::crc8(body.data(), body.size()));
    sCheck(sCrc8(body) == 0);  // a correct CRC appended leaves a zero remainder
    sim::CobsParser again;
    sim::Packet copy;
    for (size_t k = 0; k + 1 < frame.size(); ++k) sCheck(!again.feed(frame[k], copy));
    sCheck(frame.back() == 0 && again.feed(0, copy));
    sCheck(copy.address == packet.address && copy.data == packet.data && again.rejected() == 0);
  }
  sCheck(taken + parser.rejected() == frames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    sCobs(data + 1, size - 1);
  } else {
    sRaw(data + 1, size - 1);
  }
  return 0;
}
