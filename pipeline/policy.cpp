// SPDX-License-Identifier: Apache-2.0
// The rules of the concurrent scan, from the numbers of its policy alone.
#include "pipeline/policy.h"

#include <algorithm>

namespace queldrin {

unsigned workers_for(const scan_policy& policy, bool reads_wait, folder_kind folders) noexcept {
  // Returning first keeps reads that wait from giving a lone processor workers, and keeps
  // processors - 1 below from wrapping at 0.
  if (policy.processors <= 1) return 0;
  const unsigned for_folders = folders == folder_kind::wide   ? policy.most_workers_for_wide_folders
                               : folders == folder_kind::bare ? policy.most_workers_for_bare_folders
                                                              : policy.most_workers;
  const unsigned most = std::min(policy.processors - 1, for_folders);
  return reads_wait ? std::max(most, policy.most_workers_while_reads_wait) : most;
}

bool reads_wait_often(const scan_policy& policy, std::uint64_t reads_that_waited, std::uint64_t files_read) noexcept {
  // The share is tested by multiplying, without rounding: 1 * 16 reaches 16 files but not 17.
  return reads_that_waited >= policy.reads_that_wait_before_exact_reads &&
         reads_that_waited * policy.files_read_per_read_that_waits >= files_read;
}

folder_kind kind_of_folders(const scan_policy& policy, std::uint64_t names_read, std::uint64_t files_kept,
                            std::uint64_t folders_listed) noexcept {
  // Without this, 0 names would reach 500 * 0 in the next test and count as wide.
  if (folders_listed == 0) return folder_kind::usual;
  if (names_read >= policy.names_per_wide_folder * folders_listed) return folder_kind::wide;
  // Strictly fewer: with 80 folders, 9 files give 72 and are bare, 10 give 80 and are not.
  if (files_kept * policy.folders_per_file_of_bare_folders < folders_listed) return folder_kind::bare;
  return folder_kind::usual;
}

}  // namespace queldrin
