// SPDX-License-Identifier: Apache-2.0
// The console on Windows: the command processor's own clear command, its result not examined,
// and /? as well as --help.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "app/console.h"
#include "system/resources.h"

// mingw-w64's start-up code can expand wildcards in the arguments; a folder text such as *.exe
// must reach the scanner as typed.
#if defined(__MINGW32__)
extern "C" {
int _dowildcard = 0;
}
#endif

namespace queldrin {

void prepare_process() {}

// A real console only: _isatty is also true for the NUL device.
bool is_terminal_output() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::size_t error_terminal_width() {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &screen)) return 0;
  return static_cast<std::size_t>(screen.srWindow.Right - screen.srWindow.Left + 1);
}

void clear_real_console() {
  static_cast<void>(std::system("cls"));
}

bool clear_reaches_console() {
  return true;
}

void forget_last_write_error() {
  _doserrno = 0;
  errno = 0;
}

std::error_code last_write_error() {
  if (_doserrno != 0) return {static_cast<int>(_doserrno), std::system_category()};
  return {errno, std::generic_category()};
}

bool is_closed_pipe(std::error_code failure) {
  if (failure.category() == std::system_category()) {
    return failure.value() == ERROR_NO_DATA || failure.value() == ERROR_BROKEN_PIPE ||
           failure.value() == ERROR_PIPE_NOT_CONNECTED;
  }
  return failure == std::errc::broken_pipe;
}

void end_as_closed_pipe_does() {}

bool is_help_argument(std::string_view argument) {
  return argument == "--help" || argument == "/?";
}

std::string_view manual_reference_text() {
  return "More in how-to-run.txt, beside the program in its zip.\n";
}

std::string_view platform_usage_text() {
  return "/? asks for this text too. A folder named like an option is scanned when given as .\\--help,\n"
         "or after --. In PowerShell: .\\queldrin-scanner.exe FOLDER\n";
}

}  // namespace queldrin
