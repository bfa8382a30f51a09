// SPDX-License-Identifier: Apache-2.0
// Ending the scan's threads: one busy in a call that may hold it is left behind at once and frees
// what it runs by itself when it ends; a join lets its stack go unless the process is to end.
#include "system/small_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>


namespace queldrin {
namespace {

// A thread left behind runs on to its end by itself, and frees its body (with the last hold on
// what it ran) once it ends; the owner's hold on it is gone at once.
TEST(SmallThreadTest, AThreadLeftBehindEndsByItselfAndFreesWhatItRan) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto inside = std::make_shared<std::atomic<bool>>(false);
  const std::weak_ptr<std::atomic<bool>> body_holds(released);
  small_thread busy;
  ASSERT_TRUE(busy.start([released, inside] {
    inside->store(true);
    while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  while (!inside->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  busy.leave_behind();
  EXPECT_FALSE(busy.is_started()) << "left behind";
  released->store(true);
  released.reset();
  while (!body_holds.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

#if defined(__linux__)
bool is_mapped(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t dash = line.find('-');
    const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
    if (address >= start && address < end) return true;
  }
  return false;
}

// A join lets the thread's stack go.
TEST(SmallThreadTest, AJoinLetsTheStackGo) {
  if (small_thread_stack_size == 0) GTEST_SKIP() << "the system's own stacks in this build";
  std::atomic<std::uintptr_t> on_stack{0};
  small_thread thread;
  ASSERT_TRUE(thread.start([&on_stack] {
    int local = 0;
    on_stack.store(reinterpret_cast<std::uintptr_t>(&local));
  }));
  thread.join();
  EXPECT_FALSE(is_mapped(on_stack.load()));
}
#endif

}  // namespace
}  // namespace queldrin
