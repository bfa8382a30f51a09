// SPDX-License-Identifier: Apache-2.0
// The read-ahead pool on its own, with a scoring step of the test's making: results come out in
// the order files went in, whatever the readers do, and what a step raises comes out at its place.
#include "pipeline/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/test_support.h"

namespace queldrin {
namespace {

// A file known by its number, kept in its narrow path.
file_to_score numbered(std::uint64_t number) {
  file_to_score file;
  file.result.narrow_path = std::to_string(number);
  return file;
}

std::uint64_t number_of(const file_to_score& file) {
  return std::stoull(file.result.narrow_path);
}

// Scores a file with its own number; numbers that the test names are slow or raise.
struct test_step {
  std::uint64_t slow_every = 0;  // every so many files take a millisecond
  std::uint64_t raises_at = UINT64_MAX;
  bool waits_for_device = false;  // every file says its read waited for the device
  void operator()(file_to_score& file, std::span<unsigned char> buffer) const {
    file.result.waited_for_device = waits_for_device;
    const std::uint64_t number = number_of(file);
    if (buffer.size() < read_buffer_size) throw std::logic_error("short buffer");
    if (file.result.opened) throw std::logic_error("scored twice: " + std::to_string(number));
    if (slow_every != 0 && number % slow_every == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (number == raises_at) throw std::runtime_error("raised at " + std::to_string(number));
    file.result.opened = true;
    file.result.pair_score = static_cast<double>(number);
  }
};

// A pool of so many readers at most, and at start (none: as many as at most), on as many
// processors as it likes; the dialogue's sleep never ends by itself, so a lost wake-up hangs.
scan_policy pool_policy(unsigned most, unsigned at_start = 0, unsigned most_while_reads_wait = 32) {
  return {.processors = most == 0 ? 1U : static_cast<unsigned>(read_ahead_scorer::window_size),
          .most_readers = most,
          .readers_at_start = at_start == 0 ? most : at_start,
          .most_readers_while_reads_wait = most_while_reads_wait,
          .consumer_longest_sleep = std::chrono::microseconds{0}};
}

struct test_pool : read_ahead_scorer {
  explicit test_pool(const scan_policy& policy, const test_step& step = {}) : read_ahead_scorer(policy, step) {
    start_readers(nullptr);
  }
};

// Hands in files 0 to count - 1 from a thread of its own, then the end, and takes every item on
// this thread: gives the numbers taken, and the failure's text where an item carried one. Where
// scored_every is set, every so many files are handed in scored already.
struct run_outcome {
  std::vector<std::uint64_t> taken;
  std::string failure;
  bool reached_end = false;
};

run_outcome run_pool(unsigned readers, std::uint64_t count, const test_step& step, std::uint64_t scored_every = 0) {
  const testing::watchdog guard("a pool of " + std::to_string(readers) + " readers over " + std::to_string(count) +
                                " files");
  test_pool pool(pool_policy(readers), step);
  std::thread producer([&pool, count, scored_every] {
    for (std::uint64_t number = 0; number < count; ++number) {
      if (scored_every == 0 || number % scored_every != 0) {
        if (!pool.hand_in(numbered(number))) return;
        continue;
      }
      file_to_score* room = pool.room_for_next();
      if (room == nullptr) return;
      *room = numbered(number);
      room->result.opened = true;
      room->result.pair_score = static_cast<double>(number);
      pool.hand_in_scored();
    }
    pool.hand_in_end(nullptr);
  });
  run_outcome outcome;
  for (;;) {
    taken_item item = pool.take_oldest();
    if (item.failure) {
      try {
        std::rethrow_exception(item.failure);
      } catch (const std::exception& error) {
        outcome.failure = error.what();
      }
      break;
    }
    if (item.is_end) {
      outcome.reached_end = true;
      break;
    }
    EXPECT_EQ(item.file.result.pair_score, static_cast<double>(number_of(item.file)));
    outcome.taken.push_back(number_of(item.file));
  }
  pool.stop_taking();
  producer.join();
  return outcome;
}

std::vector<std::uint64_t> first_numbers(std::uint64_t count) {
  std::vector<std::uint64_t> numbers(count);
  for (std::uint64_t i = 0; i < count; ++i) numbers[i] = i;
  return numbers;
}

TEST(ReadAheadTest, ResultsComeOutInTheOrderFilesWentIn) {
  for (const unsigned readers : {1U, 2U, 8U}) {
    for (const std::uint64_t count : {0ULL, 1ULL, 63ULL, 64ULL, 65ULL, 1000ULL}) {
      const run_outcome outcome = run_pool(readers, count, {});
      EXPECT_TRUE(outcome.reached_end) << readers << " readers, " << count << " files";
      EXPECT_EQ(outcome.taken, first_numbers(count)) << readers << " readers, " << count << " files";
    }
  }
}

// A file scored already goes to the consumer in its place and is never given to a reader (the
// step raises for a file scored twice), however such files and others follow one another.
TEST(ReadAheadTest, FilesHandedInScoredComeOutInTheirPlaceWithoutAReader) {
  for (const unsigned readers : {1U, 2U, 8U}) {
    for (const std::uint64_t scored_every : {1ULL, 2ULL, 3ULL, 64ULL}) {
      for (const std::uint64_t count : {1ULL, 65ULL, 1000ULL}) {
        const run_outcome outcome = run_pool(readers, count, {.slow_every = 5}, scored_every);
        EXPECT_EQ(outcome.failure, "") << readers << " readers, one in " << scored_every << " scored";
        EXPECT_TRUE(outcome.reached_end) << readers << " readers, one in " << scored_every << " scored";
        EXPECT_EQ(outcome.taken, first_numbers(count)) << readers << " readers, one in " << scored_every;
      }
    }
  }
}

TEST(ReadAheadTest, SlowReadersDoNotChangeTheOrder) {
  const run_outcome outcome = run_pool(4, 300, {.slow_every = 7});
  EXPECT_TRUE(outcome.reached_end);
  EXPECT_EQ(outcome.taken, first_numbers(300));
}

// A step that raises at any place of the window: every file before it comes out, then the error,
// and nothing after it; the pool then ends cleanly with files still in flight.
TEST(ReadAheadTest, WhatAStepRaisesComesOutAtItsPlace) {
  for (const std::uint64_t at : {0ULL, 1ULL, 31ULL, 63ULL, 64ULL, 65ULL, 150ULL}) {
    const run_outcome outcome = run_pool(3, 200, {.raises_at = at});
    EXPECT_FALSE(outcome.reached_end);
    EXPECT_EQ(outcome.failure, "raised at " + std::to_string(at));
    EXPECT_EQ(outcome.taken, first_numbers(at)) << at;
  }
}

TEST(ReadAheadTest, AWalkThatFailsEndsWithItsFailureAfterEveryFile) {
  const testing::watchdog guard("a walk that fails");
  test_pool pool(pool_policy(2));
  std::thread producer([&pool] {
    for (std::uint64_t number = 0; number < 100; ++number) pool.hand_in(numbered(number));
    pool.hand_in_end(std::make_exception_ptr(std::runtime_error("walk failed")));
  });
  for (std::uint64_t number = 0; number < 100; ++number) EXPECT_EQ(number_of(pool.take_oldest().file), number);
  const taken_item last = pool.take_oldest();
  EXPECT_TRUE(last.is_end);
  EXPECT_TRUE(last.failure);
  producer.join();
}

// A consumer that stops early lets a producer waiting for room give up, and a producer that waits
// for the window to empty sees it empty once everything is taken.
TEST(ReadAheadTest, AProducerWaitingForRoomGivesUpWhenTakingStops) {
  const testing::watchdog guard("a producer that gives up");
  test_pool pool(pool_policy(2), test_step{.slow_every = 1});
  std::atomic<bool> gave_up{false};
  std::thread producer([&] {
    for (std::uint64_t number = 0;; ++number) {
      if (!pool.hand_in(numbered(number))) break;
    }
    gave_up = !pool.wait_until_taken();
  });
  EXPECT_EQ(number_of(pool.take_oldest().file), 0U);
  pool.stop_taking();
  producer.join();
  EXPECT_TRUE(gave_up);
}

TEST(ReadAheadTest, WaitingUntilTakenSeesTheWindowEmpty) {
  const testing::watchdog guard("a producer that waits for the window to empty");
  test_pool pool(pool_policy(3));
  std::atomic<std::uint64_t> taken{0};
  std::thread producer([&] {
    for (std::uint64_t number = 0; number < 50; ++number) {
      pool.hand_in(numbered(number));
      if (number % 10 == 9) {
        // Every file before the last one was counted before the last one was taken.
        EXPECT_TRUE(pool.wait_until_taken());
        EXPECT_GE(taken.load(), number);
      }
    }
    pool.hand_in_end(nullptr);
  });
  for (;;) {
    const taken_item item = pool.take_oldest();
    if (item.is_end) break;
    ++taken;
  }
  producer.join();
}

TEST(ReadAheadTest, NoReaderIsStartedWhenNoneIsAsked) {
  EXPECT_EQ(test_pool(pool_policy(0, 3)).reader_count(), 0U);
  EXPECT_EQ(test_pool(pool_policy(3, 3)).reader_count(), 3U);
  EXPECT_EQ(test_pool(scan_policy{.processors = 4, .readers_at_start = 0}).reader_count(), 1U) << "at least one";
  EXPECT_EQ(test_pool(scan_policy{.processors = 100, .readers_at_start = 100}).reader_count(), 8U)
      << "the policy's most";
}

// A pool that starts with one reader gets more only while files wait for one, never more than
// it may have (more only once reads wait for the device), and the order stays that of the hand-in.
TEST(ReadAheadTest, ReadersAreAddedAsFilesWaitForOne) {
  for (const test_step step : {test_step{}, test_step{.slow_every = 1}, test_step{.slow_every = 1, .waits_for_device = true}}) {
    const testing::watchdog guard("a growing pool");
    test_pool pool(pool_policy(4, 1, 12), step);
    std::thread producer([&pool] {
      for (std::uint64_t number = 0; number < 200; ++number) {
        if (!pool.hand_in(numbered(number))) return;
      }
      pool.hand_in_end(nullptr);
    });
    std::vector<std::uint64_t> taken;
    for (taken_item item = pool.take_oldest(); !item.is_end; item = pool.take_oldest()) {
      taken.push_back(number_of(item.file));
    }
    producer.join();
    EXPECT_EQ(taken, first_numbers(200));
    if (step.waits_for_device) {
      EXPECT_EQ(pool.reader_count(), 12U) << "reads wait for the device: readers take no processor";
    } else if (step.slow_every == 1) {
      EXPECT_EQ(pool.reader_count(), 4U) << "every file is slow: files wait";
    } else {
      EXPECT_LE(pool.reader_count(), 4U);
    }
  }
}

// Where the dialogue waits for a file asked for ahead, readers beyond those the processors take
// wait for their turn, and take work again once it waits for one that was not: with the pool
// shrinking and growing again and again, every file comes out in its place, and a pool stopped
// halfway, with readers waiting for their turn, ends.
TEST(ReadAheadTest, ReadersThatWaitForTheirTurnLeaveTheOrderAndTheEndAsTheyWere) {
  const test_step step{.slow_every = 1, .waits_for_device = true};
  for (const std::uint64_t taken_before_stop : {std::uint64_t{400}, std::uint64_t{150}}) {
    const testing::watchdog guard("a pool that shrinks and grows, " + std::to_string(taken_before_stop) + " taken");
    test_pool pool(pool_policy(4, 1, 12), step);
    std::thread producer([&pool] {
      for (std::uint64_t number = 0; number < 400; ++number) {
        file_to_score file = numbered(number);
        file.was_asked_for = number / 25 % 2 == 1;
        if (!pool.hand_in(std::move(file))) return;
      }
      pool.hand_in_end(nullptr);
    });
    std::vector<std::uint64_t> taken;
    for (taken_item item = pool.take_oldest(); !item.is_end && taken.size() < taken_before_stop;
         item = pool.take_oldest()) {
      taken.push_back(number_of(item.file));
    }
    pool.stop_taking();
    producer.join();
    EXPECT_EQ(taken, first_numbers(taken_before_stop));
    EXPECT_LE(pool.reader_count(), 12U);
  }
}

}  // namespace
}  // namespace queldrin
