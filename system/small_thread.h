// SPDX-License-Identifier: Apache-2.0
// A thread with a small stack, for the workers of the scan: their work never goes deep, and a
// default stack (8 MiB on Linux) would take far more address space than reading
// one by one needs in all. The life of a thread is shared (small_thread.cpp); creating, joining
// and letting go of the system's thread is one file per platform.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace queldrin {

// The stack each of these threads reserves; the sanitizers' frames and reports need far more, so
// their builds keep the platform's default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t small_thread_stack_size = 0;  // the default
#else
inline constexpr std::size_t small_thread_stack_size = 256 * 1024;
#endif

class small_thread {
 public:
  small_thread() noexcept = default;
  ~small_thread() { join(); }  // joins a thread still running
  small_thread(const small_thread&) = delete;
  small_thread& operator=(const small_thread&) = delete;
  small_thread(small_thread&& other) noexcept = default;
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
  bool is_started() const noexcept { return thread_ != nullptr; }
  void join() noexcept;  // and lets go of the memory it ran on
  // Lets the thread run on to its end unjoined, its resources freed by the system then: for a
  // thread that may be held in the system by a call that a run which is over will never use.
  void leave_behind() noexcept;

 private:
  bool start_function(std::function<void()> body) noexcept;

  // What every platform's thread record holds: the body, and whether the thread has finished or
  // been left behind, whichever came first (the second frees the record).
  struct running_core {
    std::function<void()> body;
    std::atomic<int> state{0};
  };
  static constexpr int running_on = 0;
  static constexpr int finished = 1;
  static constexpr int left_behind_state = 2;

  struct running;  // the platform's own: a running_core and the system's handle
  struct running_deleter {
    void operator()(running* thread) const noexcept;
  };

  // The platform's half.
  static running* new_running(std::function<void()> body) noexcept;
  static running_core& core_of(running& thread) noexcept;
  static bool create_system_thread(running& thread) noexcept;  // which runs finish(&thread)
  static void join_system_thread(running& thread) noexcept;
  static void let_system_thread_go(running& thread) noexcept;

  // The shared half: the body, then its end told.
  static void finish(running* thread) noexcept;

  std::unique_ptr<running, running_deleter> thread_;
};

}  // namespace queldrin
