// SPDX-License-Identifier: Apache-2.0
// Ending the scan's threads: one that waits is joined as soon as it ends, one busy in a call that
// may hold it is left behind at once and frees what it runs by itself when it ends.
#include "system/small_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "system/thread_activity.h"

namespace queldrin {
namespace {

TEST(SmallThreadTest, AThreadThatWaitsIsJoinedAndABusyOneLeftBehind) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto busy_activity = std::make_shared<thread_activity>();
  auto inside = std::make_shared<std::atomic<bool>>(false);
  const std::weak_ptr<std::atomic<bool>> body_holds(released);
  small_thread busy;
  ASSERT_TRUE(busy.start([released, busy_activity, inside] {
    busy_activity->begin_work();
    inside->store(true);
    while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    busy_activity->end_work();
    busy_activity->mark_ended();
  }));
  while (!inside->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto started = std::chrono::steady_clock::now();
  end_or_leave_behind(busy, *busy_activity);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << "not waited for";
  EXPECT_FALSE(busy.is_started()) << "left behind";
  released->store(true);
  released.reset();
  // The thread frees its body, and with it the last hold on what it ran, once it ends.
  while (!body_holds.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> stop{false};
  thread_activity waiting_activity;
  small_thread waiting;
  ASSERT_TRUE(waiting.start([&] {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiting_activity.mark_ended();
  }));
  stop.store(true);
  end_or_leave_behind(waiting, waiting_activity);
  EXPECT_FALSE(waiting.is_started()) << "joined";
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

// A plain join lets the thread's stack go; one for a process about to end leaves it mapped.
TEST(SmallThreadTest, AJoinLetsTheStackGoUnlessItIsLeftToTheProcessEnd) {
  if (small_thread_stack_size == 0) GTEST_SKIP() << "the system's own stacks in this build";
  for (const thread_memory_at_join memory : {thread_memory_at_join::let_go, thread_memory_at_join::left_to_process_end}) {
    std::atomic<std::uintptr_t> on_stack{0};
    small_thread thread;
    ASSERT_TRUE(thread.start([&on_stack] {
      int local = 0;
      on_stack.store(reinterpret_cast<std::uintptr_t>(&local));
    }));
    thread.join(memory);
    EXPECT_EQ(is_mapped(on_stack.load()), memory == thread_memory_at_join::left_to_process_end);
  }
}
#endif

}  // namespace
}  // namespace queldrin
