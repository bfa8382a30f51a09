// SPDX-License-Identifier: Apache-2.0
// The memory probe, the same on every platform: an allocation handed straight back.
#include "system/resources.h"

#include <cstdlib>
#include <utility>

namespace queldrin {

bool has_memory_left(std::size_t size) noexcept {
  void* probe = std::malloc(size);
  if (probe == nullptr) return false;
  std::free(probe);
  return true;
}

mapped_pages::mapped_pages(mapped_pages&& other) noexcept
    : start_(std::exchange(other.start_, nullptr)), size_(std::exchange(other.size_, 0)) {}

mapped_pages& mapped_pages::operator=(mapped_pages&& other) noexcept {
  mapped_pages dropped(std::move(*this));
  start_ = std::exchange(other.start_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

}  // namespace queldrin
