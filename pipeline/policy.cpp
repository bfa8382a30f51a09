// SPDX-License-Identifier: Apache-2.0
// The rules of the concurrent scan, from the numbers of its policy alone.
#include "pipeline/policy.h"

#include <algorithm>

namespace queldrin {

unsigned workers_for(const scan_policy& policy, bool reads_wait) noexcept {
  if (policy.processors <= 1) return 0;
  const unsigned most = std::min(policy.processors - 1, policy.most_workers);
  return reads_wait ? std::max(most, policy.most_workers_while_reads_wait) : most;
}

bool reads_wait_often(const scan_policy& policy, std::uint64_t reads_that_waited, std::uint64_t files_read) noexcept {
  return reads_that_waited >= policy.reads_that_wait_before_exact_reads &&
         reads_that_waited * policy.files_read_per_read_that_waits >= files_read;
}

}  // namespace queldrin
