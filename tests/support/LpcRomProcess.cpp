/*
 * Starts the LPC ROM simulator through PtyRomProcess, reads back the state file it writes, and
 * builds the images tests send to it. readState looks for two fixed markers in the text instead of
 * parsing JSON, so it depends on the exact spelling of "flash" and "commands" in the dump.
 * LpcVectorImage makes random images whose first eight words sum to zero. LpcKeyed applies the
 * per-chip byte key.
 */
#include "support/LpcRomProcess.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/TempFiles.h"

std::string LpcRomProcess::binary() {
  return std::string(CV_BINARY_DIR) + "/sim/corvalith-lpc-rom";
}

bool LpcRomProcess::readState(LpcRomState* state) const {
  std::string text = ReadText(stateFile());
  size_t flash = text.find("\"flash\": \"");
  size_t commands = text.find("\"commands\": [");
  if (flash == std::string::npos || commands == std::string::npos) return false;
  state->flash.clear();
  // The scan starts 10 bytes past the match, the length of the flash marker. Each pair of hex
  // digits becomes one byte, up to the closing quote.
  for (size_t i = flash + 10; i + 1 < text.size() && text[i] != '"'; i += 2) {
    state->flash.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  state->commands.clear();
  // Commands are plain ISP lines: no quotes or escapes inside.
  for (size_t i = commands + 13; i < text.size() && text[i] != ']';) {
    // Each quoted string after the 13-character commands marker is one command, up to the closing
    // bracket. A missing quote fails the whole read.
    size_t open = text.find('"', i);
    size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) return false;
    state->commands.push_back(text.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return true;
}

bool LpcRomProcess::flashHolds(const std::vector<uint8_t>& image) const {
  LpcRomState state;
  // A flash longer than the image still matches, because only the image's length is compared.
  return readState(&state) && state.flash.size() >= image.size() &&
         std::memcmp(state.flash.data(), image.data(), image.size()) == 0;
}

std::vector<uint8_t> LpcVectorImage(uint32_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> image(size);
  for (uint8_t& b : image) b = static_cast<uint8_t>(random());
  // The image needs at least 32 bytes. The check word at byte 28 is the negated sum of words 0 to
  // 6, in native byte order, so all eight words add to zero modulo 2^32. For example, if the seven
  // words sum to 5, the check word is 0xFFFFFFFB.
  uint32_t words[7];
  std::memcpy(words, image.data(), sizeof words);
  uint32_t check = 0;
  for (uint32_t w : words) check -= w;
  std::memcpy(image.data() + 28, &check, 4);
  return image;
}

std::vector<uint8_t> LpcKeyed(const std::vector<uint8_t>& plain, const uint32_t (&fingerprint)[4]) {
  std::vector<uint8_t> out(plain.size());
  uint8_t previous = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    // The key repeats every 16 bytes. Byte 5, for example, uses fingerprint word 1 shifted by 16.
    // The first byte XORs with a previous byte of 0.
    const uint8_t key = static_cast<uint8_t>(fingerprint[(i % 16) / 4] >> (24 - 8 * (i % 4)));
    out[i] = static_cast<uint8_t>(plain[i] ^ key ^ previous);
    previous = plain[i];
  }
  return out;
}
