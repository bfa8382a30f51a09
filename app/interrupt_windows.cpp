// SPDX-License-Identifier: Apache-2.0
// Interrupts on Windows: a console control handler, which the system runs on a thread of its own;
// once the last lines are written it hands the event on, so that the process ends as it would have.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>

#include "app/interrupt.h"

namespace queldrin {
namespace {

// The handler is given no context of its own, so what it calls is kept here; set once, before the
// handler is added, and never changed after.
std::function<void(const interrupt_signal&)>* last_lines_of_run = nullptr;
std::atomic<bool> interrupt_taken{false};

BOOL WINAPI on_console_event(DWORD event) {
  // The numbers the C runtime gives the signals that these events raise there.
  interrupt_signal told{"SIGINT", 128 + 2};
  if (event == CTRL_BREAK_EVENT) told = {"SIGBREAK", 128 + 21};
  if (event == CTRL_CLOSE_EVENT) told = {"SIGHUP", 128 + 1};
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (!interrupt_taken.exchange(true)) (*last_lines_of_run)(told);
  return FALSE;  // the next handler, the system's, ends the process
}

}  // namespace

bool take_interrupts(std::function<void(const interrupt_signal&)> last_lines) noexcept {
  try {
    last_lines_of_run = new std::function<void(const interrupt_signal&)>(std::move(last_lines));
  } catch (...) {
    return false;
  }
  return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

}  // namespace queldrin
