// The console on POSIX systems: a terminal is cleared by its own escape sequence, since there is
// no "cls"; redirected output gets nothing, so logs and pipes stay clean.
#include <unistd.h>

#include <iostream>
#include <string_view>

#include "app/console.h"

namespace queldrin {

namespace {
constexpr std::string_view clear_sequence = "\033[H\033[2J\033[3J";  // home, screen, scrollback
}

bool is_terminal_output() {
  return ::isatty(STDOUT_FILENO) == 1;
}

void clear_real_console() {
  if (!is_terminal_output()) return;
  std::cout << clear_sequence;
  std::cout.flush();
}

}  // namespace queldrin
