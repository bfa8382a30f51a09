// SPDX-License-Identifier: Apache-2.0
// Stage waits on Windows through the system's address waits. mingw-w64's standard library
// implements atomic waits with a wake-up that can be lost, so the system is asked directly,
// as MSVC's library does.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "system/stage_wait.h"

namespace queldrin {

// The stage is read through the atomic's own storage, which is the plain 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void wait_for_change(const std::atomic<std::uint32_t>& stage, std::uint32_t seen) noexcept {
  auto* address = const_cast<std::atomic<std::uint32_t>*>(&stage);
  ::WaitOnAddress(address, &seen, sizeof seen, INFINITE);
}

// The system's timer ticks every 15.6 ms by default, so a short wait may last that long.
void wait_for_change_at_most(const std::atomic<std::uint32_t>& stage, std::uint32_t seen,
                             std::chrono::microseconds longest) noexcept {
  if (longest.count() <= 0) return wait_for_change(stage, seen);
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(longest).count();
  auto* address = const_cast<std::atomic<std::uint32_t>*>(&stage);
  ::WaitOnAddress(address, &seen, sizeof seen, static_cast<DWORD>(milliseconds));
}

const bool stage_waits_time_out = true;

void wake_all_waiting(std::atomic<std::uint32_t>& stage) noexcept {
  ::WakeByAddressAll(&stage);
}

}  // namespace queldrin
