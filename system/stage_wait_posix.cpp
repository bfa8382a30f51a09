// SPDX-License-Identifier: Apache-2.0
// Stage waits on POSIX systems: a private futex on Linux, asked directly, since the standard
// library's atomic wait first spins and yields the processor over and over; the standard library's
// atomic wait elsewhere.
#include "system/stage_wait.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#endif

namespace queldrin {

#if defined(__linux__)

// The futex word is the atomic's own storage, the plain 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

namespace {

long futex(const std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout) noexcept {
  return ::syscall(SYS_futex, const_cast<std::atomic<std::uint32_t>*>(&word), operation | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, 0);
}

}  // namespace

void wait_for_change(const std::atomic<std::uint32_t>& stage, std::uint32_t seen) noexcept {
  // The system compares the word with seen itself, so a change just before the call is not missed.
  static_cast<void>(futex(stage, FUTEX_WAIT, seen, nullptr));
}

void wait_for_change_at_most(const std::atomic<std::uint32_t>& stage, std::uint32_t seen,
                             std::chrono::microseconds longest) noexcept {
  if (longest.count() <= 0) return wait_for_change(stage, seen);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(longest);
  const timespec timeout{static_cast<std::time_t>(seconds.count()),
                         static_cast<long>(std::chrono::nanoseconds(longest - seconds).count())};
  static_cast<void>(futex(stage, FUTEX_WAIT, seen, &timeout));
}

const bool stage_waits_time_out = true;

void wake_all_waiting(std::atomic<std::uint32_t>& stage) noexcept {
  static_cast<void>(futex(stage, FUTEX_WAKE, INT_MAX, nullptr));
}

#else

void wait_for_change(const std::atomic<std::uint32_t>& stage, std::uint32_t seen) noexcept {
  stage.wait(seen, std::memory_order_acquire);
}

void wait_for_change_at_most(const std::atomic<std::uint32_t>& stage, std::uint32_t seen,
                             std::chrono::microseconds) noexcept {
  wait_for_change(stage, seen);
}

const bool stage_waits_time_out = false;

void wake_all_waiting(std::atomic<std::uint32_t>& stage) noexcept {
  stage.notify_all();
}

#endif

}  // namespace queldrin
