// SPDX-License-Identifier: Apache-2.0
// The console on POSIX systems: a terminal is cleared by its own escape sequence, since there is
// no "cls"; redirected output gets nothing, so logs and pipes stay clean.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "app/console.h"
#include "system/resources.h"

namespace queldrin {

namespace {
constexpr std::string_view clear_sequence = "\033[H\033[2J\033[3J";  // home, screen, scrollback
}

void prepare_process() {
  // A reader that goes away (scanner | head) would otherwise kill the run with SIGPIPE at any write,
  // the threads' included; ignored, the failed write gives EPIPE, and the dialogue ends the run by
  // SIGPIPE itself once what it writes has been given up on (end_as_closed_pipe_does).
  ::signal(SIGPIPE, SIG_IGN);
  // The walk keeps one descriptor per level of depth open: the hard limit is the real one.
  raise_descriptor_limit();
  // Grown now, while this is the only thread: once another runs (the interrupt's, in JSON), the
  // system makes the grower wait a grace period for all of them, tens of milliseconds.
  reserve_descriptor_table();
  // The threads share a few heaps, not one each.
  bound_heaps_among_threads();
}

bool is_terminal_output() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::size_t error_terminal_width() {
  constexpr std::size_t width_where_unknown = 80;
  if (::isatty(STDERR_FILENO) != 1) return 0;
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return width_where_unknown;
  return size.ws_col;
}

void clear_real_console() {
  if (!is_terminal_output()) return;
  std::cout << clear_sequence;
  std::cout.flush();
}

bool clear_reaches_console() {
  return is_terminal_output();
}

void forget_last_write_error() {
  errno = 0;
}

std::error_code last_write_error() {
  return {errno, std::generic_category()};
}

bool is_closed_pipe(std::error_code failure) {
  return failure == std::errc::broken_pipe;
}

void end_as_closed_pipe_does() {
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
}

bool is_help_argument(std::string_view argument) {
  return argument == "--help";
}

std::string_view manual_reference_text() {
  return "The manual: man queldrin-scanner\n";
}

std::string_view platform_usage_text() {
  return "A folder named like an option is scanned when given as ./--help, or after --.\n";
}

}  // namespace queldrin
