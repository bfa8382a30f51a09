// SPDX-License-Identifier: Apache-2.0
// The policy's two rules: the workers for the processors, and when reads count as waiting.
#include "pipeline/policy.h"

#include <gtest/gtest.h>

namespace queldrin {
namespace {

TEST(PolicyTest, WorkersFollowTheProcessorsAndTheReads) {
  EXPECT_EQ(workers_for(scan_policy{.processors = 1}), 0U) << "one processor";
  EXPECT_EQ(workers_for(scan_policy{.processors = 2}), 1U) << "one beside the main thread";
  EXPECT_EQ(workers_for(scan_policy{.processors = 15}), 7U) << "no more than the most";
  EXPECT_EQ(workers_for(scan_policy{.processors = 15, .most_workers = 20}), 14U) << "no more than the processors";
  EXPECT_EQ(workers_for(scan_policy{.processors = 4}, true), 32U) << "while reads wait for the device";
  EXPECT_EQ(workers_for(scan_policy{.processors = 1}, true), 0U) << "one processor, whatever the reads";
  EXPECT_EQ(workers_for(scan_policy{.processors = 15}, false, true), 14U) << "where folders are wide";
  EXPECT_EQ(workers_for(scan_policy{.processors = 8}, false, true), 7U) << "wide, within the processors";
  EXPECT_EQ(workers_for(scan_policy{.processors = 4}, true, true), 32U) << "wide, while reads wait";
  EXPECT_EQ(workers_for(scan_policy{.processors = 1}, false, true), 0U) << "one processor, whatever the folders";
}

TEST(PolicyTest, FoldersAreWideFromFiveHundredNamesEachOnAverage) {
  const scan_policy policy;
  EXPECT_FALSE(folders_are_wide(policy, 0, 0)) << "none listed yet";
  EXPECT_FALSE(folders_are_wide(policy, 499 * 10, 10));
  EXPECT_TRUE(folders_are_wide(policy, 500 * 10, 10));
  EXPECT_TRUE(folders_are_wide(policy, 5000, 1)) << "one wide folder";
}

TEST(PolicyTest, ReadsWaitWhileOneFileInSixteenWaited) {
  const scan_policy policy;
  EXPECT_TRUE(reads_wait_often(policy, 1, 0)) << "the first file read waited";
  EXPECT_TRUE(reads_wait_often(policy, 1, 16)) << "one in 16";
  EXPECT_FALSE(reads_wait_often(policy, 1, 17)) << "one in 17";
  EXPECT_FALSE(reads_wait_often(policy, 0, 0)) << "none waited";
}

}  // namespace
}  // namespace queldrin
