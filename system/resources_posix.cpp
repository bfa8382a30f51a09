// SPDX-License-Identifier: Apache-2.0
// Resources on POSIX systems: the descriptor limits (RLIMIT_NOFILE and the process's own list of
// its descriptors) and, with the GNU C library, a few heaps shared by the threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>

#include "system/resources.h"

namespace queldrin {

std::size_t descriptor_room() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto allowed = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t open_now = 0;
#if defined(__linux__)
  // The process's own list of its descriptors, less the one that lists it, read into a buffer on
  // the stack: under a tight address-space limit, a heap buffer taken here could leave the walk
  // without room it needs later.
  if (const int own = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); own >= 0) {
    alignas(dirent64) char records[4096];
    for (ssize_t count; (count = ::getdents64(own, records, sizeof records)) > 0;) {
      for (ssize_t position = 0; position < count;) {
        const auto* item = reinterpret_cast<const dirent64*>(records + position);
        open_now += item->d_name[0] != '.' ? 1 : 0;
        position += item->d_reclen;
      }
    }
    ::close(own);
    open_now = open_now > 0 ? open_now - 1 : 0;
  } else
#endif
  {
    // Elsewhere the low descriptors are asked one by one: those a process inherits are there.
    const int probed = static_cast<int>(std::min<std::size_t>(allowed, 1024));
    for (int descriptor = 0; descriptor < probed; ++descriptor) open_now += ::fcntl(descriptor, F_GETFD) != -1 ? 1 : 0;
  }
  return allowed > open_now ? allowed - open_now : 0;
}

void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

// Enough for a walk some thousands of folders deep; a higher limit is left to grow as needed, so
// that a huge limit costs no memory.
constexpr rlim_t reserved_descriptors = 4096;

void reserve_descriptor_table() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
  const auto highest = static_cast<int>(std::min(limit.rlim_cur, reserved_descriptors) - 1);
  const int anchor = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (anchor < 0) return;
  // The lowest free descriptor at or above the highest: the table grows to hold it, and no open
  // descriptor is touched.
  const int grown = ::fcntl(anchor, F_DUPFD_CLOEXEC, highest);
  if (grown >= 0) ::close(grown);
  ::close(anchor);
}

void bound_heaps_among_threads() {
#if defined(__GLIBC__)
  // Each heap beside the first reserves 64 MiB of address space, so there are few; but with one
  // for all, every worker waits on the others' allocations (a folder takes two or three)
  // and the walk of a tree of many small folders takes a tenth longer. Where an address-space
  // limit leaves no room for another heap, a thread's allocations are taken from the system one by
  // one: the run completes wherever it completes one by one, only with less memory to spare.
  constexpr int heaps_for_threads = 8;
  static_cast<void>(::mallopt(M_ARENA_MAX, heaps_for_threads));
#endif
}

mapped_pages::mapped_pages(std::size_t size) noexcept {
  void* start = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return;
  start_ = static_cast<unsigned char*>(start);
  size_ = size;
}

mapped_pages::~mapped_pages() {
  if (start_ != nullptr) ::munmap(start_, size_);
}

std::size_t address_space_left() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
#if defined(__linux__)
  // The first figure of statm is the address space in use, in pages; read without a stream, whose
  // buffer would come from the heap that a tight limit leaves little of.
  if (const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC); statm >= 0) {
    char text[64];
    const ssize_t count = ::read(statm, text, sizeof text - 1);
    ::close(statm);
    unsigned long long pages = 0;
    ssize_t position = 0;
    for (; position < count && text[position] >= '0' && text[position] <= '9'; ++position) {
      pages = pages * 10 + static_cast<unsigned>(text[position] - '0');
    }
    if (position > 0) {
      const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
      return used < limit.rlim_cur ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
    }
  }
#endif
  return static_cast<std::size_t>(limit.rlim_cur);
}

void give_free_heap_back() noexcept {
#if defined(__GLIBC__)
  static_cast<void>(::malloc_trim(0));
#endif
}

}  // namespace queldrin
