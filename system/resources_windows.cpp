// SPDX-License-Identifier: Apache-2.0
// Resources on Windows: no process is limited to a number of handles a walk could reach, the
// handle table grows without waiting for other threads, and the heap is already shared.
#include <cstdint>

#include "system/resources.h"

namespace queldrin {

std::size_t descriptor_room() {
  return SIZE_MAX;
}

void raise_descriptor_limit() {}

void reserve_descriptor_table() {}

void share_one_heap_among_threads() {}

}  // namespace queldrin
