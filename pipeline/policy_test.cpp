// SPDX-License-Identifier: Apache-2.0
// The growth rules of the concurrent scan as a table: readers wanted for what is in flight.
#include "pipeline/policy.h"

#include <gtest/gtest.h>

namespace queldrin {
namespace {

TEST(PolicyTest, ReadersGrowOnlyWhileFilesWaitAndThePolicyAllows) {
  struct row {
    const char* what;
    unsigned processors;
    work_in_flight now;
    unsigned wanted;
  };
  const row table[] = {
      {"one processor: none", 1, {.readers = 0, .files_unscored = 100}, 0},
      {"the first reader", 4, {.readers = 0, .files_unscored = 0}, 1},
      {"two files per reader are not yet waiting", 4, {.readers = 1, .files_unscored = 2}, 1},
      {"a third file waits", 4, {.readers = 1, .files_unscored = 3}, 2},
      {"never more than the processors", 4, {.readers = 4, .files_unscored = 60}, 4},
      {"never more than most_readers", 15, {.readers = 8, .files_unscored = 60}, 8},
      {"reads wait: four per processor", 4, {.readers = 4, .files_unscored = 60, .reads_that_waited = 8}, 5},
      {"reads wait: up to four per processor", 4, {.readers = 16, .files_unscored = 60, .reads_that_waited = 8}, 16},
      {"reads wait: at most 32", 15, {.readers = 32, .files_unscored = 63, .reads_that_waited = 9}, 32},
      {"seven reads waited are not yet enough", 4, {.readers = 4, .files_unscored = 60, .reads_that_waited = 7}, 4},
  };
  for (const row& each : table) {
    const scan_policy policy{.processors = each.processors};
    EXPECT_EQ(readers_wanted(policy, each.now), each.wanted) << each.what;
  }
}

TEST(PolicyTest, HelpersAndSpinningFollowTheProcessors) {
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 1}), 0U) << "one processor";
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 2}), 0U) << "the main thread and the walk's take both";
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 3}), 1U) << "one beside them";
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 15}), 13U) << "one per processor beside them";
  EXPECT_TRUE(may_spin(scan_policy{.processors = 8}, 6));
  EXPECT_FALSE(may_spin(scan_policy{.processors = 8}, 7)) << "the walk and the dialogue beside them";
  EXPECT_FALSE(may_spin(scan_policy{.processors = 8, .spin_turns = 0}, 1));
}

}  // namespace
}  // namespace queldrin
