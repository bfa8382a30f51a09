// SPDX-License-Identifier: Apache-2.0
// JSON Lines of the run: strings escaped so that no name can break a line, drive a terminal or be
// changed on its way; a path that is not well-formed UTF-8 keeps every byte in hex beside it.
#include "app/json_lines.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "walk/utf8.h"

namespace queldrin {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Characters a terminal acts on, or that end a line to some readers: always escaped.
bool is_escaped(char32_t code_point) {
  return code_point < 0x20 || code_point == 0x7F || (code_point >= 0x80 && code_point <= 0x9F) ||
         code_point == 0x2028 || code_point == 0x2029 || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_escape(std::string& line, char32_t code_point) {
  line += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) line += hex_digits[(code_point >> shift) & 0xF];
}

// The JSON string of bytes meant as UTF-8; whether any byte had to be replaced.
bool append_json_text(std::string& line, std::string_view text) {
  bool replaced = false;
  line += '"';
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        line += '\\';
        line += static_cast<char>(byte);
      } else if (is_escaped(byte)) {
        append_escape(line, byte);
      } else {
        line += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    char32_t code_point = 0;
    std::size_t length = 0;
    if (!decode_utf8(text, at, code_point, length)) {
      line += "\xEF\xBF\xBD";  // U+FFFD
      replaced = true;
      ++at;
      continue;
    }
    if (is_escaped(code_point)) {
      append_escape(line, code_point);
    } else {
      line.append(text.substr(at, length));
    }
    at += length;
  }
  line += '"';
  return replaced;
}

void append_hex(std::string& line, std::string_view bytes) {
  line += '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    line += hex_digits[byte >> 4];
    line += hex_digits[byte & 0xF];
  }
  line += '"';
}

void append_number(std::string& line, std::int64_t value) {
  std::array<char, 24> digits{};
  const auto [end, no_error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  static_cast<void>(no_error);
  line.append(digits.data(), end);
}

// The symbolic name of an errno value ("EACCES"), or empty where it is not one known here.
std::string_view errno_name(int value) noexcept {
  struct named {
    int value;
    std::string_view name;
  };
  // The errors a walk or a read can meet; each only where the platform defines it.
  static constexpr named names[] = {
#define QUELDRIN_ERRNO(name) {name, #name},
      QUELDRIN_ERRNO(EPERM) QUELDRIN_ERRNO(ENOENT) QUELDRIN_ERRNO(EINTR) QUELDRIN_ERRNO(EIO) QUELDRIN_ERRNO(ENXIO)
      QUELDRIN_ERRNO(EBADF) QUELDRIN_ERRNO(EAGAIN) QUELDRIN_ERRNO(ENOMEM) QUELDRIN_ERRNO(EACCES)
      QUELDRIN_ERRNO(EFAULT) QUELDRIN_ERRNO(EBUSY) QUELDRIN_ERRNO(EEXIST) QUELDRIN_ERRNO(EXDEV)
      QUELDRIN_ERRNO(ENODEV) QUELDRIN_ERRNO(ENOTDIR) QUELDRIN_ERRNO(EISDIR) QUELDRIN_ERRNO(EINVAL)
      QUELDRIN_ERRNO(ENFILE) QUELDRIN_ERRNO(EMFILE) QUELDRIN_ERRNO(ETXTBSY) QUELDRIN_ERRNO(EFBIG)
      QUELDRIN_ERRNO(ENOSPC) QUELDRIN_ERRNO(EROFS) QUELDRIN_ERRNO(EPIPE) QUELDRIN_ERRNO(ENAMETOOLONG)
      QUELDRIN_ERRNO(ENOSYS) QUELDRIN_ERRNO(ELOOP) QUELDRIN_ERRNO(EOVERFLOW) QUELDRIN_ERRNO(ENOTSUP)
      QUELDRIN_ERRNO(ETIMEDOUT) QUELDRIN_ERRNO(EILSEQ)
#if defined(ESTALE)
      QUELDRIN_ERRNO(ESTALE)
#endif
#if defined(ENOTCONN)
      QUELDRIN_ERRNO(ENOTCONN)
#endif
#if defined(ENOMEDIUM)
      QUELDRIN_ERRNO(ENOMEDIUM)
#endif
#if defined(EUCLEAN)
      QUELDRIN_ERRNO(EUCLEAN)
#endif
#undef QUELDRIN_ERRNO
  };
  for (const named& known : names) {
    if (known.value == value) return known.name;
  }
  return {};
}

void append_system_error(std::string& line, std::error_code code) {
  if (!code) return;
#if defined(_WIN32)
  if (code.category() == std::system_category()) {
    line += ", \"win32_error\": ";
    append_number(line, code.value());
    return;
  }
#endif
  line += ", \"errno\": ";
  if (const std::string_view name = errno_name(code.value()); !name.empty()) {
    append_json_string(line, name);
  } else {
    append_number(line, code.value());
  }
}

// The path's UTF-8, and its bytes as the system holds them (on Windows, its UTF-16LE units;
// a lone surrogate then gives UTF-8 that is not well-formed, so that its hex is kept).
struct path_texts {
  std::string utf8;
  std::string system_bytes;
};

path_texts texts_of_native(native_view path) {
  path_texts texts;
#if defined(_WIN32)
  for (std::size_t at = 0; at < path.size(); ++at) {
    char32_t code_point = path[at];
    texts.system_bytes += static_cast<char>(path[at] & 0xFF);
    texts.system_bytes += static_cast<char>(path[at] >> 8);
    if (code_point >= 0xD800 && code_point <= 0xDBFF && at + 1 < path.size() && path[at + 1] >= 0xDC00 &&
        path[at + 1] <= 0xDFFF) {
      ++at;
      texts.system_bytes += static_cast<char>(path[at] & 0xFF);
      texts.system_bytes += static_cast<char>(path[at] >> 8);
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (path[at] - 0xDC00);
    }
    std::string& out = texts.utf8;
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }
#else
  texts.utf8.assign(path);
  texts.system_bytes.assign(path);
#endif
  return texts;
}

void append_path_texts(std::string& line, const path_texts& texts) {
  line += "\"path\": ";
  if (append_json_text(line, texts.utf8)) {
    line += ", \"path_hex\": ";
    append_hex(line, texts.system_bytes);
  }
}

}  // namespace

