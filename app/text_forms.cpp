// SPDX-License-Identifier: Apache-2.0
// The quoted, shown and one-line forms of outside text: which bytes are escaped, and how.
#include "app/text_forms.h"

#include <cstddef>

#include "walk/utf8.h"

namespace queldrin {
namespace {

bool is_control_byte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// In every double-byte code page the second byte of a character is 0x40 or above.
bool is_double_byte_second(unsigned char byte) {
  return byte >= 0x40 && byte != 0x7F && byte != 0xFF;
}

// The length of the well-formed UTF-8 sequence that starts text, or 0 when none does: no overlong
// form, no surrogate, nothing above U+10FFFF.
std::size_t well_formed_length(std::string_view text) {
  if (static_cast<unsigned char>(text[0]) < 0x80) return 1;
  char32_t code_point = 0;
  std::size_t length = 0;
  return decode_utf8(text, 0, code_point, length) ? length : 0;
}

char32_t code_point_of(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = lead & lead_bits[sequence.size()];
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return code_point;
}

// Characters that a terminal takes as a command, or that reorder the text shown around them.
bool is_disguising(char32_t code_point) {
  const bool is_c1_control = code_point >= 0x80 && code_point <= 0x9F;
  const bool is_bidi_embedding = code_point >= 0x202A && code_point <= 0x202E;
  const bool is_bidi_isolate = code_point >= 0x2066 && code_point <= 0x2069;
  return is_c1_control || is_bidi_embedding || is_bidi_isolate;
}

void append_octal_escape(std::string& text, unsigned char byte) {
  text.push_back('\\');
  text.push_back(static_cast<char>('0' + (byte >> 6)));
  text.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
  text.push_back(static_cast<char>('0' + (byte & 7)));
}

void append_escaped_bytes(std::string& text, std::string_view bytes) {
  for (const char c : bytes) append_octal_escape(text, static_cast<unsigned char>(c));
}

// The characters of a text in either form, without quotes around them; with escape_quoting, a
// backslash goes before every double quote and backslash.
void append_safe_characters(std::string& out, std::string_view text, const narrow_form_encoding& encoding,
                            bool escape_quoting) {
  // A printable ASCII character stands for itself in every form; a run of them goes in at once,
  // since a path is mostly such runs and the dialogue quotes one for every bad file.
  const auto stands_for_itself = [&encoding, escape_quoting](unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F && !(escape_quoting && (byte == '"' || byte == '\\')) &&
           (encoding.is_utf8 || !encoding.lead_bytes.test(byte));
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t run_end = at;
    while (run_end < text.size() && stands_for_itself(static_cast<unsigned char>(text[run_end]))) ++run_end;
    if (run_end != at) {
      out.append(text.data() + at, run_end - at);
      at = run_end;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at]);
    if (!encoding.is_utf8 && encoding.lead_bytes.test(byte)) {
      const bool has_second = at + 1 < text.size() && is_double_byte_second(static_cast<unsigned char>(text[at + 1]));
      if (has_second) {
        out += text.substr(at, 2);
      } else {
        append_octal_escape(out, byte);
      }
      at += has_second ? 2 : 1;
      continue;
    }
    if (byte < 0x80 || !encoding.is_utf8) {
      if (is_control_byte(byte)) {
        append_octal_escape(out, byte);
      } else {
        if (escape_quoting && (byte == '"' || byte == '\\')) out.push_back('\\');
        out.push_back(static_cast<char>(byte));
      }
      ++at;
      continue;
    }
    const std::size_t length = well_formed_length(text.substr(at));
    if (length == 0) {
      append_octal_escape(out, byte);
      ++at;
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    if (is_disguising(code_point_of(sequence))) {
      append_escaped_bytes(out, sequence);
    } else {
      out += sequence;
    }
    at += length;
  }
}

void append_hex(std::string& text, char32_t value, int digits) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text.push_back(hex_digits[(value >> shift) & 0xF]);
}

}  // namespace

std::string quoted_form(std::string_view narrow_text, const narrow_form_encoding& encoding) {
  std::string quoted;
  quoted.reserve(narrow_text.size() + 2);
  quoted.push_back('"');
  append_safe_characters(quoted, narrow_text, encoding, true);
  quoted.push_back('"');
  return quoted;
}

std::string quoted_form(std::string_view narrow_text) {
  return quoted_form(narrow_text, current_narrow_form_encoding());
}

void assign_quoted_form(std::string& quoted, std::string_view narrow_text) {
  quoted.clear();
  quoted.reserve(narrow_text.size() + 2);
  quoted.push_back('"');
  append_safe_characters(quoted, narrow_text, current_narrow_form_encoding(), true);
  quoted.push_back('"');
}

std::string shown_form(std::string_view narrow_text, const narrow_form_encoding& encoding) {
  std::string shown;
  shown.reserve(narrow_text.size());
  append_safe_characters(shown, narrow_text, encoding, false);
  return shown;
}

std::string shown_form(std::string_view narrow_text) {
  return shown_form(narrow_text, current_narrow_form_encoding());
}

std::string quoted_native_form(native_view path) {
  const narrow_form_encoding encoding = current_narrow_form_encoding();
  std::string quoted = "\"";
  for_each_narrow_part(
      path,
      [&quoted, &encoding](std::string_view text) { append_safe_characters(quoted, text, encoding, true); },
      [&quoted](char32_t code_point) {
        const bool is_basic_plane = code_point <= 0xFFFF;
        quoted += is_basic_plane ? "\\u" : "\\U";
        append_hex(quoted, code_point, is_basic_plane ? 4 : 8);
      });
  quoted.push_back('"');
  return quoted;
}

std::string one_line(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  std::string line;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return line;
}

}  // namespace queldrin
