#pragma once

// Runs the loader's Python scripts (or any program) as child processes and
// collects their exit status and output. A test target that includes this
// defines VELMORA_PYTHON and VELMORA_SCRIPTS_DIR.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::testing_scripts {

struct ProcessResult {
  int status = -1;  // the exit code; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on the PATH) in `cwd` with an empty
// standard input, and waits for it.
inline ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  ProcessResult result;
  const std::filesystem::path base =
      std::filesystem::path(::testing::TempDir()) / ("run_process_" + std::to_string(::getpid()));
  const std::string out_path = base.native() + ".out";
  const std::string err_path = base.native() + ".err";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int wstatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    ADD_FAILURE() << "waitpid failed";
    return result;
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = test_support::read_file(out_path);
  result.err = test_support::read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

// Runs scripts/<script> with the Python of the build and `args`, with `env`
// ("NAME=value" texts) added to its environment.
inline ProcessResult run_script(const std::string& script, std::vector<std::string> args,
                                const std::filesystem::path& cwd, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), std::string(VELMORA_SCRIPTS_DIR) + "/" + script);
  args.insert(args.begin(), VELMORA_PYTHON);
  if (!env.empty()) {
    args.insert(args.begin(), env.begin(), env.end());
    args.insert(args.begin(), "env");  // which then runs the script in its own place
  }
  return run_process(args, cwd);
}

// A TOML string literal of `text` (a literal string, so backslashes stay).
inline std::string toml_literal(const std::string& text) { return "'" + text + "'"; }

}  // namespace velmora::testing_scripts