void append_json_string(std::string& line, std::string_view text) {
  static_cast<void>(append_json_text(line, text));
}

void append_json_native_path(std::string& line, native_view path) {
  append_path_texts(line, texts_of_native(path));
}

void append_json_path(std::string& line, std::string_view narrow_text) {
#if defined(_WIN32)
  try {
    append_json_native_path(line, narrow_to_native(narrow_text));
    return;
  } catch (const path_conversion_error&) {
    // Not a path the scanner made: its bytes as they are.
  }
  append_path_texts(line, {std::string(narrow_text), std::string(narrow_text)});
#else
  append_json_native_path(line, narrow_text);
#endif
}

std::string json_file_line(const score_result& result) {
  std::string line = "{";
  append_json_path(line, result.narrow_path);
  line += result.is_bad ? ", \"verdict\": \"bad\"" : ", \"verdict\": \"good\"";
  line += ", \"bytes_read\": ";
  append_number(line, static_cast<std::int64_t>(result.bytes_read));
  line += ", \"score\": ";
  append_number(line, static_cast<std::int64_t>(result.pair_score));
  // A good file is read only until its verdict is sure: its score is where that was.
  if (!result.is_bad) line += ", \"score_final\": false";
  line += "}\n";
  return line;
}

std::string json_failure_line(const json_failure& failure) {
  std::string line = "{\"error\": ";
  append_json_string(line, failure.error);
  line += ", \"operation\": ";
  if (failure.operation.empty()) {
    line += "null";
  } else {
    append_json_string(line, failure.operation);
  }
  line += ", ";
  if (!failure.path.empty()) {
    append_json_native_path(line, failure.path);
  } else if (!failure.narrow_path.empty()) {
    append_json_path(line, failure.narrow_path);
  } else {
    line += "\"path\": null";
  }
  line += ", \"message\": ";
  append_json_string(line, failure.message);
  append_system_error(line, failure.code);
  line += "}\n";
  return line;
}

std::string json_totals_line(const json_totals& totals) {
  std::string line = "{\"files_scanned\": ";
  append_number(line, totals.files_scanned);
  line += ", \"bad_files\": ";
  append_number(line, totals.bad_files);
  line += ", \"good_files\": ";
  append_number(line, totals.files_scanned - totals.bad_files);
  line += ", \"failures\": ";
  append_number(line, totals.failures);
  line += ", \"status\": ";
  append_number(line, totals.status);
  if (!totals.interrupted.empty()) {
    line += ", \"interrupted\": ";
    append_json_string(line, totals.interrupted);
  }
  std::array<char, 32> seconds{};
  std::snprintf(seconds.data(), seconds.size(), "%.6f", totals.elapsed_seconds);
  line += ", \"elapsed_seconds\": ";
  line += seconds.data();
  line += "}\n";
  return line;
}

}  // namespace queldrin
