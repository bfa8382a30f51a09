// SPDX-License-Identifier: Apache-2.0
// The entry point: wires the real streams and console into one scan run.
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <new>

#include "app/console.h"
#include "app/interrupt.h"
#include "app/scan.h"
#include "system/processors.h"
#include "system/resources.h"

namespace {

// The C++ runtime sets memory aside to throw bad_alloc with as it loads; where even that could not
// be had, the first bad_alloc would end the process without a word. So memory that is not there at
// the start is said at once: a process that can take this much can also throw.
constexpr std::size_t memory_to_start = 64 * 1024;

// Readies the C++ standard streams. When that runs out of memory they are left half made, so the
// one line goes out through the C runtime's own error stream, which needs no memory.
bool ready_standard_streams() {
  try {
    // The dialogue flushes where it needs to; standard output is otherwise buffered in full.
    std::ios::sync_with_stdio(false);
    return true;
  } catch (const std::bad_alloc&) {
    std::fputs(queldrin::out_of_memory_line, stderr);
    return false;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!queldrin::has_memory_left(memory_to_start)) {
    std::fputs(queldrin::out_of_memory_line, stderr);
    return queldrin::system_failure_status;
  }
  if (!ready_standard_streams()) return queldrin::system_failure_status;
  try {
    queldrin::prepare_process();
    const queldrin::console_streams io{std::cin, std::cout, std::cerr, queldrin::clear_real_console,
                                       queldrin::clear_reaches_console(), queldrin::is_terminal_output(),
                                       queldrin::scan_policy{.processors = queldrin::usable_processors(),
                                                              .process_ends_with_run = true},
                                       queldrin::end_as_closed_pipe_does, queldrin::take_interrupts};
    return queldrin::run_scanner(argc, argv, io);
  } catch (const std::bad_alloc&) {
    return queldrin::report_out_of_memory(std::cout, std::cerr);
  }
}
