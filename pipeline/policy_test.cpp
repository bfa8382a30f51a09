// SPDX-License-Identifier: Apache-2.0
// The growth rules of the concurrent scan as a table: readers wanted for what is in flight.
#include "pipeline/policy.h"

#include <gtest/gtest.h>

namespace queldrin {
namespace {

// Each row is a snapshot of the run and the reader count expected from it, so the rule is checked
// without threads or files. Growth goes one reader at a time (4 to 5), while a drop goes straight
// to the new limit (16 to 4).
TEST(PolicyTest, ReadersGrowOnlyWhileFilesWaitForThemAndThePolicyAllows) {
  struct row {
    // Printed when the row fails, since the loop gives every row the same source line.
    const char* what;
    unsigned processors;
    work_in_flight now;
    // Zero is a valid answer here; hand_in_filled raises it to one, so that a reader still takes
    // work.
    unsigned wanted;
  };
  // Fields a row leaves out keep their defaults, so a row without consumer_waits_for_readers has a
  // consumer that is not waiting for a reader. Several rows sit on either side of a limit: with
  // one reader, 2 unscored files keep it at 1 and 3 raise it to 2; 8 waits in 128 reads are
  // exactly one in 16, and 129 reads fall below that.
  const row table[] = {
      {"one processor: none", 1, {.readers = 0, .files_unscored = 100}, 0},
      {"the first reader", 4, {.readers = 0, .files_unscored = 0}, 1},
      {"two files per reader are not yet waiting", 4, {.readers = 1, .files_unscored = 2}, 1},
      {"a third file waits", 4, {.readers = 1, .files_unscored = 3, .consumer_waits_for_readers = true}, 2},
      {"a file waits, but the consumer waits for the walk", 4, {.readers = 1, .files_unscored = 3}, 1},
      {"never more than the processors", 4, {.readers = 4, .files_unscored = 60, .consumer_waits_for_readers = true}, 4},
      {"never more than most_readers", 15, {.readers = 8, .files_unscored = 60, .consumer_waits_for_readers = true}, 8},
      {"reads wait: four per processor", 4, {.readers = 4, .files_unscored = 60, .reads_that_waited = 8, .consumer_waits_for_readers = true}, 5},
      {"reads wait: up to four per processor", 4, {.readers = 16, .files_unscored = 60, .reads_that_waited = 8}, 16},
      {"reads wait: at most 32", 15, {.readers = 32, .files_unscored = 63, .reads_that_waited = 9}, 32},
      {"the file waited for was asked for ahead: readers beyond the processors wait", 4,
       {.readers = 16, .files_unscored = 60, .reads_that_waited = 8, .consumer_waits_for_readers = true,
        .consumer_waits_for_asked_file = true}, 4},
      {"reads no longer wait: readers beyond the processors wait", 4,
       {.readers = 16, .files_unscored = 60, .reads_that_waited = 8, .files_read = 1000}, 4},
      {"seven reads waited are not yet enough", 4, {.readers = 4, .files_unscored = 60, .reads_that_waited = 7, .consumer_waits_for_readers = true}, 4},
      {"eight reads waited in 128 read", 4,
       {.readers = 4, .files_unscored = 60, .reads_that_waited = 8, .files_read = 128, .consumer_waits_for_readers = true}, 5},
      {"eight reads waited in 129 read are a cached tree's", 4,
       {.readers = 4, .files_unscored = 60, .reads_that_waited = 8, .files_read = 129, .consumer_waits_for_readers = true}, 4},
  };
  for (const row& each : table) {
    // Only the processors vary; the other limits are scan_policy's defaults, so changing a default
    // can change the expected numbers.
    const scan_policy policy{.processors = each.processors};
    EXPECT_EQ(readers_wanted(policy, each.now), each.wanted) << each.what;
  }
}

// Exact reads start at the first read that waited, unless the files read before it say the tree is
// in the cache.
TEST(PolicyTest, ReadsWaitWhileOneFileInSixteenWaited) {
  const scan_policy policy{.processors = 4};
  EXPECT_TRUE(reads_wait_often(policy, 1, 0, 1)) << "the first file read waited";
  EXPECT_TRUE(reads_wait_often(policy, 1, 16, 1)) << "one in 16";
  EXPECT_FALSE(reads_wait_often(policy, 1, 17, 1)) << "one in 17";
  // Zero of zero would meet a one-in-16 ratio, so the minimum of one wait must refuse it.
  EXPECT_FALSE(reads_wait_often(policy, 0, 0, 1)) << "none waited";
  EXPECT_TRUE(reads_wait_often(policy, 3000, 3000, 8)) << "a cold tree";
}

// Two processors are set aside in both rules: 15 leave 13 helpers, and 8 leave room for 6 spinning
// readers but not 7.
TEST(PolicyTest, HelpersAndSpinningFollowTheProcessors) {
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 1}), 0U) << "one processor";
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 2}), 0U) << "the main thread and the walk's take both";
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 3}), 1U) << "one beside them";
  EXPECT_EQ(listing_helpers_for(scan_policy{.processors = 15}), 13U) << "one per processor beside them";
  EXPECT_TRUE(may_spin(scan_policy{.processors = 8}, 6));
  EXPECT_FALSE(may_spin(scan_policy{.processors = 8}, 7)) << "the walk and the dialogue beside them";
  // One reader fits easily on 8 processors, so the zero turns alone rule out spinning.
  EXPECT_FALSE(may_spin(scan_policy{.processors = 8, .spin_turns = 0}, 1));
}

}  // namespace
}  // namespace queldrin
