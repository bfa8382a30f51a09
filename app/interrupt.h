// SPDX-License-Identifier: Apache-2.0
// The end of a run by an interrupt, taken on a thread of its own so that the run's last lines are
// written whatever its other threads are waiting for: SIGINT, SIGTERM and SIGHUP on POSIX systems,
// Ctrl-C, Ctrl-Break and a closed console on Windows. One file per platform.
#pragma once

#include <functional>
#include <string_view>

namespace queldrin {

struct interrupt_signal {
  std::string_view name;  // "SIGINT"
  int status;             // what a shell reports for a job the signal ended: 128 + its number
};

// From now on the interrupts are taken by a thread of their own: last_lines is called there for the
// first one, and the process then ends as that interrupt ends it by default. Call it before any
// other thread is started, so that those threads leave the interrupts to that one. A signal the
// process was started with ignored (nohup) stays ignored. False where no thread could be had: the
// interrupts then keep their default end.
bool take_interrupts(std::function<void(const interrupt_signal&)> last_lines) noexcept;

}  // namespace queldrin
