// SPDX-License-Identifier: Apache-2.0
// Small-stack threads on POSIX systems, through pthread attributes, which std::thread cannot set.
#include <pthread.h>

#include <atomic>
#include <new>
#include <utility>

#include "system/small_thread.h"

namespace queldrin {

struct small_thread::running {
  std::function<void()> body;
  pthread_t handle{};
  std::atomic<int> state{running_on};
};

void* small_thread::run(void* started) {
  auto* thread = static_cast<running*>(started);
  thread->body();
  if (thread->state.exchange(finished) == left_behind_state) delete thread;
  return nullptr;
}

void small_thread::running_deleter::operator()(running* thread) const noexcept {
  delete thread;
}

bool small_thread::start_function(std::function<void()> body) noexcept {
  join();
  auto started = std::unique_ptr<running, running_deleter>(new (std::nothrow) running{std::move(body)});
  if (!started) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  if (small_thread_stack_size != 0) static_cast<void>(::pthread_attr_setstacksize(&attributes, small_thread_stack_size));
  const int created = ::pthread_create(&started->handle, &attributes, run, started.get());
  ::pthread_attr_destroy(&attributes);
  if (created != 0) return false;
  thread_ = std::move(started);
  return true;
}

void small_thread::join() noexcept {
  if (!thread_) return;
  ::pthread_join(thread_->handle, nullptr);
  thread_.reset();
}

// Whichever of the thread's end and this comes second frees what the thread runs.
void small_thread::leave_behind() noexcept {
  if (!thread_) return;
  ::pthread_detach(thread_->handle);
  running* thread = thread_.release();
  if (thread->state.exchange(left_behind_state) == finished) delete thread;
}

}  // namespace queldrin
