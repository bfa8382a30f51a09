// SPDX-License-Identifier: Apache-2.0
// What the process may still take of the system: open descriptors and memory, asked afresh where
// a thread or a listing is about to take some (one file per platform, and the memory probe shared).
#pragma once

#include <cstddef>
#include <span>

namespace queldrin {

// How many more descriptors this process may open now: its soft limit less those already open.
// SIZE_MAX where nothing limits them (Windows handles).
std::size_t descriptor_room();

// Raises the soft limit of open descriptors to the hard one, which costs nothing and lets a walk
// keep one open folder per level far deeper; does nothing where there is no such limit.
void raise_descriptor_limit();

// Grows the process's table of open files, once, to cover the descriptors a deep walk and the
// workers may hold: the table is shared by every thread, and growing it while threads run makes
// the grower wait for all of them. Call before starting threads; does nothing where there is no
// such table.
void reserve_descriptor_table();

// The threads allocate from a few heaps where the C library would give each thread a heap of its
// own, which reserves far more address space than a thread here needs. Call before starting threads.
void bound_heaps_among_threads();

// Hands the heap's free memory back to the system where the C library keeps it, so that the
// address space the threads took is there again for what follows.
void give_free_heap_back() noexcept;

// The address space this process may still take under its limit (RLIMIT_AS), SIZE_MAX where none
// is set or the system cannot tell.
std::size_t address_space_left() noexcept;

// Whether this much memory can be had now; it is handed straight back.
bool has_memory_left(std::size_t size) noexcept;

// Memory taken straight from the system in whole pages, page-aligned, and given straight back when
// dropped: a thread's buffer that lived in the heap would leave a hole there that the heap keeps.
class mapped_pages {
 public:
  mapped_pages() noexcept = default;
  explicit mapped_pages(std::size_t size) noexcept;  // empty where the system has none
  ~mapped_pages();
  mapped_pages(const mapped_pages&) = delete;
  mapped_pages& operator=(const mapped_pages&) = delete;
  mapped_pages(mapped_pages&& other) noexcept;
  mapped_pages& operator=(mapped_pages&& other) noexcept;

  explicit operator bool() const noexcept { return start_ != nullptr; }
  std::span<unsigned char> bytes() const noexcept { return {start_, size_}; }
  // Forgets the pages, left mapped for the system to take back with the process.
  void leave_to_process_end() noexcept {
    start_ = nullptr;
    size_ = 0;
  }

 private:
  unsigned char* start_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace queldrin
