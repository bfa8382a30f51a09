// SPDX-License-Identifier: Apache-2.0
// A thread with a small stack, for the walk and the readers: their work never goes deep, and a
// default stack (8 MiB on Linux) would take far more address space than reading one by one needs
// in all (one file per platform).
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace queldrin {

class small_thread {
 public:
  small_thread() noexcept;
  ~small_thread();  // joins a thread still running
  small_thread(const small_thread&) = delete;
  small_thread& operator=(const small_thread&) = delete;
  small_thread(small_thread&& other) noexcept;
  small_thread& operator=(small_thread&&) = delete;

  // Runs body on a new thread; false, with nothing started, when the system gives no thread or
  // there is no memory for one, not even to hold the body. Never raises.
  template <typename Body>
  bool start(Body&& body) noexcept {
    try {
      return start_function(std::function<void()>(std::forward<Body>(body)));
    } catch (...) {
      return false;
    }
  }
  void join() noexcept;

 private:
  bool start_function(std::function<void()> body) noexcept;

  struct running;
  std::unique_ptr<running> thread_;
};

}  // namespace queldrin
