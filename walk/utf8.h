// SPDX-License-Identifier: Apache-2.0
// Reading UTF-8 one character at a time, for the patterns that match names and the forms that
// show them: what is well-formed, and the code point it stands for.
#pragma once

#include <cstddef>
#include <string_view>

namespace queldrin {

// The well-formed UTF-8 sequence of two to four bytes at text[at]: its code point and length, or
// false (a byte below 0x80, an overlong form, a surrogate, beyond U+10FFFF, a sequence cut short).
inline bool decode_utf8(std::string_view text, std::size_t at, char32_t& code_point, std::size_t& length) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, least = 0x10000;
  } else {
    return false;
  }
  if (at + length > text.size()) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return false;
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  return code_point >= least && code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
}

}  // namespace queldrin
