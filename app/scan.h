// SPDX-License-Identifier: Apache-2.0
// The scan controller: the whole console dialogue of one run, from the banner to the closing wait.
// It takes its streams and the console clear as parameters, so a test can drive a complete run.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

namespace queldrin {

inline constexpr int complete_run_status = 0;  // also --help and --version
inline constexpr int cannot_scan_status = 1;  // not a folder, or a file that cannot be opened or read
inline constexpr int system_failure_status = 2;  // a file-system query, memory or standard output failed

inline constexpr char out_of_memory_line[] = "out of memory\n";

// Files scored one by one before any thread is started, so that a run over a few files pays for
// none; the walk and the readers then take over where it stands.
inline constexpr std::int64_t files_before_reading_ahead = 16;

// The streams and the console that one run talks to.
struct console_streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  std::function<void()> clear_console;  // called with out already flushed
  bool flush_after_marker = false;      // show progress markers one by one on a terminal
  unsigned reader_threads = 0;          // most threads that read files ahead; 0 reads each in its turn
  unsigned usable_processors = 0;       // the processors the run may use; 0: asked where needed
  std::int64_t files_read_first = files_before_reading_ahead;  // one by one, before reading ahead
};

// One run. argument_count counts the program's own name, as main's argc does. Every error that
// a file-system operation, a conversion or a write to out raises ends the run with one line on err.
int run_scanner(int argument_count, const char* const argument_texts[], const console_streams& io);

// The way out for memory that ran out once the streams are ready: out flushed, then
// out_of_memory_line on err; gives system_failure_status to return.
int report_out_of_memory(std::ostream& out, std::ostream& err);

}  // namespace queldrin
