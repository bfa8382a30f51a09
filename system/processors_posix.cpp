// SPDX-License-Identifier: Apache-2.0
// Usable processors on POSIX systems: the affinity mask on Linux (taskset, cpusets), and the CPU
// quota of the process's control group where one is set (cgroup v2's cpu.max, else cgroup v1's
// cpu.cfs_quota_us over cpu.cfs_period_us), rounded up; the online processors elsewhere.
#include "system/processors.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace queldrin {
namespace {

#if defined(__linux__)
unsigned affinity_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&allowed));
}
#endif

// Processors' worth of a quota of so much time per period, rounded up; 0 for no quota.
unsigned processors_of_quota(long long allowed_time, long long period) {
  if (allowed_time <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::max(1LL, (allowed_time + period - 1) / period));
}

// cgroup v2: "max PERIOD" sets no quota; "QUOTA PERIOD" allows QUOTA / PERIOD processors' worth.
unsigned v2_quota_processors(const std::string& root, const std::string& group) {
  std::ifstream limit(root + group + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(limit >> quota >> period) || quota == "max") return 0;
  try {
    return processors_of_quota(std::stoll(quota), period);
  } catch (...) {
    return 0;
  }
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us, in the process's own group of
// the cpu controller, which is mounted as cpu, cpu,cpuacct or cpuacct,cpu.
unsigned v1_quota_processors(const std::string& root, const std::string& group) {
  for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
    std::ifstream quota_file(root + mount + group + "/cpu.cfs_quota_us");
    std::ifstream period_file(root + mount + group + "/cpu.cfs_period_us");
    long long quota = 0;
    long long period = 0;
    if (quota_file >> quota && period_file >> period) return processors_of_quota(quota, period);
  }
  return 0;
}

// Whether a comma-separated list of controllers ("cpu,cpuacct") names this one.
bool names_controller(std::string_view controllers, std::string_view wanted) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The process's groups, one line each in /proc/self/cgroup: "0::PATH" for v2, and
// "ID:CONTROLLERS:PATH" for each v1 hierarchy; the quota is v2's where it sets one, else v1's.
unsigned quota_processors(std::istream& membership, const std::string& cgroup_root) {
  std::string line;
  std::string v2_group;
  std::string v1_cpu_group;
  while (std::getline(membership, line)) {
    if (line.starts_with("0::")) {
      v2_group = line.substr(3);
      continue;
    }
    const auto first_colon = line.find(':');
    const auto second_colon = line.find(':', first_colon + 1);
    if (first_colon == std::string::npos || second_colon == std::string::npos) continue;
    if (names_controller(std::string_view(line).substr(first_colon + 1, second_colon - first_colon - 1), "cpu")) {
      v1_cpu_group = line.substr(second_colon + 1);
    }
  }
  if (!v2_group.empty()) {
    if (const unsigned processors = v2_quota_processors(cgroup_root, v2_group); processors != 0) return processors;
  }
  return v1_cpu_group.empty() ? 0 : v1_quota_processors(cgroup_root, v1_cpu_group);
}

unsigned usable_processors() {
  unsigned processors = std::thread::hardware_concurrency();
#if defined(__linux__)
  if (const unsigned allowed = affinity_processors(); allowed != 0) processors = allowed;
  std::ifstream membership("/proc/self/cgroup");
  if (const unsigned quota = quota_processors(membership, "/sys/fs/cgroup"); quota != 0) {
    processors = std::min(processors, quota);
  }
#endif
  return std::max(processors, 1U);
}

}  // namespace queldrin
