// SPDX-License-Identifier: Apache-2.0
// The life of a small thread, the same on every platform: started with its body, joined, or left
// behind to free what it runs when it ends.
#include "system/small_thread.h"

#include <new>
#include <utility>

#if defined(_WIN32)
#include "system/small_thread_windows.h"
#else
#include "system/small_thread_posix.h"
#endif

namespace queldrin {

small_thread::running* small_thread::new_running(std::function<void()> body) noexcept {
  running* thread = new (std::nothrow) running;
  if (thread != nullptr) thread->body = std::move(body);
  return thread;
}

small_thread::running_core& small_thread::core_of(running& thread) noexcept {
  return thread;
}

void small_thread::running_deleter::operator()(running* thread) const noexcept {
  delete thread;
}

bool small_thread::start_function(std::function<void()> body) noexcept {
  join();
  std::unique_ptr<running, running_deleter> started(new_running(std::move(body)));
  if (!started || !create_system_thread(*started)) return false;
  thread_ = std::move(started);
  return true;
}

void small_thread::join() noexcept {
  if (!thread_) return;
  join_system_thread(*thread_);
  thread_.reset();
}

// Whichever of the thread's end and this comes second frees what the thread runs; on POSIX
// systems its stack stays mapped, since the thread may still run on it when the process ends.
void small_thread::leave_behind() noexcept {
  if (!thread_) return;
  let_system_thread_go(*thread_);
  running* thread = thread_.release();
  if (core_of(*thread).state.exchange(left_behind_state) == finished) running_deleter{}(thread);
}

void small_thread::finish(running* thread) noexcept {
  running_core& core = core_of(*thread);
  core.body();
  if (core.state.exchange(finished) == left_behind_state) running_deleter{}(thread);
}

}  // namespace queldrin
