// SPDX-License-Identifier: Apache-2.0
// Blocking on a 32-bit stage word until another thread changes it: the one way the concurrent scan
// waits where work flows, so no lock is taken per file. One file per platform.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace queldrin {

// Returns once stage may no longer hold seen (it can return early; the caller looks again).
void wait_for_change(const std::atomic<std::uint32_t>& stage, std::uint32_t seen) noexcept;

// The same, returning at the latest after longest where the system's waits can time out
// (stage_waits_time_out); a longest of zero, or a system whose waits cannot time out, waits like
// wait_for_change.
void wait_for_change_at_most(const std::atomic<std::uint32_t>& stage, std::uint32_t seen,
                             std::chrono::microseconds longest) noexcept;
extern const bool stage_waits_time_out;

// Wakes every thread waiting for stage to change.
void wake_all_waiting(std::atomic<std::uint32_t>& stage) noexcept;

// One turn of a spin: a pause that spares the core's other hardware thread where there is one.
inline void relax_processor() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#endif
}

}  // namespace queldrin
