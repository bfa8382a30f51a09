// SPDX-License-Identifier: Apache-2.0
// The memory probe, the same on every platform: an allocation handed straight back.
#include "system/resources.h"

#include <cstdlib>

namespace queldrin {

bool has_memory_left(std::size_t size) noexcept {
  void* probe = std::malloc(size);
  if (probe == nullptr) return false;
  std::free(probe);
  return true;
}

}  // namespace queldrin
