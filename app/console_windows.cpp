// The console on Windows: the command processor's own clear command, its result not examined.
#include <io.h>
#include <stdio.h>

#include <cstdlib>

#include "app/console.h"

namespace queldrin {

void prepare_console_streams() {}

bool is_terminal_output() {
  return ::_isatty(::_fileno(stdout)) != 0;
}

void clear_real_console() {
  static_cast<void>(std::system("cls"));
}

}  // namespace queldrin
