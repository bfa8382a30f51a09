// SPDX-License-Identifier: Apache-2.0
// The policy's rules: the workers for the processors, the reads and the folders; when reads count
// as waiting; what the folders are like.
#include "pipeline/policy.h"

#include <gtest/gtest.h>

namespace queldrin {
namespace {

// Each row sets the fields it needs and leaves the rest at the policy's defaults, so changing a
// default such as most_workers (7) can break these expectations.
TEST(PolicyTest, WorkersFollowTheProcessorsAndTheReads) {
  EXPECT_EQ(workers_for(scan_policy{.processors = 1}), 0U) << "one processor";
  EXPECT_EQ(workers_for(scan_policy{.processors = 2}), 1U) << "one beside the main thread";
  EXPECT_EQ(workers_for(scan_policy{.processors = 15}), 7U) << "no more than the most";
  // The limit is raised to 20 so that the 14 processors beside the main thread decide.
  EXPECT_EQ(workers_for(scan_policy{.processors = 15, .most_workers = 20}), 14U) << "no more than the processors";
  // The processors alone would allow three workers; waiting reads raise the number to 32.
  EXPECT_EQ(workers_for(scan_policy{.processors = 4}, true), 32U) << "while reads wait for the device";
  EXPECT_EQ(workers_for(scan_policy{.processors = 1}, true), 0U) << "one processor, whatever the reads";
  const folder_kind wide = folder_kind::wide;
  const folder_kind bare = folder_kind::bare;
  // Both limits are 14 here, the processors' and the one for wide folders.
  EXPECT_EQ(workers_for(scan_policy{.processors = 15}, false, wide), 14U) << "where folders are wide";
  EXPECT_EQ(workers_for(scan_policy{.processors = 8}, false, wide), 7U) << "wide, within the processors";
  EXPECT_EQ(workers_for(scan_policy{.processors = 4}, true, wide), 32U) << "wide, while reads wait";
  // Of the 14 processors left, bare folders use 10, more than the usual 7.
  EXPECT_EQ(workers_for(scan_policy{.processors = 15}, false, bare), 10U) << "where folders are bare";
  EXPECT_EQ(workers_for(scan_policy{.processors = 8}, false, bare), 7U) << "bare, within the processors";
  EXPECT_EQ(workers_for(scan_policy{.processors = 1}, false, wide), 0U) << "one processor, whatever the folders";
}

TEST(PolicyTest, FoldersAreWideByTheirNamesAndBareByTheirFiles) {
  const scan_policy policy;
  // Rows sit on both sides of each threshold, such as 4990 and 5000 names over 10 folders. The row
  // of 5000 names and no file meets both the wide and the bare rule, and so pins their order.
  static const struct {
    std::uint64_t names_read, files_kept, folders_listed;
    folder_kind kind;
    const char* what;
  } cases[] = {
      {0, 0, 0, folder_kind::usual, "none listed yet"},
      {499 * 10, 10, 10, folder_kind::usual, "under 500 names each"},
      {500 * 10, 10, 10, folder_kind::wide, "500 names each"},
      {5000, 0, 1, folder_kind::wide, "one wide folder, of no file: wide first"},
      {48 * 80, 9, 80, folder_kind::bare, "a file in fewer than one folder in 8"},
      {48 * 80, 10, 80, folder_kind::usual, "a file in one folder in 8"},
      {0, 0, 1, folder_kind::bare, "one empty folder"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(kind_of_folders(policy, each.names_read, each.files_kept, each.folders_listed), each.kind) << each.what;
  }
}

TEST(PolicyTest, ReadsWaitWhileOneFileInSixteenWaited) {
  const scan_policy policy;
  // No file is counted as read yet, so a single wait is enough.
  EXPECT_TRUE(reads_wait_often(policy, 1, 0)) << "the first file read waited";
  EXPECT_TRUE(reads_wait_often(policy, 1, 16)) << "one in 16";
  EXPECT_FALSE(reads_wait_often(policy, 1, 17)) << "one in 17";
  // 0 * 16 reaches 0 files, so it is the minimum of one waiting read that gives false here.
  EXPECT_FALSE(reads_wait_often(policy, 0, 0)) << "none waited";
}

}  // namespace
}  // namespace queldrin
