// SPDX-License-Identifier: Apache-2.0
// Small-stack threads on POSIX systems, through pthread attributes, which std::thread cannot set.
// Each thread runs on a stack of its own mapping, unmapped as the thread is joined: the C library
// would keep the stacks of joined threads for threads to come, and a scan that lets its threads go
// for want of memory needs that address space back.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

#include "system/small_thread.h"

namespace queldrin {

struct small_thread::running {
  std::function<void()> body;
  pthread_t handle{};
  std::atomic<int> state{running_on};
  void* stack = MAP_FAILED;  // none where the system's default stack is used
};

namespace {

// A stack of small_thread_stack_size bytes with a guard page below it, where a size is set.
bool map_stack(void*& stack, pthread_attr_t& attributes) {
  if (small_thread_stack_size == 0) return true;
  stack = ::mmap(nullptr, small_thread_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                 -1, 0);
  if (stack == MAP_FAILED) return false;
  static_cast<void>(::mprotect(stack, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE));
  return ::pthread_attr_setstack(&attributes, stack, small_thread_stack_size) == 0;
}

void unmap_stack(void*& stack) {
  if (stack != MAP_FAILED) ::munmap(stack, small_thread_stack_size);
  stack = MAP_FAILED;
}

}  // namespace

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
  const bool has_stack = map_stack(started->stack, attributes);
  const int created = has_stack ? ::pthread_create(&started->handle, &attributes, run, started.get()) : -1;
  ::pthread_attr_destroy(&attributes);
  if (created != 0) {
    unmap_stack(started->stack);
    return false;
  }
  thread_ = std::move(started);
  return true;
}

void small_thread::join() noexcept {
  if (!thread_) return;
  ::pthread_join(thread_->handle, nullptr);
  unmap_stack(thread_->stack);
  thread_.reset();
}

// Whichever of the thread's end and this comes second frees what the thread runs; its stack stays
// mapped, since the thread may still run on it when the process ends.
void small_thread::leave_behind() noexcept {
  if (!thread_) return;
  ::pthread_detach(thread_->handle);
  running* thread = thread_.release();
  if (thread->state.exchange(left_behind_state) == finished) delete thread;
}

}  // namespace queldrin
