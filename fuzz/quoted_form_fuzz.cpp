// Fuzz target: the quoted and shown forms of any narrow text. Neither may hold a control byte, and
// the quoted form read back gives the text itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/scan.h"

namespace {

bool is_control_byte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool holds_control_byte(std::string_view text) {
  for (const char c : text) {
    if (is_control_byte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Reads a quoted form back: the quotes around it dropped, \" and \\ as one character each, and a
// backslash with three octal digits as the byte they give. Anything else is a malformed form.
bool read_quoted(std::string_view quoted, std::string& text) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = queldrin::quoted_form(text);
  const std::string shown = queldrin::shown_form(text);
  if (holds_control_byte(quoted) || holds_control_byte(shown)) std::abort();

  std::string read_back;
  if (!read_quoted(quoted, read_back) || read_back != text) std::abort();

  // The shown form keeps single backslashes and bare quotes, so it reads back only where the text
  // has neither; a text without control bytes is shown as it is.
  if (!holds_control_byte(text) && shown != text) std::abort();
  if (text.find_first_of("\\\"") == std::string_view::npos) {
    std::string shown_back;
    if (!read_quoted('"' + shown + '"', shown_back) || shown_back != text) std::abort();
  }
  return 0;
}
