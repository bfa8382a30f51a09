// SPDX-License-Identifier: Apache-2.0
// Usable processors on POSIX systems: the affinity mask on Linux (taskset, cpusets), and the CPU
// quota of the process's cgroup v2 where one is set (cpu.max), rounded up; the online processors
// elsewhere.
#include "system/processors.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <fstream>
#include <string>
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

// "max PERIOD" sets no quota; "QUOTA PERIOD" allows QUOTA / PERIOD processors' worth of time.
unsigned quota_processors() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  std::string group;
  while (std::getline(membership, line)) {
    if (line.starts_with("0::")) group = line.substr(3);
  }
  if (group.empty()) return 0;
  std::ifstream limit("/sys/fs/cgroup" + group + "/cpu.max");
  std::string quota;
  unsigned long long period = 0;
  if (!(limit >> quota >> period) || quota == "max" || period == 0) return 0;
  try {
    const unsigned long long allowed_time = std::stoull(quota);
    return static_cast<unsigned>(std::max(1ULL, (allowed_time + period - 1) / period));
  } catch (...) {
    return 0;
  }
}
#endif

}  // namespace

unsigned usable_processors() {
  unsigned processors = std::thread::hardware_concurrency();
#if defined(__linux__)
  if (const unsigned allowed = affinity_processors(); allowed != 0) processors = allowed;
  if (const unsigned quota = quota_processors(); quota != 0) processors = std::min(processors, quota);
#endif
  return std::max(processors, 1U);
}

}  // namespace queldrin
