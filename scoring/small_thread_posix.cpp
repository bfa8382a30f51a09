// SPDX-License-Identifier: Apache-2.0
// Small-stack threads on POSIX systems, through pthread attributes, which std::thread cannot set.
#include <pthread.h>

#include <new>
#include <utility>

#include "scoring/small_thread.h"

namespace queldrin {
namespace {

// The walk and a reader need a few KiB; the sanitizers' frames and reports need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t stack_size = 0;  // the default
#else
constexpr std::size_t stack_size = 256 * 1024;
#endif

void* run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

struct small_thread::running {
  std::function<void()> body;
  pthread_t handle{};
};

// Defined beside the platform's own running, which must be complete wherever it is created,
// moved or destroyed.
small_thread::small_thread() noexcept = default;

small_thread::small_thread(small_thread&& other) noexcept = default;

small_thread::~small_thread() {
  join();
}

bool small_thread::start_function(std::function<void()> body) noexcept {
  join();
  auto started = std::unique_ptr<running>(new (std::nothrow) running{std::move(body)});
  if (!started) return false;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  if (stack_size != 0) static_cast<void>(::pthread_attr_setstacksize(&attributes, stack_size));
  const int created = ::pthread_create(&started->handle, &attributes, run_body, &started->body);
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

}  // namespace queldrin
