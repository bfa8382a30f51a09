// SPDX-License-Identifier: Apache-2.0
// Interrupts on POSIX systems: blocked in every thread, and waited for with sigwait by one of them,
// which has the last lines written and then raises the signal again with its default action.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "app/interrupt.h"
#include "system/small_thread.h"

namespace queldrin {
namespace {

struct taken_signal {
  int number;
  interrupt_signal told;
};
constexpr taken_signal taken_signals[] = {
    {SIGINT, {"SIGINT", 128 + SIGINT}},
    {SIGTERM, {"SIGTERM", 128 + SIGTERM}},
    {SIGHUP, {"SIGHUP", 128 + SIGHUP}},
};

bool is_ignored(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

[[noreturn]] void end_as_signal_does(int number) {
  ::signal(number, SIG_DFL);
  sigset_t just_it;
  sigemptyset(&just_it);
  sigaddset(&just_it, number);
  ::pthread_sigmask(SIG_UNBLOCK, &just_it, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // where the signal did not end the process after all
}

}  // namespace

bool take_interrupts(std::function<void(const interrupt_signal&)> last_lines) noexcept {
  sigset_t signals;
  sigemptyset(&signals);
  for (const taken_signal& taken : taken_signals) {
    if (!is_ignored(taken.number)) sigaddset(&signals, taken.number);
  }
  sigset_t before;
  if (::pthread_sigmask(SIG_BLOCK, &signals, &before) != 0) return false;
  small_thread taker;
  const bool started = taker.start([signals, last_lines = std::move(last_lines)] {
    int number = 0;
    while (::sigwait(&signals, &number) != 0) {
    }
    for (const taken_signal& taken : taken_signals) {
      if (taken.number == number) last_lines(taken.told);
    }
    end_as_signal_does(number);
  });
  if (!started) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
  }
  // It waits until the process ends, by the signal or by the run's own end.
  taker.leave_behind();
  return true;
}

}  // namespace queldrin
