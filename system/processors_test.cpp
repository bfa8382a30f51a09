// SPDX-License-Identifier: Apache-2.0
// The CPU quota of a control group, read from folder trees laid out as cgroup v2 and v1 lay them.
#include "system/processors.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/test_support.h"

namespace queldrin {
namespace {

// Each row lays out a small cgroup tree on disk and passes its root in place of /sys/fs/cgroup, so
// the result doesn't depend on the quota of the machine running the test.
TEST(ProcessorsTest, TheQuotaOfCgroupV2ElseV1InProcessorsRoundedUp) {
  struct row {
    const char* what;
    const char* membership;
    // A v2 path starts with the group, a v1 path with the controller's mount name; v1 needs both
    // quota and period.
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    // 0 means no quota was found, and usable_processors then keeps its own count.
    unsigned processors;
  };
  // Rounding up: 250000 over 100000 gives 349999 / 100000 = 3.
  const row table[] = {
      {"v2, no quota", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, 0},
      {"v2, 2.5 processors", "0::/app\n", {{"app/cpu.max", "250000 100000\n"}}, 3},
      {"v2, less than one", "0::/app\n", {{"app/cpu.max", "5000 100000\n"}}, 1},
      {"v1, cpu alone", "2:cpuacct:/\n1:cpu:/job\n0::/\n",
       {{"cpu/job/cpu.cfs_quota_us", "200000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1, cpu and cpuacct together", "4:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1, no quota (-1)", "1:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v2 with a quota wins over v1", "1:cpu:/\n0::/app\n",
       {{"app/cpu.max", "100000 100000\n"}, {"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v2 without one leaves v1's", "1:cpu:/\n0::/\n",
       {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 4},
      {"a controller named like cpu is not cpu", "3:cpuset:/job\n",
       {{"cpuset/job/cpu.cfs_quota_us", "100000\n"}, {"cpuset/job/cpu.cfs_period_us", "100000\n"}}, 0},
      {"nothing readable", "0::/gone\n", {}, 0},
  };
  for (const row& each : table) {
    // A fresh tree per row: a leftover cpu/job would be found before cpu,cpuacct/job and also give
    // 2, hiding a failed lookup.
    const testing::temp_tree root;
    for (const auto& [relative, text] : each.files) root.write(relative, testing::bytes(text.begin(), text.end()));
    std::istringstream membership(each.membership);
    EXPECT_EQ(quota_processors(membership, root.root().string()), each.processors) << each.what;
  }
}

}  // namespace
}  // namespace queldrin
