// SPDX-License-Identifier: Apache-2.0
// Clang's thread-safety annotations behind short names, and a mutex that carries them, so that
// -Wthread-safety checks what guards shared state; other compilers see plain code.
#pragma once

#include <condition_variable>
#include <mutex>

#include "system/spin.h"

#if defined(__clang__)
#define QUELDRIN_THREAD_ANNOTATION(attribute) __attribute__((attribute))
#else
#define QUELDRIN_THREAD_ANNOTATION(attribute)
#endif

#define CAPABILITY(name) QUELDRIN_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY QUELDRIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(guard) QUELDRIN_THREAD_ANNOTATION(guarded_by(guard))
#define PT_GUARDED_BY(guard) QUELDRIN_THREAD_ANNOTATION(pt_guarded_by(guard))
#define REQUIRES(...) QUELDRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUELDRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUELDRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) QUELDRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(capability) QUELDRIN_THREAD_ANNOTATION(assert_capability(capability))
#define NO_THREAD_SAFETY_ANALYSIS QUELDRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace queldrin {

class CAPABILITY("mutex") annotated_mutex {
 public:
  // A holder lets go within a microsecond or so, much less than a sleep and its wake-up take: a
  // taker that finds it held tries again a while before it sleeps.
  void lock() ACQUIRE() {
    for (int turn = 0; turn < turns_before_sleeping; ++turn) {
      if (mutex_.try_lock()) return;
      relax_processor();
    }
    mutex_.lock();
  }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis that this thread holds the mutex, where it cannot follow that itself.
  void assert_held() const ASSERT_CAPABILITY(this) {}
  // Lets the mutex go while it waits to be woken, and holds it again before it returns; a wake
  // may come with nothing changed, so the caller tests what it waits for again.
  void wait(std::condition_variable& condition) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    condition.wait(held);
    held.release();
  }

 private:
  static constexpr int turns_before_sleeping = 200;
  std::mutex mutex_;
};

// Holds the mutex for its own life.
class SCOPED_CAPABILITY holding {
 public:
  explicit holding(annotated_mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~holding() RELEASE() { mutex_.unlock(); }
  holding(const holding&) = delete;
  holding& operator=(const holding&) = delete;

 private:
  annotated_mutex& mutex_;
};

// Holds the mutex from its first need() to its own end: for a section that needs the mutex only
// where it finds work, most often none. The analysis cannot follow a hold that may or may not
// have begun, so a section that needs the mutex says so with assert_held after need().
class holding_from_first_need {
 public:
  explicit holding_from_first_need(annotated_mutex& mutex) noexcept : mutex_(mutex) {}
  ~holding_from_first_need() NO_THREAD_SAFETY_ANALYSIS {
    if (is_held_) mutex_.unlock();
  }
  holding_from_first_need(const holding_from_first_need&) = delete;
  holding_from_first_need& operator=(const holding_from_first_need&) = delete;

  void need() NO_THREAD_SAFETY_ANALYSIS {
    if (is_held_) return;
    mutex_.lock();
    is_held_ = true;
  }

 private:
  annotated_mutex& mutex_;
  bool is_held_ = false;
};

}  // namespace queldrin
