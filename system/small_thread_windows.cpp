// SPDX-License-Identifier: Apache-2.0
// Small-stack threads on Windows: _beginthreadex (CreateThread readied for the C runtime) with a
// reserved stack of its own size.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <process.h>

#include <atomic>
#include <new>
#include <utility>

#include "system/small_thread.h"

namespace queldrin {

struct small_thread::running {
  std::function<void()> body;
  HANDLE handle = nullptr;
  std::atomic<int> state{running_on};
};

unsigned __stdcall small_thread::run(void* started) {
  auto* thread = static_cast<running*>(started);
  thread->body();
  if (thread->state.exchange(finished) == left_behind_state) delete thread;
  return 0;
}

void small_thread::running_deleter::operator()(running* thread) const noexcept {
  delete thread;
}

bool small_thread::start_function(std::function<void()> body) noexcept {
  join();
  auto started = std::unique_ptr<running, running_deleter>(new (std::nothrow) running{std::move(body)});
  if (!started) return false;
  started->handle = reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, static_cast<unsigned>(small_thread_stack_size),
                                                              run, started.get(),
                                                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (started->handle == nullptr) return false;
  thread_ = std::move(started);
  return true;
}

void small_thread::join() noexcept {
  if (!thread_) return;
  ::WaitForSingleObject(thread_->handle, INFINITE);
  ::CloseHandle(thread_->handle);
  thread_.reset();
}

// Whichever of the thread's end and this comes second frees what the thread runs.
void small_thread::leave_behind() noexcept {
  if (!thread_) return;
  ::CloseHandle(thread_->handle);
  running* thread = thread_.release();
  if (thread->state.exchange(left_behind_state) == finished) delete thread;
}

}  // namespace queldrin
