// SPDX-License-Identifier: Apache-2.0
// The rules of the concurrent scan, from the numbers of its policy alone.
#include "pipeline/policy.h"

#include <algorithm>

namespace queldrin {

unsigned workers_for(const scan_policy& policy, bool reads_wait, bool folders_are_wide) noexcept {
  if (policy.processors <= 1) return 0;
  const unsigned most = std::min(policy.processors - 1, folders_are_wide ? policy.most_workers_for_wide_folders
                                                                          : policy.most_workers);
  return reads_wait ? std::max(most, policy.most_workers_while_reads_wait) : most;
}

bool reads_wait_often(const scan_policy& policy, std::uint64_t reads_that_waited, std::uint64_t files_read) noexcept {
  return reads_that_waited >= policy.reads_that_wait_before_exact_reads &&
         reads_that_waited * policy.files_read_per_read_that_waits >= files_read;
}

bool folders_are_wide(const scan_policy& policy, std::uint64_t names_read, std::uint64_t folders_listed) noexcept {
  return folders_listed > 0 && names_read >= policy.names_per_wide_folder * folders_listed;
}

}  // namespace queldrin
