// SPDX-License-Identifier: Apache-2.0
// Test helpers for POSIX systems only: FIFOs, and a child process that runs without root's rights.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tests/test_support.h"

namespace queldrin::testing {

inline constexpr uid_t unprivileged_id = 65534;  // "nobody" on Debian

inline std::string make_fifo(const temp_tree& tree, const std::string& relative) {
  if (::mkfifo(tree.path(relative).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  return tree.path(relative);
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

}  // namespace queldrin::testing
