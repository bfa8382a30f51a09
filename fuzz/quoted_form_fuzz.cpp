// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the quoted and shown forms of any narrow text, in UTF-8 and in a code page. Neither
// form may hold a control byte or, in UTF-8, anything but well-formed characters that cannot drive
// a terminal or reorder the text; the quoted form read back gives the text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/text_forms.h"

namespace {

using queldrin::narrow_form_encoding;

// Code page 932's lead bytes, as its tables give them.
narrow_form_encoding shift_jis_form() {
  narrow_form_encoding encoding{false, {}};
  for (unsigned byte = 0x81; byte <= 0x9F; ++byte) encoding.lead_bytes.set(byte);
  for (unsigned byte = 0xE0; byte <= 0xFC; ++byte) encoding.lead_bytes.set(byte);
  return encoding;
}

bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool holds_control_byte(std::string_view text) {
  for (const char c : text) {
    if (is_control_byte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// A plain decoder, written apart from the one under test: the code point of the well-formed
// sequence at text[at], with its length, or length 0 when the bytes there are ill-formed.
struct decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t least_of_length[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool is_overlong = code_point < least_of_length[length];
  const bool is_surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (is_overlong || is_surrogate || code_point > 0x10FFFF) return {};
  return {code_point, length};
}

// Every byte above 0x7F of a UTF-8 form belongs to a well-formed character that is neither a C1
// control nor a bidirectional control.
bool holds_only_safe_utf8(std::string_view form) {
  for (std::size_t at = 0; at < form.size();) {
    const decoded character = decode(form, at);
    if (character.length == 0) return false;
    const char32_t c = character.code_point;
    if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
    at += character.length;
  }
  return true;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Reads a quoted form back: the quotes around it dropped, \" and \\ as one character each, and a
// backslash with three octal digits as the byte they give; in a double-byte code page a lead byte
// and the byte after it as one character. Anything else is a malformed form.
bool read_quoted(std::string_view quoted, const narrow_form_encoding& encoding, std::string& text) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (encoding.lead_bytes.test(static_cast<unsigned char>(c))) {
      if (i + 1 >= inner.size()) return false;  // a lone lead byte is always escaped
      text += inner.substr(i, 2);
      i += 1;
      continue;
    }
    if (c == '"') return false;  // an inner quote is always escaped
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (i + 1 >= inner.size()) return false;
    const char next = inner[i + 1];
    if (next == '"' || next == '\\') {
      text.push_back(next);
      i += 1;
    } else if (i + 3 < inner.size() && is_octal_digit(inner[i + 1]) && is_octal_digit(inner[i + 2]) &&
               is_octal_digit(inner[i + 3])) {
      text.push_back(static_cast<char>((inner[i + 1] - '0') * 64 + (inner[i + 2] - '0') * 8 + (inner[i + 3] - '0')));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

void check_forms(std::string_view text, const narrow_form_encoding& encoding) {
  const std::string quoted = queldrin::quoted_form(text, encoding);
  const std::string shown = queldrin::shown_form(text, encoding);
  if (holds_control_byte(quoted) || holds_control_byte(shown)) std::abort();
  if (encoding.is_utf8 && (!holds_only_safe_utf8(quoted) || !holds_only_safe_utf8(shown))) {
    std::abort();
  }

  std::string read_back;
  if (!read_quoted(quoted, encoding, read_back) || read_back != text) std::abort();

  // The shown form keeps single backslashes and bare quotes, so it reads back only where the text
  // has neither; a text that needs no escape is shown as it is.
  const bool needs_no_escape = !holds_control_byte(text) && encoding.lead_bytes.none() &&
                               (!encoding.is_utf8 || holds_only_safe_utf8(text));
  if (needs_no_escape && shown != text) std::abort();
  if (encoding.lead_bytes.none() && text.find_first_of("\\\"") == std::string_view::npos) {
    std::string shown_back;
    if (!read_quoted('"' + shown + '"', encoding, shown_back) || shown_back != text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const narrow_form_encoding double_byte_form = shift_jis_form();
  check_forms(text, queldrin::utf8_form);
  check_forms(text, queldrin::single_byte_form);
  check_forms(text, double_byte_form);
  return 0;
}
