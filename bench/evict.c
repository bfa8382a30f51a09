// SPDX-License-Identifier: Apache-2.0
/* Evicts the pages of every regular file below a folder from the page cache before a cold run,
 * and checks with mincore that none stayed resident. Needs no privileges: the folder and inode
 * caches stay warm, only file contents are dropped.
 * Usage: evict FOLDER   (status 1 when a page could not be evicted) */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tree_walk.h"

enum { most_retries = 5, retry_pause_us = 2000 };

static unsigned long long pages_left;
static unsigned long long files_evicted;

static unsigned long long resident_pages(int descriptor, off_t size) {
  if (size == 0) return 0;
  void* mapped = mmap(NULL, (size_t)size, PROT_READ, MAP_SHARED, descriptor, 0);
  if (mapped == MAP_FAILED) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  const size_t pages = ((size_t)size + (size_t)page - 1) / (size_t)page;
  unsigned char* residency = malloc(pages);
  unsigned long long resident = 0;
  if (residency != NULL && mincore(mapped, (size_t)size, residency) == 0) {
    for (size_t i = 0; i < pages; ++i) resident += residency[i] & 1;
  }
  free(residency);
  munmap(mapped, (size_t)size);
  return resident;
}

static void evict_file(int folder, const char* name) {
  struct stat listed;
  if (fstatat(folder, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || listed.st_size == 0) return;  /* no pages */
  const int descriptor = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return;
  struct stat info;
  if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    unsigned long long resident = resident_pages(descriptor, info.st_size);
    /* Dirty pages are written back first, then dropped; a read the run before asked for ahead
     * (readahead) may still be arriving, so a page that comes back is dropped again a little later. */
    for (int retry = 0; resident > 0 && retry < most_retries; ++retry) {
      if (retry == 0) fdatasync(descriptor);
      else usleep(retry_pause_us);
      posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
      resident = resident_pages(descriptor, info.st_size);
    }
    pages_left += resident;
    ++files_evicted;
  }
  close(descriptor);
}

static void evict_regular_file(int folder, const char* name, unsigned char listed_type) {
  if (listed_type == DT_REG) evict_file(folder, name);
}

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: evict FOLDER\n");
    return 2;
  }
  const int top = open_tree(argv[1]);
  if (top < 0) return 2;
  walk_tree(top, evict_regular_file);
  if (pages_left > 0) {
    fprintf(stderr, "evict: %llu pages of %llu files stayed resident\n", pages_left, files_evicted);
    return 1;
  }
  return 0;
}
