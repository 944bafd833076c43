/*
 * Works out how many CPUs this process may use, for sizing worker pools. available_cpu_count
 * starts from the affinity mask, falls back to the online CPU count, then lowers the result to any
 * cgroup CPU quota. cgroup_cpu_quota tries cgroup v2's cpu.max first and then the two v1
 * controller directories. Every helper returns nullopt on any missing, unreadable or unparsable
 * input, so each failure just drops to the next source.
 */
#include "common/task_executor/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velmora {
namespace {

// The whole file as text; nullopt when it cannot be opened or a read error sets badbit.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A whole decimal number of the text, surrounding white space allowed.
std::optional<int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing line feeds and blanks are trimmed, so a file's closing line feed does not fail the
  // parse.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The digits must use up all that is left: "12abc" and an empty text both give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Rounds the quota up to whole CPUs: quota 150000 over period 100000 gives (150000 + 99999) /
// 100000 = 2.
std::optional<size_t> whole_cpus(int64_t quota, int64_t period) {
  // A zero or negative value, such as v1's -1 for no limit, means no quota.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // A fraction of a CPU still needs a thread to run on.
  return static_cast<size_t>((quota + period - 1) / period);
}

std::optional<size_t> cgroup_v2_quota(const std::string& root) {
  std::optional<std::string> text = read_small_file(root + "/cpu.max");
  if (!text) return std::nullopt;
  std::string_view line(*text);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = line.substr(0, blank);
  // "max" is cgroup v2's spelling of no limit, so it is not treated as a parse error.
  if (quota_text == "max") return std::nullopt;
  std::optional<int64_t> quota = parse_int(quota_text);
  std::optional<int64_t> period = parse_int(line.substr(blank + 1));
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

std::optional<size_t> cgroup_v1_quota(const std::string& controller_dir) {
  std::optional<std::string> quota_text = read_small_file(controller_dir + "/cpu.cfs_quota_us");
  std::optional<std::string> period_text = read_small_file(controller_dir + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  std::optional<int64_t> quota = parse_int(*quota_text);
  std::optional<int64_t> period = parse_int(*period_text);
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

std::optional<size_t> affinity_cpu_count() {
  // The mask may be wider than cpu_set_t on very large hosts; grow until the
  // kernel accepts it.
  for (size_t ncpus = CPU_SETSIZE; ncpus <= (size_t{1} << 20); ncpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpus);
    if (set == nullptr) return std::nullopt;
    size_t size = CPU_ALLOC_SIZE(ncpus);
    CPU_ZERO_S(size, set);
    // pid 0 asks for the calling thread's mask; EINVAL means the buffer is too small for the
    // kernel's mask, so the loop doubles it.
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      // An empty mask gives nullopt, so the caller falls back to the online count.
      if (count > 0) return static_cast<size_t>(count);
      return std::nullopt;
    }
    int err = errno;
    CPU_FREE(set);
    // Any error other than a too-small buffer ends the search.
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> cgroup_cpu_quota(const std::string& cgroup_root) {
  // v2 is checked first; v1 is looked for under both directory names it may be mounted as.
  if (std::optional<size_t> v2 = cgroup_v2_quota(cgroup_root)) return v2;
  if (std::optional<size_t> v1 = cgroup_v1_quota(cgroup_root + "/cpu")) return v1;
  return cgroup_v1_quota(cgroup_root + "/cpu,cpuacct");
}

size_t available_cpu_count() {
  size_t cpus = 1;
  if (std::optional<size_t> mask = affinity_cpu_count()) {
    cpus = *mask;
  } else {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) cpus = static_cast<size_t>(online);
  }
  // The quota only ever lowers the count: a mask of 8 CPUs with cpu.max "250000 100000" gives
  // min(8, 3) = 3.
  if (std::optional<size_t> quota = cgroup_cpu_quota()) cpus = std::min(cpus, *quota);
  return std::max<size_t>(cpus, 1);
}

}  // namespace velmora
