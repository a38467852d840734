// Text from files and servers as it may be shown on a terminal: control bytes
// (C0, DEL, C1) and bytes that are not UTF-8 become "\xNN", so that no file
// or reply can move the cursor, retitle the window or pass for other output.
// Well-formed UTF-8 text is shown as it is.
#ifndef CORVALITH_UPDATER_SHOWNTEXT_H
#define CORVALITH_UPDATER_SHOWNTEXT_H

#include <cstddef>
#include <string>

namespace shown_text_detail {

// Length of the well-formed UTF-8 sequence at text[i] (2 to 4), 0 when there
// is none or it encodes a C1 control (U+0080 to U+009F).
inline size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) low = 0xA0;  // U+0080 to U+009F are controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace shown_text_detail

inline std::string ShownText(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += text[i];
      ++i;
    } else if (const size_t length = byte >= 0x80 ? shown_text_detail::Utf8Length(text, i) : 0) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      ++i;
    }
  }
  return out;
}

#endif
