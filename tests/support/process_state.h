#pragma once

// The state of a process by its pid, as /proc shows it, for the tests of
// signals and process groups (Linux only).

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/util/unique_fd.h"

namespace velmora::test_support {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';  // R, S, D, Z, T, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The first fields of a /proc/<pid>/stat text: "pid (comm) state ppid pgrp
// ...", where comm may hold blanks and parentheses; nullopt when malformed.
inline std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const size_t open = text.find(" (");
  const size_t close = text.rfind(") ");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  try {
    stat.pid = static_cast<pid_t>(std::stol(std::string(text.substr(0, open))));
    std::string rest(text.substr(close + 2));
    size_t used = 0;
    if (rest.size() < 2) return std::nullopt;
    stat.state = rest[0];
    rest.erase(0, 2);
    stat.ppid = static_cast<pid_t>(std::stol(rest, &used));
    stat.pgrp = static_cast<pid_t>(std::stol(rest.substr(used)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return stat;
}

// The text of a /proc file; empty when it cannot be read. Plain reads: the
// process may end between the open and the read, which then fails (ESRCH),
// and a stream would throw there.
inline std::string read_proc_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? read_to_end(fd.get()) : std::string();
}

// True once `pid` has ended: no such process, or a zombie left for a reaper
// (an orphan's reaper may be a first process that never reaps).
inline bool process_ended(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
  const std::optional<ProcStat> stat = parse_proc_stat(text);
  return stat.has_value() && stat->state == 'Z';
}

// Polls process_ended until `limit` has passed; true when it ended in time.
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velmora::test_support
