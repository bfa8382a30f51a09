// SPDX-License-Identifier: Apache-2.0
// Stage waits on POSIX systems: the standard library's atomic wait, a futex on Linux.
#include "scoring/stage_wait.h"

namespace queldrin {

void wait_for_change(const std::atomic<std::uint32_t>& stage, std::uint32_t seen) noexcept {
  stage.wait(seen, std::memory_order_acquire);
}

void wake_all_waiting(std::atomic<std::uint32_t>& stage) noexcept {
  stage.notify_all();
}

}  // namespace queldrin
