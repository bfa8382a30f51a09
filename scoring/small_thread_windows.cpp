// SPDX-License-Identifier: Apache-2.0
// Small-stack threads on Windows: _beginthreadex (CreateThread readied for the C runtime) with a
// reserved stack of its own size.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <process.h>

#include <new>
#include <utility>

#include "scoring/small_thread.h"

namespace queldrin {
namespace {

constexpr unsigned stack_size = 256 * 1024;

unsigned __stdcall run_body(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}

}  // namespace

struct small_thread::running {
  std::function<void()> body;
  HANDLE handle = nullptr;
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
  started->handle = reinterpret_cast<HANDLE>(
      ::_beginthreadex(nullptr, stack_size, run_body, &started->body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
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

}  // namespace queldrin
