// The scan controller: the whole console dialogue of one run, from the banner to the closing wait.
// It takes its streams and the console clear as parameters, so a test can drive a complete run.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace queldrin {

inline constexpr int complete_run_status = 0;
inline constexpr int handled_failure_status = 1;  // invalid folder, a file that cannot be read
inline constexpr int raised_error_status = 2;     // a failed file-system operation, out of memory

inline constexpr char out_of_memory_line[] = "out of memory\n";

struct console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::function<void()> clear_console;  // called with out already flushed
  bool flush_after_marker = false;      // show progress markers one by one on a terminal
  unsigned reader_threads = 0;          // threads that read files ahead; 0 reads each in its turn
};

// One run. argument_count counts the program's own name, as main's argc does. Every error that
// a file-system operation or a conversion raises ends the run with one line on err.
int run_scanner(int argument_count, const char* const argument_texts[], const console& io);

// The way out for memory that ran out once the streams are ready: out flushed, then
// out_of_memory_line on err; gives raised_error_status to return.
int report_out_of_memory(std::ostream& out, std::ostream& err);

// A path's narrow text between double quotes, with a backslash before every double quote and
// backslash, and control bytes (below 0x20, and 0x7F) written as a backslash and three octal
// digits, so that no file name can forge a line or drive the terminal.
std::string quoted_form(std::string_view narrow_text);

// A system's message on one line: no line end after it (some systems end their messages with
// one, after a full stop of their own script), and a space for any line break inside.
std::string one_line(std::string_view message);

// The same text unquoted, with single backslashes and control bytes written as octal escapes.
std::string shown_form(std::string_view narrow_text);

}  // namespace queldrin
