// SPDX-License-Identifier: Apache-2.0
// A small thread's record on Windows: the shared core and the thread's handle.
#pragma once

#include "system/win32.h"

#include "system/small_thread.h"

namespace queldrin {

struct small_thread::running : running_core {
  HANDLE handle = nullptr;
};

}  // namespace queldrin
