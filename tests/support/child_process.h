#pragma once

// Child processes started without waiting, for the tests that hold programs
// at known points (a named pipe they open, a pid file they write) and then
// signal them or their parents (Linux only).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test_support {

// How long a test waits for a process to reach a point or to end.
constexpr auto kProcessDeadline = std::chrono::seconds(60);

// The pid of a process that has ended and been reaped: a starter that is
// gone (its number is not soon given to another process).
inline pid_t pid_of_an_ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

// Started without waiting: `argv` (argv[0] looked up on the PATH) in `cwd`
// with an empty input, its outputs into `out` and `err`, and SIGINT and
// SIGTERM at their defaults whatever this process has.
inline pid_t start_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::filesystem::path& out, const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    pid = -1;
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The wait status of the child `pid` once it ended; nullopt (after killing
// it) when it did not end within kProcessDeadline.
inline std::optional<int> wait_within_deadline(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessDeadline;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The number a program wrote into `path`, once it is there; 0 when it never
// came within kProcessDeadline.
inline pid_t read_pid_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessDeadline;
  for (;;) {
    pid_t pid = 0;
    if (std::ifstream(path) >> pid && pid > 0) return pid;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The writing end of the named pipe `fifo`, opened once a program opened it
// for reading (until then the opening fails), so that the program is held in
// its first read until the test writes or closes; -1 when no reader came
// within kProcessDeadline. Writing after the reader ended raises SIGPIPE.
inline int open_fifo_once_read(const std::filesystem::path& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + kProcessDeadline;
  int writer = -1;
  while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (writer >= 0) ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) & ~O_NONBLOCK);
  return writer;
}

// Writes all of `text` to `fd`; false when it could not, for example when a
// pipe's reader has ended (SIGPIPE is ignored meanwhile).
inline bool write_ignoring_sigpipe(int fd, const std::string& text) {
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  return done == text.size();
}

// A process that lives until the test ends it: a starter named that is no
// forebear of what the test starts.
class LiveProcess {
 public:
  LiveProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The command that runs a program in a pid namespace of its own, as its
// first process, whose parent then lies outside it and reads as pid 0 (the
// program's path and arguments follow it); empty where this machine does
// not let it (not root, and no user namespaces). Tried in `cwd`, with its
// outputs into `out`.
inline std::vector<std::string> own_pid_namespace_command(const std::filesystem::path& cwd,
                                                          const std::filesystem::path& out) {
  for (std::vector<std::string> prefix : {std::vector<std::string>{"unshare", "--pid", "--fork"},
                                          std::vector<std::string>{"unshare", "-Urpf"}}) {
    std::vector<std::string> probe = prefix;
    probe.push_back("true");
    const pid_t pid = start_process(probe, cwd, out, out);
    const std::optional<int> status = pid > 0 ? wait_within_deadline(pid) : std::nullopt;
    if (status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return prefix;
  }
  return {};
}

}  // namespace velmora::test_support
