/*
 * Checks base64_encode and base64_decode, whose results are heap buffers released with free. Every
 * decode is also run through the streaming Base64Decoder in several piece sizes, and the two must
 * agree on acceptance and bytes. The tests cover the RFC 4648 vectors, length and padding rules,
 * refused characters, round trips of many lengths, and null input.
 */
#include "updater/Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The base64 functions hand back buffers that are freed with free, hence this deleter.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Decodes text; nullopt-like: ok=false when base64_decode refused it.
struct Decoded {
  bool ok = false;
  std::string bytes;
};

// The streaming decoder fed the text in pieces of the given size.
Decoded sDecodeStreamed(const std::string& text, size_t piece) {
  Base64Decoder decoder;
  std::vector<uint8_t> out;
  bool ok = true;
  // The last piece may be shorter; for example, 8 characters in pieces of 3 feed 3, 3 and 2.
  for (size_t at = 0; ok && at < text.size(); at += piece) {
    ok = decoder.feed(text.data() + at, std::min(piece, text.size() - at), out);
  }
  // Every feed may succeed while finish still refuses the text, so both decide acceptance.
  if (!ok || !decoder.finish()) return {};
  EXPECT_EQ(decoder.decoded(), out.size());
  return {true, std::string(out.begin(), out.end())};
}

// base64_decode, checked against the streaming decoder: both must accept and
// refuse the same texts and give the same bytes, however the text is cut.
Decoded sDecode(const std::string& text) {
  // Seeded with an arbitrary value so that a success leaving the length unset shows up as wrong
  // bytes.
  size_t length = 12345;
  std::unique_ptr<unsigned char, FreeDeleter> bytes(base64_decode(text.data(), text.size(), &length));
  Decoded whole;
  if (bytes) {
    // This read assumes the buffer holds one byte past the decoded data.
    EXPECT_EQ(bytes.get()[length], '\0') << "decoded bytes must be followed by a NUL";
    whole = {true, std::string(reinterpret_cast<char*>(bytes.get()), length)};
  }
  // A piece longer than the text feeds it in one call; for empty text no feed runs and finish
  // alone decides.
  for (const size_t piece : {size_t{1}, size_t{3}, text.size() + 1}) {
    const Decoded streamed = sDecodeStreamed(text, piece);
    EXPECT_EQ(streamed.ok, whole.ok) << "[" << text << "] in pieces of " << piece;
    EXPECT_EQ(streamed.bytes, whole.bytes) << "[" << text << "] in pieces of " << piece;
  }
  return whole;
}

std::string sEncode(const std::string& bytes) {
  size_t length = 12345;
  std::unique_ptr<char, FreeDeleter> text(
      base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length));
  EXPECT_NE(text, nullptr);
  // strlen matching the length means the text ends in a NUL and holds none inside.
  EXPECT_EQ(std::strlen(text.get()), length);
  return std::string(text.get(), length);
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(sEncode(plain), coded) << plain;
    const Decoded d = sDecode(coded);
    EXPECT_TRUE(d.ok) << coded;
    EXPECT_EQ(d.bytes, plain) << coded;
  }
}

TEST(Base64, DecodeLengthFollowsPadding) {
  EXPECT_FALSE(sDecode("Zm9vY").ok) << "5 characters is not a multiple of 4";
  EXPECT_FALSE(sDecode("Zm9").ok);
  EXPECT_EQ(sDecode("Zm8=").bytes.size(), 2u);
  EXPECT_EQ(sDecode("Zg==").bytes.size(), 1u);
  // "+" and "/" are values 62 and 63: bits 111110 111111 111110 111111 regroup into 0xFB 0xFF
  // 0xBF.
  EXPECT_EQ(sDecode("+/+/").bytes, "\xfb\xff\xbf");
}

TEST(Base64, RefusesCharactersOutsideTheAlphabetAndMisplacedPadding) {
  const std::string bad[] = {
      "Zm9*",       "Zm 9",
      "Zm9v\r\n==", "Zm9-",
      "Zm9_",       "Z=9v",
      "Zg=a",       "====",
      "A===",       "Zm==Zm9v",
      "Zm8=Zm9v",   std::string("Zm\0v", 4),
      "Zm9\xff",    "\x80\x81\x82\x83",
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(sDecode(text).ok) << "accepted [" << text << "]";
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLengthRemainder) {
  std::string bytes;
  // 37 is odd, so any 256 consecutive i give every byte value once; 515 bytes cover all values
  // twice over.
  for (int i = 0; i < 515; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u, 257u, 515u}) {
    const std::string part = bytes.substr(0, n);
    const std::string text = sEncode(part);
    // Four characters per started group of three bytes: n=5 gives (7)/3*4 = 8, and n=0 gives 0.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    const Decoded d = sDecode(text);
    ASSERT_TRUE(d.ok) << n;
    EXPECT_EQ(d.bytes, part) << n;
  }
}

TEST(Base64, NullTextWithZeroLengthDecodesToNothing) {
  size_t length = 99;
  std::unique_ptr<unsigned char, FreeDeleter> bytes(base64_decode(nullptr, 0, &length));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, 0u);
  // A null text with a non-zero length is refused rather than read.
  EXPECT_EQ(base64_decode(nullptr, 4, &length), nullptr);
}

}  // namespace
