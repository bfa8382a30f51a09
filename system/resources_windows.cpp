// SPDX-License-Identifier: Apache-2.0
// Resources on Windows: no process is limited to a number of handles a walk could reach, the
// handle table grows without waiting for other threads, and the heap is already shared.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

#include "system/resources.h"

namespace queldrin {

std::size_t descriptor_room() {
  return SIZE_MAX;
}

void raise_descriptor_limit() {}

void reserve_descriptor_table() {}

void bound_heaps_among_threads() {}

void give_free_heap_back() noexcept {}

mapped_pages::mapped_pages(std::size_t size) noexcept {
  void* start = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (start == nullptr) return;
  start_ = static_cast<unsigned char*>(start);
  size_ = size;
}

mapped_pages::~mapped_pages() {
  if (start_ != nullptr) ::VirtualFree(start_, 0, MEM_RELEASE);
}

// A job object's limit is left to the allocations that meet it.
std::size_t address_space_left() noexcept {
  return SIZE_MAX;
}

}  // namespace queldrin
