// Decodes arbitrary text as base64 (as a downloaded BIRD file arrives), whole
// and streamed in pieces, and round-trips arbitrary bytes through the encoder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updater/Base64.h"

namespace {

void sCheck(bool ok) {
  if (!ok) std::abort();
}

struct Freed {
  void* p;
  ~Freed() { std::free(p); }
};

// encode then decode must give back exactly the bytes.
void sRoundTrip(const unsigned char* bytes, size_t size) {
  size_t textLength = 0;
  char* text = base64_encode(bytes, size, &textLength);
  Freed t{text};
  sCheck(text != nullptr && textLength == (size + 2) / 3 * 4 && std::strlen(text) == textLength);
  size_t back = 0;
  unsigned char* decoded = base64_decode(text, textLength, &back);
  Freed d{decoded};
  sCheck(decoded != nullptr && back == size && (size == 0 || std::memcmp(decoded, bytes, size) == 0) &&
         decoded[back] == 0);
}

// The streaming decoder, fed the text in pieces whose sizes come from the
// text itself, must agree with the whole-buffer decoder.
void sStreamedAgrees(const char* text, size_t size, const unsigned char* decoded, size_t length) {
  Base64Decoder decoder;
  std::vector<uint8_t> out;
  bool ok = true;
  for (size_t at = 0; ok && at < size;) {
    const size_t piece = std::min<size_t>(size - at, 1 + static_cast<unsigned char>(text[at]) % 7);
    ok = decoder.feed(text + at, piece, out);
    at += piece;
  }
  ok = ok && decoder.finish();
  sCheck(ok == (decoded != nullptr));
  if (ok)
    sCheck(out.size() == length && decoder.decoded() == length &&
           std::equal(out.begin(), out.end(), decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t length = 0;
  unsigned char* decoded = base64_decode(reinterpret_cast<const char*>(data), size, &length);
  Freed d{decoded};
  sStreamedAgrees(reinterpret_cast<const char*>(data), size, decoded, length);
  if (decoded) {
    sCheck(size % 4 == 0 && length <= size / 4 * 3 && length + 2 >= size / 4 * 3 && decoded[length] == 0);
    sRoundTrip(decoded, length);
  } else {
    sCheck(size % 4 != 0 || size > 0);
  }
  sRoundTrip(data, size);
  return 0;
}
