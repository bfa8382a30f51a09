// SPDX-License-Identifier: Apache-2.0
// Usable processors on Windows: the process's affinity mask (start /affinity, job objects).
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "system/processors.h"

namespace queldrin {

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) || process_mask == 0) {
    return std::max(std::thread::hardware_concurrency(), 1U);
  }
  return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
}

}  // namespace queldrin
