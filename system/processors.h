// SPDX-License-Identifier: Apache-2.0
// How many processors this process may run on: those its affinity allows, fewer where a CPU quota
// of its control group says so (one file per platform).
#pragma once

#include <istream>
#include <string>

namespace queldrin {

// At least 1.
unsigned usable_processors();

// The CPU quota of a control group in processors' worth, rounded up (0: none set), from the
// process's membership (the text of /proc/self/cgroup) and the folder where the groups are mounted.
unsigned quota_processors(std::istream& membership, const std::string& cgroup_root);

}  // namespace queldrin
