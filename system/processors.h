// SPDX-License-Identifier: Apache-2.0
// How many processors this process may run on: those its affinity allows, fewer where a CPU quota
// of its control group says so (one file per platform).
#pragma once

namespace queldrin {

// At least 1.
unsigned usable_processors();

}  // namespace queldrin
