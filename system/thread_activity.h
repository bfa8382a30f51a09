// SPDX-License-Identifier: Apache-2.0
// What a thread of the concurrent scan is doing, as its owner sees it at the end of a run: waiting
// on the scan's own words (it ends as soon as it is told to stop), busy in work that may call the
// system (an open, a listing, a read, which can hold it for as long as the device or the network
// likes), or ended.
#pragma once

#include <atomic>
#include <cstdint>

#include "system/small_thread.h"
#include "system/stage_wait.h"

namespace queldrin {

class thread_activity {
 public:
  // The thread's side; each change wakes an owner that watches.
  void begin_work() noexcept { change(busy); }
  void end_work() noexcept { change(waiting); }
  void mark_ended() noexcept { change(ended); }

  // The owner's side, once the thread has been told to stop and woken: waits until it has ended
  // (true) or is busy (false), so a thread held in the system is never waited for.
  bool wait_until_ended_or_busy() noexcept {
    watchers_.fetch_add(1, std::memory_order_seq_cst);
    std::uint32_t seen = state_.load(std::memory_order_seq_cst);
    while (seen == waiting) {
      wait_for_change(state_, seen);
      seen = state_.load(std::memory_order_seq_cst);
    }
    watchers_.fetch_sub(1, std::memory_order_relaxed);
    return seen == ended;
  }

 private:
  static constexpr std::uint32_t waiting = 0;
  static constexpr std::uint32_t busy = 1;
  static constexpr std::uint32_t ended = 2;

  // The change, then the watchers looked at, both in one total order with the watcher's count and
  // look: either the watcher sees the new state or the thread sees the watcher and wakes it.
  void change(std::uint32_t state) noexcept {
    state_.store(state, std::memory_order_seq_cst);
    if (watchers_.load(std::memory_order_seq_cst) != 0) wake_all_waiting(state_);
  }

  std::atomic<std::uint32_t> state_{waiting};
  std::atomic<std::uint32_t> watchers_{0};
};

// A thread that has been told to stop, ended: joined where it has ended or is about to, left behind
// where it is busy in the system, so that nothing it may be held by holds up the end of the run.
// Whether it was joined (or never started).
inline bool end_or_leave_behind(small_thread& thread, thread_activity& activity,
                                thread_memory_at_join memory = thread_memory_at_join::let_go) noexcept {
  if (!thread.is_started()) return true;
  if (activity.wait_until_ended_or_busy()) {
    thread.join(memory);
    return true;
  }
  thread.leave_behind();
  return false;
}

}  // namespace queldrin
