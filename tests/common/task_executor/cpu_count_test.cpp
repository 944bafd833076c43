/*
 * Checks how the usable CPU count is worked out. cgroup_cpu_quota reads a cgroup v2 cpu.max file,
 * or the v1 quota and period files, under a given root, and turns quota divided by period into
 * whole CPUs rounded up. It gives no value when there is no limit, the text does not parse, the
 * period is zero or a file is missing. available_cpu_count takes the thread's affinity mask,
 * lowers it to that quota, and never goes below 1. FakeCgroup builds a throwaway file tree for
 * each quota case.
 */
#include "common/task_executor/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A fake cgroup mount: each entry is a relative file name and its contents.
class FakeCgroup {
 public:
  FakeCgroup(std::initializer_list<std::pair<const char*, const char*>> files) {
    // The process id plus a per-process counter gives each fake tree its own directory, so cases
    // in one run and test processes running at the same time never share files.
    root_ = fs::path(testing::TempDir()) /
            ("cpu_count_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(root_);
    for (const auto& [name, contents] : files) {
      fs::path p = root_ / name;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << contents;
    }
  }
  FakeCgroup(const FakeCgroup&) = delete;
  FakeCgroup& operator=(const FakeCgroup&) = delete;
  // Each tree is deleted when its case is destroyed at the end of the test.
  ~FakeCgroup() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(CpuCountTest, CgroupQuota) {
  struct Case {
    const char* what;
    FakeCgroup cgroup;
    std::optional<size_t> cpus;
  };
  // Worked examples: 150000/100000 = 1.5 rounds up to 2, and 10000/100000 = 0.1 still gives 1. v1
  // files are also found under cpu,cpuacct, where 250000/100000 = 2.5 gives 3.
  const Case cases[] = {
      {"v2 without a limit", {{"cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 two CPUs", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2 one and a half round up", {{"cpu.max", "150000 100000\n"}}, 2},
      {"v2 a tenth is still one", {{"cpu.max", "10000 100000\n"}}, 1},
      {"v2 garbage", {{"cpu.max", "lots\n"}}, std::nullopt},
      {"v2 zero period", {{"cpu.max", "100000 0\n"}}, std::nullopt},
      {"v1 without a limit",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 three CPUs", {{"cpu/cpu.cfs_quota_us", "300000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 under cpu,cpuacct",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without its period", {{"cpu/cpu.cfs_quota_us", "300000\n"}}, std::nullopt},
      {"no cgroup files", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cgroup_cpu_quota(c.cgroup.root()), c.cpus);
  }
}

TEST(CpuCountTest, HostCountFollowsAffinityAndQuota) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  size_t expected = static_cast<size_t>(CPU_COUNT(&set));
  // expected is the affinity count, lowered by a quota when one exists, and then raised to at
  // least 1.
  if (std::optional<size_t> quota = cgroup_cpu_quota()) expected = std::min(expected, *quota);
  EXPECT_EQ(available_cpu_count(), std::max<size_t>(expected, 1));
}

TEST(CpuCountTest, NarrowedAffinityMaskIsHonoured) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &saved)) first = i;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The mask is per thread; the count is read on this thread.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  size_t count = available_cpu_count();
  // The saved mask is restored before the expectation is checked, so a failed check does not leave
  // this thread pinned to one CPU for later tests.
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace velmora
