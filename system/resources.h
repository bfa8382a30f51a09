// SPDX-License-Identifier: Apache-2.0
// What the process may still take of the system: open descriptors and memory, asked afresh where
// a thread or a listing is about to take some (one file per platform, and the memory probe shared).
#pragma once

#include <cstddef>

namespace queldrin {

// How many more descriptors this process may open now: its soft limit less those already open.
// SIZE_MAX where nothing limits them (Windows handles).
std::size_t descriptor_room();

// Raises the soft limit of open descriptors to the hard one, which costs nothing and lets a walk
// keep one open folder per level far deeper; does nothing where there is no such limit.
void raise_descriptor_limit();

// Grows the process's table of open files, once, to cover the descriptors a deep walk and the
// readers may hold: the table is shared by every thread, and growing it while threads run makes
// the grower wait for all of them. Call before starting threads; does nothing where there is no
// such table.
void reserve_descriptor_table();

// Every thread allocates from the one heap where the C library would give each thread a heap of
// its own: that reserves far more address space than a thread here needs, and a thread denied one
// fails allocations for which the one heap has room. Call before starting threads.
void share_one_heap_among_threads();

// Whether this much memory can be had now; it is handed straight back.
bool has_memory_left(std::size_t size) noexcept;

}  // namespace queldrin
