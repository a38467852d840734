/*
 * Serializes a TestBird into a BIRD file and builds matching test bytes. The container holds, in
 * order: a descriptor block, an optional generic-offsets block, loader blocks, firmware blocks and
 * an optional loader-start block. These are prefixed with their count, followed by a byte sum,
 * then compressed after a six-byte header. TestPayload and FlashImage give tests deterministic
 * bytes and the flash those blocks should produce.
 */
#include "support/TestBird.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "support/TempFiles.h"

namespace {

// Appends v most significant byte first.
void sPut32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void sBlock(std::vector<uint8_t>& out, uint8_t type, uint8_t flags, const std::vector<uint8_t>& data,
            uint32_t stated = 0) {
  // The type sits in the low five bits and the flags in the top three, so type 1 with flags 1
  // gives 0x21.
  out.push_back(static_cast<uint8_t>(type | (flags << 5)));
  // A nonzero stated value replaces only the length field. The data written is unchanged.
  sPut32(out, stated != 0 ? stated : static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// A 16-byte field padded with spaces, with longer text cut at 16 bytes.
std::vector<uint8_t> sField(const std::string& text) {
  std::vector<uint8_t> f(16, ' ');
  std::copy_n(text.begin(), std::min<size_t>(16, text.size()), f.begin());
  return f;
}

}  // namespace

std::vector<uint8_t> TestBird::bytes() const {
  std::vector<uint8_t> blocks;
  uint32_t count = 0;
  std::vector<uint8_t> descriptor;
  char serialText[16];
  std::snprintf(serialText, sizeof serialText, "%08X", serial);
  // The descriptor is four 16-byte fields: build, version, serial as eight hex digits (0x40F58A01
  // gives "40F58A01"), then model.
  for (const std::string& field : {std::to_string(build), version, std::string(serialText), model}) {
    std::vector<uint8_t> f = sField(field);
    descriptor.insert(descriptor.end(), f.begin(), f.end());
  }
  sBlock(blocks, 4, 0, descriptor);
  ++count;
  if (generic) {
    std::vector<uint8_t> offsets;
    sPut32(offsets, serialWordAddress);
    sPut32(offsets, serialTextAddress);
    sBlock(blocks, 2, 0, offsets);
    ++count;
  }
  // Loader blocks go out as type 0 and firmware blocks as type 1. Each block's data is its 4-byte
  // address followed by its payload.
  for (uint8_t type : {uint8_t{0}, uint8_t{1}}) {
    for (const Block& b : type == 0 ? loader : firmware) {
      std::vector<uint8_t> data;
      sPut32(data, b.address);
      data.insert(data.end(), b.payload.begin(), b.payload.end());
      uint32_t stated = 0;
      // The comparison is by address, so only the final firmware element gets the stated length.
      if (type == 1 && &b == &firmware.back()) {
        stated = lastFirmwareLength;
      }
      sBlock(blocks, type, b.flags, data, stated);
      ++count;
    }
  }
  if (loaderStart != 0) {
    std::vector<uint8_t> start;
    sPut32(start, loaderStart);
    sBlock(blocks, 5, 0, start);
    ++count;
  }
  std::vector<uint8_t> container;
  sPut32(container, count);
  container.insert(container.end(), blocks.begin(), blocks.end());
  // The sum covers the count and every block byte, wraps modulo 2^32 and is appended big-endian.
  uint32_t sum = 0;
  for (uint8_t b : container) sum += b;
  sPut32(container, sum);

  // compressBound gives the largest possible output. The buffer is shrunk to the real size after
  // compress2 at level 6.
  uLongf size = compressBound(container.size());
  std::vector<uint8_t> out{'b', 'i', 'r', 'd', 0x01, 0x01};
  out.resize(6 + size);
  if (compress2(out.data() + 6, &size, container.data(), container.size(), 6) != Z_OK) {
    throw std::runtime_error("TestBird: zlib failed");
  }
  out.resize(6 + size);
  return out;
}

void TestBird::write(const std::string& path) const {
  WriteBytes(path, bytes());
}

std::vector<uint8_t> TestPayload(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // The seed is scrambled once, then each byte is the top byte of one linear congruential step.
  // The same n and seed always give the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::vector<uint8_t> FlashImage(const std::vector<TestBird::Block>& blocks) {
  std::vector<uint8_t> image;
  for (const TestBird::Block& b : blocks) {
    // The image starts at address 0, so its size is the highest block end. A block of 1500 bytes
    // at 0x1000, for example, gives 5596 bytes, the first 4096 of them 0xFF. Later blocks
    // overwrite earlier ones where they overlap.
    if (image.size() < b.address + b.payload.size()) image.resize(b.address + b.payload.size(), 0xFF);
    std::copy(b.payload.begin(), b.payload.end(), image.begin() + b.address);
  }
  return image;
}
