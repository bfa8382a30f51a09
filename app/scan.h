// SPDX-License-Identifier: Apache-2.0
// The scan controller: the whole console dialogue of one run, from the banner to the closing wait.
// It takes its streams and the console clear as parameters, so a test can drive a complete run.
#pragma once

#include <functional>
#include <iosfwd>

#include "pipeline/policy.h"

namespace queldrin {

struct interrupt_signal;

inline constexpr int complete_run_status = 0;  // also --help and --version
inline constexpr int cannot_scan_status = 1;  // not a folder, or a file that cannot be opened or read
inline constexpr int system_failure_status = 2;  // a file-system query, memory or standard output failed

inline constexpr char out_of_memory_line[] = "out of memory\n";

// The streams and the console that one run talks to.
struct console_streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::function<void()> clear_console;  // called with out already flushed
  bool clears_console = true;           // false: clear_console writes nothing, so out is not flushed for it
  bool flush_after_marker = false;      // show progress markers one by one on a terminal
  scan_policy policy{};                 // how files are read: one processor reads each in its turn
  // Called where standard output failed because its reader went away (a closed pipe): the process
  // may end there as a pipeline expects; where it returns, the run ends silently with status 2.
  std::function<void()> on_closed_pipe{};
  // Where given, how the JSON mode has an interrupt end the run with its totals (interrupt.h).
  bool (*take_interrupts)(std::function<void(const interrupt_signal&)> last_lines) noexcept = nullptr;
};

// One run. argument_count counts the program's own name, as main's argc does. Every error that
// a file-system operation, a conversion or a write to out raises ends the run with one line on err;
// a write to out that failed on the way to another failure's line is said after that line.
int run_scanner(int argument_count, const char* const argument_texts[], const console_streams& io);

// The way out for memory that ran out once the streams are ready: out flushed, then
// out_of_memory_line on err; gives system_failure_status to return.
int report_out_of_memory(std::ostream& out, std::ostream& err);

}  // namespace queldrin
