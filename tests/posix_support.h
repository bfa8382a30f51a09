// SPDX-License-Identifier: Apache-2.0
// Test helpers for POSIX systems only: FIFOs, descriptor limits, and a child process that runs
// without root's rights.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace queldrin::testing {

inline constexpr uid_t unprivileged_id = 65534;  // "nobody" on Debian

inline std::string make_fifo(const temp_tree& tree, const std::string& relative) {
  if (::mkfifo(tree.path(relative).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  return tree.path(relative);
}

// Whether the system's cache holds every page of the file's first size bytes, asked without
// reading them.
inline bool first_bytes_cached(const std::string& path, std::size_t size) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  void* const pages = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
  bool cached = pages != MAP_FAILED && ::mincore(pages, size, resident.data()) == 0 &&
                std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
  if (pages != MAP_FAILED) ::munmap(pages, size);
  ::close(descriptor);
  return cached;
}

// The file's pages written out and dropped from the system's cache: false where they stay there
// all the same (a file system held in memory keeps them).
inline bool drop_from_cache(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool dropped = ::fdatasync(descriptor) == 0 && ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(descriptor);
  return dropped && !first_bytes_cached(path, 1);
}

// The descriptors this process holds, as its own list in /proc shows them while it is read.
inline rlim_t descriptors_open_now() {
  return static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

// The soft limit of open descriptors set to most, the hard one kept: false where it cannot be.
inline bool limit_descriptors_to(rlim_t most) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = most;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// In a forked child: when running as root, as CI does, become the unprivileged user, so that
// permissions are enforced; a child that cannot drop its rights exits with 125.
inline void drop_root_rights() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 ||
      ::setuid(unprivileged_id) != 0) {
    ::_exit(125);
  }
}

// Runs body in a child process without root's rights and gives back its exit status; body must
// not use the test framework.
inline int run_unprivileged(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    drop_root_rights();
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body in a child process without root's rights and gives back what it says went wrong
// (empty: nothing), or how the child ended where it could not say it: for tables of cases whose
// failures must name what differed. body must not use the test framework.
inline std::string run_unprivileged_saying(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe to the child";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    drop_root_rights();
    const std::string said = body();
    for (std::size_t written = 0; written < said.size();) {
      const ssize_t count = ::write(channel[1], said.data() + written, said.size() - written);
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string said;
  char chunk[4096];
  for (ssize_t count; (count = ::read(channel[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(count));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125) return "the child could not drop root's rights";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    said += " (the child ended " + (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                                         : "with status " + std::to_string(WEXITSTATUS(status))) + ")";
  }
  return said;
}

}  // namespace queldrin::testing
