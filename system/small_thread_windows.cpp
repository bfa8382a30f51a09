// SPDX-License-Identifier: Apache-2.0
// Small-stack threads on Windows: _beginthreadex (CreateThread readied for the C runtime) with a
// reserved stack of its own size.
#include <process.h>

#include "system/small_thread_windows.h"

namespace queldrin {

bool small_thread::create_system_thread(running& thread) noexcept {
  const auto run = [](void* started) -> unsigned {
    finish(static_cast<running*>(started));
    return 0;
  };
  thread.handle = reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, static_cast<unsigned>(small_thread_stack_size),
                                                            run, &thread, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  return thread.handle != nullptr;
}

// The system lets a thread's stack go as the thread ends.
void small_thread::join_system_thread(running& thread) noexcept {
  ::WaitForSingleObject(thread.handle, INFINITE);
  ::CloseHandle(thread.handle);
}

void small_thread::let_system_thread_go(running& thread) noexcept {
  ::CloseHandle(thread.handle);
}

}  // namespace queldrin
