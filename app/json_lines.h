// SPDX-License-Identifier: Apache-2.0
// The run as JSON Lines, for scripts: one object per file scanned, one per failure, and the totals
// last. Paths keep every byte: a path that is not well-formed UTF-8 also comes as hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "scoring/score.h"
#include "walk/walk.h"

namespace queldrin {

// "path": the path as a JSON string, every well-formed UTF-8 character as itself but for the ones
// JSON must escape and the controls a terminal acts on (C0, DEL, C1, the bidirectional controls,
// the line and paragraph separators), which are written as \uXXXX; and where any byte is not part
// of well-formed UTF-8, that byte as U+FFFD there, and "path_hex" beside it with every byte of the
// path as two lowercase hex digits. narrow_text is a path as the scanner names it (on Windows, in
// the code page; it is turned back into its native form, whose UTF-16 the UTF-8 is made of).
void append_json_path(std::string& line, std::string_view narrow_text);
void append_json_native_path(std::string& line, native_view path);

// The object of one file scanned.
std::string json_file_line(const score_result& result);

// The object of one failure: what failed in words, the operation (empty: none), the path (empty:
// none), the system's message, and the system's error where there is one: "errno" with its
// symbolic name (a number where it has none known here), or on Windows "win32_error" with the
// Win32 error's number.
struct json_failure {
  std::string_view error{};
  std::string_view operation{};
  std::string narrow_path{};
  native_path path{};  // where the failure names a native path with no narrow form
  std::string message{};
  std::error_code code{};
};

std::string json_failure_line(const json_failure& failure);

struct json_totals {
  std::int64_t files_scanned = 0;
  std::int64_t bad_files = 0;
  std::int64_t failures = 0;
  int status = 0;
  std::string_view interrupted{};  // the signal that ended the run ("SIGINT"); empty: none
  double elapsed_seconds = 0.0;
};
std::string json_totals_line(const json_totals& totals);

// A JSON string of any text, escaped as above (for messages).
void append_json_string(std::string& line, std::string_view text);

}  // namespace queldrin
