// Base64 with the standard alphabet and "=" padding, no line breaks: the
// update server sends BIRD files this way.
#ifndef CORVALITH_UPDATER_BASE64_H
#define CORVALITH_UPDATER_BASE64_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A new text of 4 characters per started group of 3 bytes, NUL-terminated;
// *outLength (when given) receives its length without the NUL. The caller
// releases it with free(). Null only when memory runs out.
char* base64_encode(const unsigned char* data, size_t length, size_t* outLength);

// New bytes followed by a NUL, released by the caller with free(); *outLength
// (when given) receives their count, length / 4 * 3 less one per trailing "=".
// Null when length is not a multiple of 4, when a character is outside the
// alphabet, or when "=" appears anywhere but as the last one or two
// characters.
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// base64_decode for text that arrives in pieces, keeping at most 3
// characters between pieces: the pieces of a text, fed in order, decode to
// the bytes base64_decode gives for the whole text, and are refused exactly
// when it would refuse the whole.
class Base64Decoder {
 public:
  // Appends the bytes of every group the piece completes to out. False from
  // the first character that makes the text undecodable on; nothing more is
  // accepted then.
  [[nodiscard]] bool feed(const char* text, size_t length, std::vector<uint8_t>& out);
  // True when everything fed so far is a whole text (a multiple of 4
  // characters; an empty text included).
  [[nodiscard]] bool finish() const { return !failed_ && pending_ == 0; }
  // Bytes decoded so far.
  uint64_t decoded() const { return decoded_; }

 private:
  char group_[4] = {};
  size_t pending_ = 0;   // characters of the current group
  bool padded_ = false;  // a group with "=" was seen: it must be the last
  bool failed_ = false;
  uint64_t decoded_ = 0;
};

#endif
