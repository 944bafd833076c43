#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace velmora {

// The number of CPUs this process may use, at least 1: the CPUs of its
// affinity mask (the online CPUs when the mask cannot be read), lowered to a
// container CPU quota when one is set.
size_t available_cpu_count();

// The CPU quota of the cgroup mounted at `cgroup_root`, in whole CPUs rounded
// up: cgroup v2 "cpu.max" ("<quota> <period>", or "max" for none), else
// cgroup v1 "cpu/cpu.cfs_quota_us" over "cpu/cpu.cfs_period_us" (-1 for none;
// also looked for under "cpu,cpuacct"). nullopt when no quota is set or the
// files are absent or unreadable.
std::optional<size_t> cgroup_cpu_quota(const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace velmora
