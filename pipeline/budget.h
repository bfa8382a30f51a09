// SPDX-License-Identifier: Apache-2.0
// The one descriptor budget and the one memory rule of the concurrent scan, used by the walk's
// thread, the readers and listing ahead alike: the threads never take what reading one by one
// would go on to need.
#pragma once

#include <cstddef>

#include "pipeline/policy.h"
#include "system/resources.h"

namespace queldrin {

// The descriptors the process had left when the threads started, shared out among the walk's open
// listings (one per level of depth, and those an entry in flight still refers to), the listings it
// is about to open, a file open per reader, and the folders listed ahead.
class descriptor_budget {
 public:
  explicit descriptor_budget(std::size_t room) noexcept : room_(room) {}

  bool fits(std::size_t walk_listings, std::size_t listings_to_open, unsigned readers,
            std::size_t listed_ahead) const noexcept {
    return walk_listings + listings_to_open + readers + listed_ahead <= room_;
  }

 private:
  std::size_t room_;
};

// A thread (a reader, a listing helper, the walk's own) is started only while the policy's memory
// is left beside what it takes.
inline bool may_start_thread(const scan_policy& policy) noexcept {
  return has_memory_left(policy.memory_left_per_thread);
}

}  // namespace queldrin
