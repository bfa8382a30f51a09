// SPDX-License-Identifier: Apache-2.0
// A small thread's record on POSIX systems: the shared core, the pthread and its own stack.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include "system/small_thread.h"

namespace queldrin {

struct small_thread::running : running_core {
  pthread_t handle{};
  void* stack = MAP_FAILED;  // none where the system's default stack is used
};

}  // namespace queldrin
