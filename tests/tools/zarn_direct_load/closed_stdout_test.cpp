// The built loader with its standard output a pipe whose reader has gone.
// The first line it prints is the login's "connect to db ", written before
// any connection is tried, so no server is needed: that write fails, and the
// run must stop with the printing's message instead of dying by SIGPIPE.
// And the loader started with a standard descriptor closed, whose number no
// file of the run may take.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "support/temp_dir.h"
#include "tools/zarn_direct_load/driver_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;

constexpr char kBinary[] = ZARN_DIRECT_LOAD_PATH;

struct Outcome {
  int wait_status = 0;
  std::string err;
};

// Runs the loader in `cwd` with standard output a pipe already without a
// reader and with the default SIGPIPE action, whatever this process has.
Outcome run_with_closed_stdout(const fs::path& cwd, const std::vector<std::string>& args) {
  Outcome outcome;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return outcome;
  }
  ::close(out[0]);
  const fs::path err_path = cwd / "stderr.txt";

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(kBinary)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kBinary, &actions, &attr, argv.data(), environ);
  ::close(out[1]);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << kBinary;
    return outcome;
  }
  while (::waitpid(pid, &outcome.wait_status, 0) < 0 && errno == EINTR) {
  }
  outcome.err = test_support::read_file(err_path);
  return outcome;
}

// dir/run.toml: a server that is not there, and console and file logging
// as given ("true" or "false").
void write_config(const fs::path& dir, const std::string& console, const std::string& file) {
  testing_util::write_file(dir / "run.toml",
                           "[performance]\npool_size = 1\n"
                           "[server]\nendpoints = '127.0.0.1:1'\nuser = 'root'\npassword = 'pw'\n"
                           "connection_batch_size = 100\nconnection_timeout = 5\n"
                           "[import]\ngraph_name = 'g'\n"
                           "[log]\nfile_path = 'log'\nfile_name = 'zdl.log'\nenv = 'info'\nenable_console = " +
                               console + "\nenable_file = " + file + "\nenable_ansi = false\n");
}

TEST(ClosedStdoutTest, LoaderStopsWithThePrintingsMessageRatherThanDyingBySigpipe) {
  // With console logging on, the log lines written before the login fail
  // too; they are lost and change nothing.
  for (const char* console : {"false", "true"}) {
    SCOPED_TRACE(console);
    test_support::TempDir dir("closed_stdout");
    write_config(dir.path(), console, "false");
    const Outcome outcome = run_with_closed_stdout(dir.path(), {"-c", "run.toml"});
    ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << "ended by signal " << WTERMSIG(outcome.wait_status);
    EXPECT_EQ(WEXITSTATUS(outcome.wait_status), kStopExitStatus);
    EXPECT_EQ(outcome.err, "failed printing to stdout: Broken pipe (os error 32)\n");
  }
}

// Runs the loader in `cwd` with the descriptor `closed` closed and the other
// standard ones on files of `cwd`; the wait status.
int run_with_closed_descriptor(const fs::path& cwd, int closed, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const char* names[] = {"stdin.txt", "stdout.txt", "stderr.txt"};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fd == closed) {
      ::posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      ::posix_spawn_file_actions_addopen(&actions, fd, (cwd / names[fd]).c_str(),
                                         fd == STDIN_FILENO ? O_RDONLY | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  }
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv{const_cast<char*>(kBinary)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kBinary, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << kBinary;
    return status;
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ClosedStdoutTest, AStandardDescriptorStartedClosedIsNoFileOfTheRun) {
  // The login prints "connect to db " on standard output and, with no server
  // there, the run stops with its message on standard error; neither may go
  // into the log files the run opens meanwhile.
  for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(closed);
    test_support::TempDir dir("closed_descriptor");
    write_config(dir.path(), "false", "true");
    const int status = run_with_closed_descriptor(dir.path(), closed, {"-c", "run.toml"});
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kStopExitStatus);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = test_support::read_file(entry.path());
      const std::string name = entry.path().filename().native();
      if (name != "stdout.txt") {
        EXPECT_EQ(text.find("connect to db "), std::string::npos) << entry.path();
      }
      if (name != "stderr.txt") {
        EXPECT_EQ(text.find("failed to find leader"), std::string::npos) << entry.path();
      }
    }
    if (closed != STDOUT_FILENO) {
      EXPECT_NE(test_support::read_file(dir.path() / "stdout.txt").find("connect to db "), std::string::npos);
    }
    if (closed != STDERR_FILENO) {
      EXPECT_NE(test_support::read_file(dir.path() / "stderr.txt").find("failed to find leader"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
