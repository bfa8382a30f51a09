// SPDX-License-Identifier: Apache-2.0
// The growth rules of the concurrent scan, from the numbers of its policy alone.
#include "pipeline/policy.h"

#include <algorithm>

namespace queldrin {

// Multiplies in 64 bits rather than dividing, so nothing is rounded: at one in 16, 8 waits suffice
// up to 128 files read and no longer at 129.
bool reads_wait_often(const scan_policy& policy, unsigned reads_that_waited, std::uint64_t files_read,
                      unsigned least_waits) noexcept {
  return reads_that_waited >= least_waits &&
         std::uint64_t{reads_that_waited} * policy.files_read_per_read_that_waits >= files_read;
}

// With the default numbers, 4 processors allow 4 readers, or 16 while reads wait. std::clamp
// requires most_readers_while_reads_wait to be no lower than most.
unsigned most_readers_for(const scan_policy& policy, bool reads_wait) noexcept {
  if (policy.processors <= 1) return 0;
  const unsigned most = std::min(policy.processors, policy.most_readers);
  if (!reads_wait) return most;
  return std::clamp(policy.readers_per_processor_while_reads_wait * most, most, policy.most_readers_while_reads_wait);
}

unsigned readers_wanted(const scan_policy& policy, const work_in_flight& now) noexcept {
  const bool more_reads_in_flight_pay =
      reads_wait_often(policy, now.reads_that_waited, now.files_read, policy.reads_that_wait) &&
      !now.consumer_waits_for_asked_file;
  const unsigned most = most_readers_for(policy, more_reads_in_flight_pay);
  // Tested before the empty pool, so that a limit of zero gives 0 and not a first reader.
  if (now.readers >= most) return most;
  if (now.readers == 0) return 1;
  // At two files per reader, 3 readers grow to 4 only from 7 unscored files on.
  const bool files_wait = now.files_unscored > std::uint64_t{policy.files_in_flight_per_reader} * now.readers;
  return files_wait && now.consumer_waits_for_readers ? now.readers + 1 : now.readers;
}

// The early return also keeps the unsigned subtraction from wrapping around.
unsigned listing_helpers_for(const scan_policy& policy) noexcept {
  if (policy.processors <= policy.threads_beside_listing_helpers) return 0;
  return std::min(policy.most_listing_helpers, policy.processors - policy.threads_beside_listing_helpers);
}

bool may_spin(const scan_policy& policy, unsigned readers) noexcept {
  return policy.spin_turns > 0 && readers + policy.threads_beside_readers <= policy.processors;
}

}  // namespace queldrin
