// SPDX-License-Identifier: Apache-2.0
// Small-stack threads on POSIX systems, through pthread attributes, which std::thread cannot set.
// Each thread runs on a stack of its own mapping, unmapped as the thread is joined (unless the join
// leaves it to the process's end): the C library would keep the stacks of joined threads for
// threads to come, and a scan that lets its threads go for want of memory needs that address space
// back.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "system/small_thread_posix.h"

namespace queldrin {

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

bool small_thread::create_system_thread(running& thread) noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  const bool has_stack = map_stack(thread.stack, attributes);
  const auto run = [](void* started) -> void* {
    finish(static_cast<running*>(started));
    return nullptr;
  };
  const int created = has_stack ? ::pthread_create(&thread.handle, &attributes, run, &thread) : -1;
  ::pthread_attr_destroy(&attributes);
  if (created == 0) return true;
  unmap_stack(thread.stack);
  return false;
}

void small_thread::join_system_thread(running& thread) noexcept {
  ::pthread_join(thread.handle, nullptr);
  unmap_stack(thread.stack);
}

void small_thread::let_system_thread_go(running& thread) noexcept {
  ::pthread_detach(thread.handle);
}

}  // namespace queldrin
