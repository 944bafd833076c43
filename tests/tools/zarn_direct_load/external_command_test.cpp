// External commands: the child process runner, the finished-child debug form,
// the script runs and the owner change, with fake "python" and "sudo"
// programs first on the search path. Installs a process-wide log capture, so
// it runs in a binary of its own.

#include "tools/zarn_direct_load/external_command.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "support/log_capture.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tools/zarn_direct_load/driver_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
using testing_util::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

CommandOutput run_ok(const std::vector<std::string>& argv, StopSignals stop_signals = StopSignals::kUntouched) {
  CommandResult result = run_command(argv, stop_signals);
  if (const auto* ec = std::get_if<std::error_code>(&result)) {
    ADD_FAILURE() << "run_command failed: " << ec->message();
    return {};
  }
  return std::get<CommandOutput>(result);
}

TEST(RunCommandTest, CapturesBothStreamsAndTheRawWaitStatus) {
  const CommandOutput out = run_ok({"sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  EXPECT_EQ(out.stdout_bytes, "to out");
  EXPECT_EQ(out.stderr_bytes, "to err");
  EXPECT_EQ(out.wait_status, 3 << 8);
  EXPECT_FALSE(out.success());
  EXPECT_TRUE(run_ok({"true"}).success());
}

TEST(RunCommandTest, DrainsAMegabyteOnEachPipeWithoutStalling) {
  // Standard error is filled first: a runner that read standard output to
  // its end before the other pipe would wait forever on a full pipe.
  const CommandOutput out = run_ok(
      {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"});
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.stderr_bytes, std::string(1 << 20, 'e'));
  EXPECT_EQ(out.stdout_bytes, std::string(1 << 20, 'o'));
}

TEST(RunCommandTest, ChildEndedBySignalIsAFailure) {
  const CommandOutput out = run_ok({"sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(WIFSIGNALED(out.wait_status));
  EXPECT_EQ(WTERMSIG(out.wait_status), SIGKILL);
  EXPECT_FALSE(out.success());
}

TEST(RunCommandTest, InheritsEnvironmentAndWorkingDirectoryWithEmptyInput) {
  ScopedEnv probe("ZDL_PROBE", "inherited value");
  // One this process inherited names another starter; the child's names
  // this process, once.
  ScopedEnv stale(kEndWithParentVariable, "1");
  const CommandOutput out = run_ok(
      {"sh", "-c", "echo \"$ZDL_PROBE\"; pwd -P; if read line; then echo \"input: $line\"; else echo eof; fi; "
                   "echo \"$ZARN_END_WITH_PARENT\"; env | grep -c '^ZARN_END_WITH_PARENT='"});
  EXPECT_EQ(out.stdout_bytes, "inherited value\n" + fs::canonical(fs::current_path()).native() + "\neof\n" +
                                  std::to_string(::getpid()) + "\n1\n");
}

TEST(RunCommandTest, ChildGetsNoneOfTheRunnersDescriptors) {
  // The child lists its descriptors from 3 up without opening any itself.
  // Beside the standard three it may only hold what this test process
  // inherited without close-on-exec; the runner's pipe ends would show.
  constexpr int kUpTo = 64;
  std::string expected;
  for (int fd = 3; fd < kUpTo; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) expected += std::to_string(fd) + "\n";
  }
  const CommandOutput out = run_ok(
      {"sh", "-c", "i=3; while [ $i -lt " + std::to_string(kUpTo) +
                       " ]; do if [ -e /proc/$$/fd/$i ]; then echo $i; fi; i=$((i+1)); done"});
  EXPECT_EQ(out.stdout_bytes, expected);
}

TEST(RunCommandTest, ChildStartsWithTheDefaultSigpipeAction) {
  // gRPC ignores SIGPIPE in the driver; a child must not inherit that.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const CommandOutput out = run_ok({"grep", "^SigIgn:", "/proc/self/status"});
  ::sigaction(SIGPIPE, &old, nullptr);
  const uint64_t ignored = std::stoull(out.stdout_bytes.substr(out.stdout_bytes.find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << out.stdout_bytes;
}

TEST(RunCommandTest, ChildLeadsAProcessGroupOfItsOwnUnlessKeptInTheCallers) {
  const CommandOutput out = run_ok({"cat", "/proc/self/stat"});
  const std::optional<test_support::ProcStat> stat = test_support::parse_proc_stat(out.stdout_bytes);
  ASSERT_TRUE(stat.has_value()) << out.stdout_bytes;
  EXPECT_EQ(stat->pgrp, stat->pid);
  EXPECT_NE(stat->pgrp, ::getpgrp());

  const CommandResult kept = run_command({"cat", "/proc/self/stat"}, StopSignals::kUntouched, ProcessGroup::kCallers);
  ASSERT_TRUE(std::holds_alternative<CommandOutput>(kept));
  const std::optional<test_support::ProcStat> kept_stat =
      test_support::parse_proc_stat(std::get<CommandOutput>(kept).stdout_bytes);
  ASSERT_TRUE(kept_stat.has_value());
  EXPECT_EQ(kept_stat->pgrp, ::getpgrp());

  // Off any terminal (as under cron) a command that stays in the caller's
  // group only with a terminal gets a group of its own; the terminal cases
  // are the loader's runs on a pseudo-terminal (driver_run_test).
  EXPECT_EXIT(
      {
        (void)::setsid();
        const CommandResult r =
            run_command({"cat", "/proc/self/stat"}, StopSignals::kUntouched, ProcessGroup::kOwnUnlessTerminal);
        const auto* output = std::get_if<CommandOutput>(&r);
        const std::optional<test_support::ProcStat> st =
            output ? test_support::parse_proc_stat(output->stdout_bytes) : std::nullopt;
        std::_Exit(st && output->own_group && st->pgrp == st->pid && st->pgrp != ::getpgrp() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunCommandTest, ForwardingPutsTheSignalActionsBackAndLeavesAnIgnoredOneIgnored) {
  // As in a background job of a shell: SIGINT ignored from the start.
  struct sigaction ignore = {}, old_int = {}, old_term = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &old_term), 0);
  const CommandOutput out = run_ok({"grep", "^SigIgn:", "/proc/self/status"}, StopSignals::kForward);
  struct sigaction after_int = {}, after_term = {};
  ::sigaction(SIGINT, nullptr, &after_int);
  ::sigaction(SIGTERM, nullptr, &after_term);
  ::sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(after_int.sa_handler, SIG_IGN);
  EXPECT_EQ(after_term.sa_handler, old_term.sa_handler);
  EXPECT_EQ(out.interrupted_by, 0);
  // The child saw SIGINT ignored too, as without forwarding.
  const uint64_t ignored = std::stoull(out.stdout_bytes.substr(out.stdout_bytes.find('\t') + 1), nullptr, 16);
  EXPECT_NE(ignored & (uint64_t{1} << (SIGINT - 1)), 0u) << out.stdout_bytes;
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGTERM - 1)), 0u) << out.stdout_bytes;
}

TEST(RunCommandTest, UnknownProgramIsTheSpawnError) {
  CommandResult result = run_command({"zdl-no-such-program"});
  const auto* ec = std::get_if<std::error_code>(&result);
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(ec->value(), ENOENT);
}

TEST(OutputDebugFormTest, QuotesTextAndListsOtherBytes) {
  struct Case {
    CommandOutput output;
    std::string want;
  };
  const Case cases[] = {
      {{256, "", "chown: invalid user: 'x:x'\n"},
       R"(Output { status: ExitStatus(unix_wait_status(256)), stdout: "", stderr: "chown: invalid user: 'x:x'\n" })"},
      // Quotes and backslashes are escaped.
      {{0, "say \"hi\" \\ bye", ""},
       R"(Output { status: ExitStatus(unix_wait_status(0)), stdout: "say \"hi\" \\ bye", stderr: "" })"},
      // Not UTF-8: the byte values; the other stream stays quoted.
      {{9, "hi\xff", "ok"}, R"(Output { status: ExitStatus(unix_wait_status(9)), stdout: [104, 105, 255], stderr: "ok" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(output_debug_form(c.output), c.want);
  }
}

// Records its arguments, one a line, into $ZDL_FAKE_ARGS, prints
// $ZDL_FAKE_STDOUT and $ZDL_FAKE_STDERR (as printf formats, so octal escapes
// give any byte) and exits with $ZDL_FAKE_EXIT.
constexpr const char* kFakeProgram =
    "printf '%s\\n' \"$@\" > \"$ZDL_FAKE_ARGS\"\n"
    "printf \"$ZDL_FAKE_STDOUT\"\n"
    "printf \"$ZDL_FAKE_STDERR\" >&2\n"
    "exit \"${ZDL_FAKE_EXIT:-0}\"\n";

// The level and message of each captured line, as "INFO finished ...".
std::vector<std::string> events(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t level_begin = line.find_first_not_of(' ');
    const size_t level_end = line.find(' ', level_begin);
    const size_t message = line.find("tools: ");
    if (level_begin == std::string::npos || message == std::string::npos) {
      ADD_FAILURE() << "unexpected log line: " << line;
      continue;
    }
    out.push_back(line.substr(level_begin, level_end - level_begin) + " " + line.substr(message + 7));
  }
  return out;
}

class FakeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = test_support::capture_logs("tools=info");
    bin_ = fs::path(dir_.path()) / "bin";
    testing_util::write_executable(bin_ / "python", kFakeProgram);
    testing_util::write_executable(bin_ / "sudo", kFakeProgram);
    const char* path = ::getenv("PATH");
    path_.emplace("PATH", bin_.native() + ":" + (path ? path : "/usr/bin:/bin"));
    args_file_ = fs::path(dir_.path()) / "args.txt";
    fake_args_.emplace("ZDL_FAKE_ARGS", args_file_.native());
    fake(0, "", "");
  }

  // How the next fake run behaves.
  void fake(int exit_code, const std::string& stdout_format, const std::string& stderr_format) {
    fake_exit_.reset();
    fake_stdout_.reset();
    fake_stderr_.reset();
    fake_exit_.emplace("ZDL_FAKE_EXIT", std::to_string(exit_code));
    fake_stdout_.emplace("ZDL_FAKE_STDOUT", stdout_format);
    fake_stderr_.emplace("ZDL_FAKE_STDERR", stderr_format);
  }

  // Only a folder that holds neither program on the search path.
  void hide_programs() {
    const fs::path empty = fs::path(dir_.path()) / "empty";
    fs::create_directories(empty);
    path_.reset();
    path_.emplace("PATH", empty.native());
  }

  // The arguments of the last fake run.
  std::vector<std::string> recorded_args() const {
    std::ifstream in(args_file_);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  ConfigManager config(const std::string& python_path) const {
    Result<ConfigManager> c = ConfigManager::from_toml_text("[import]\npython_path = '" + python_path + "'\n");
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  std::string scripts() const { return (fs::path(dir_.path()) / "scripts").native(); }

  test_support::TempDir dir_;
  std::shared_ptr<test_support::LogCapture> logs_;
  fs::path bin_;
  fs::path args_file_;
  std::optional<ScopedEnv> path_, fake_args_, fake_exit_, fake_stdout_, fake_stderr_;
};

using ScriptRunTest = FakeProgramTest;

TEST_F(ScriptRunTest, SortScriptGetsItsPathAndConfigPathAndLogsTimeAndOutput) {
  fake(0, "sorted 3 files\\n", "a warning on stderr\\n");
  run_script(config(scripts()), Script::kSort, {"./config/tools_config.toml"}, std::chrono::steady_clock::now());
  EXPECT_THAT(recorded_args(), ElementsAre(scripts() + "/main.py", "./config/tools_config.toml"));
  const std::vector<std::string> logged = events(logs_->take());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], MatchesRegex("INFO finished sorting csv, time usage = [0-9.]+(s|ms|µs|ns)"));
  EXPECT_EQ(logged[1], "INFO sorting output, stdout:\nsorted 3 files\n");
}

TEST_F(ScriptRunTest, ScriptPathWithOrWithoutFinalSeparator) {
  struct Case {
    std::string folder;
    std::string want;
  };
  const Case cases[] = {
      {scripts(), scripts() + "/index.py"},
      {scripts() + "/", scripts() + "/index.py"},
      {"", "index.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    run_script(config(c.folder), Script::kIndexSort, {"cfg.toml"}, std::chrono::steady_clock::now());
    EXPECT_THAT(recorded_args(), ElementsAre(c.want, "cfg.toml"));
  }
}

TEST_F(ScriptRunTest, UploadScriptGetsTheTaskIdBeforeTheConfigPath) {
  fake(0, "copied\\n", "");
  const std::string task_id = "0b9f3ad2-3c57-4b61-9d3e-5a2c7f00e1aa";
  run_script(config(scripts()), Script::kUpload, {task_id, "cfg.toml"}, std::chrono::steady_clock::now());
  EXPECT_THAT(recorded_args(), ElementsAre(scripts() + "/upload.py", task_id, "cfg.toml"));
  const std::vector<std::string> logged = events(logs_->take());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[0], HasSubstr("INFO finished uploading, time usage = "));
  EXPECT_EQ(logged[1], "INFO uploading output, stdout:\ncopied\n");
}

TEST_F(ScriptRunTest, FailedScriptLogsTimeAndOutputThenStopsWithItsStandardError) {
  struct Case {
    Script script;
    std::string want;  // what standard error shows, as a regular expression
  };
  const Case cases[] = {
      {Script::kSort,
       "INFO tools: finished sorting csv, time usage = [^\n]+\n"
       " INFO tools: sorting output, stdout:\npartial\n\nsorting csv FAILED, stderr:\nboom\n"},
      {Script::kIndexSort, "sorting output, stdout:\npartial\n\nsorting encoded csv FAILED, stderr:\nboom\n"},
      {Script::kUpload,
       "finished uploading, time usage = [^\n]+\n"
       " INFO tools: uploading output, stdout:\npartial\n\nuploading sst FAILED, stderr:\nboom\n"},
  };
  fake(1, "partial\\n", "boom\\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.script));
    EXPECT_EXIT(
        {
          logs_->echo_to_stderr();
          run_script(config(scripts()), c.script, {"cfg.toml"}, std::chrono::steady_clock::now());
        },
        ::testing::ExitedWithCode(kStopExitStatus), c.want);
  }
}

TEST_F(ScriptRunTest, ProgramNotOnTheSearchPathStopsWithTheIoErrorText) {
  hide_programs();
  EXPECT_EXIT(run_script(config(scripts()), Script::kSort, {"cfg.toml"}, std::chrono::steady_clock::now()),
              ::testing::ExitedWithCode(kStopExitStatus),
              "^failed to execute pyspark sorting program, error = No such file or directory \\(os error 2\\)\n$");
  EXPECT_EXIT(run_script(config(scripts()), Script::kUpload, {"id", "cfg.toml"}, std::chrono::steady_clock::now()),
              ::testing::ExitedWithCode(kStopExitStatus), "^failed to execute python uploading program, error = ");
}

TEST_F(ScriptRunTest, OutputThatIsNotUtf8StopsNamingStreamAndScript) {
  fake(0, "bad \\377\\n", "");
  EXPECT_EXIT(run_script(config(scripts()), Script::kSort, {"cfg.toml"}, std::chrono::steady_clock::now()),
              ::testing::ExitedWithCode(kStopExitStatus),
              "the standard output of the script \"[^\"]*/main.py\" is not valid UTF-8");
  fake(1, "", "bad \\377\\n");
  EXPECT_EXIT(run_script(config(scripts()), Script::kIndexSort, {"cfg.toml"}, std::chrono::steady_clock::now()),
              ::testing::ExitedWithCode(kStopExitStatus),
              "the standard error of the script \"[^\"]*/index.py\" is not valid UTF-8");
}

TEST_F(ScriptRunTest, MissingPythonPathStopsNamingTheKey) {
  Result<ConfigManager> empty = ConfigManager::from_toml_text("[import]\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_EXIT(run_script(*empty, Script::kSort, {"cfg.toml"}, std::chrono::steady_clock::now()),
              ::testing::ExitedWithCode(kStopExitStatus), "import_python_path");
}

// A SIGINT or SIGTERM to the driver while a script runs reaches the whole
// process group of the script (while the owner change runs, the command
// itself), and the run stops once the command ended.
// The fake command starts a program that would outlive it, records that
// program's pid in $ZDL_PID_FILE and signals its parent, the runner. The
// program holds none of the runner's pipes, so only a signal to the group
// ends it before the deadline.
using InterruptedCommandTest = FakeProgramTest;

constexpr char kBackground[] =
    "sleep 120 >/dev/null 2>&1 &\necho $! > \"$ZDL_PID_FILE\"\nkill -TERM $PPID\nwait\n";

// Sends this process SIGTERM once the program recorded in `pid_file` is
// stopped. A run that then never continues it would wait forever: past a
// generous limit its group is killed and the process ends with status 3.
void terminate_once_stopped(const fs::path& pid_file) {
  std::optional<test_support::ProcStat> stat;
  while (!stat || stat->state != 'T') {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    stat = in >> pid ? test_support::parse_proc_stat(test_support::read_file("/proc/" + std::to_string(pid) + "/stat"))
                     : std::nullopt;
  }
  ::kill(::getpid(), SIGTERM);
  if (test_support::process_ends_within(stat->pid, std::chrono::seconds(30))) return;
  std::fputs("the stopped program was never continued\n", stderr);
  ::kill(-stat->pgrp, SIGKILL);
  std::_Exit(3);
}

TEST_F(InterruptedCommandTest, SignalReachesTheCommandsGroupAndStopsTheRun) {
  struct Case {
    const char* what;
    std::string command;          // the fake's shell text
    std::optional<Script> script;  // none: the owner change
    std::string want;              // standard error, a regular expression
    // The command signals no one but stops its whole group; the test sends
    // the runner SIGTERM once the recorded program is stopped.
    bool stops_its_group = false;
  };
  const Case cases[] = {
      {"SIGTERM, a program in the background", kBackground, Script::kSort,
       "^the run was interrupted by SIGTERM while the sort script \"[^\"]*/main\\.py\" ran; its process group was "
       "sent SIGTERM\n$"},
      // A shell's background job ignores SIGINT: this one takes the default
      // back before it signals the runner itself.
      {"SIGINT, a program in the background",
       "env --default-signal=INT sh -c 'echo $$ > \"$ZDL_PID_FILE\"; kill -INT \"$0\"; exec sleep 120' $PPID "
       ">/dev/null 2>&1 &\nwait\n",
       Script::kUpload,
       "^the run was interrupted by SIGINT while the upload script \"[^\"]*/upload\\.py\" ran; its process group "
       "was sent SIGINT\n$"},
      // Both outputs closed first: the signal comes while the runner waits
      // for the child itself.
      {"SIGTERM after the outputs closed",
       "exec >/dev/null 2>&1\necho $$ > \"$ZDL_PID_FILE\"\nkill -TERM $PPID\nexec sleep 120\n", Script::kIndexSort,
       "^the run was interrupted by SIGTERM while the index sort script \"[^\"]*/index\\.py\" ran; its process "
       "group was sent SIGTERM\n$"},
      // sudo stays in the runner's group, for its password prompt, and the
      // signal goes to it alone (a real sudo hands it on to its command).
      {"SIGTERM, the owner change", "echo $$ > \"$ZDL_PID_FILE\"\nkill -TERM $PPID\nexec sleep 120\n", std::nullopt,
       "^the run was interrupted by SIGTERM while the owner change of \"/srv/import/task\" to \"velmora\" ran; it "
       "was sent SIGTERM\n$"},
      // Stopped as a whole, as by a read at the terminal outside the
      // foreground: the script and the program it started handle SIGTERM,
      // so it stays pending in both until the group is continued.
      {"SIGTERM to a stopped group",
       "trap 'exit 7' TERM\n"
       "sh -c 'trap \"exit 0\" TERM; echo $$ > \"$ZDL_PID_FILE\"; kill -STOP 0; exec sleep 120' &\nwait\n",
       Script::kUpload,
       "^the run was interrupted by SIGTERM while the upload script \"[^\"]*/upload\\.py\" ran; its process group "
       "was sent SIGTERM\n$",
       true},
  };
  const fs::path pid_file = fs::path(dir_.path()) / "pid";
  ScopedEnv pid_env("ZDL_PID_FILE", pid_file.native());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pid_file);
    testing_util::write_executable(bin_ / (c.script ? "python" : "sudo"), c.command);
    EXPECT_EXIT(
        {
          // The death test's own pipe must not reach the command: a program
          // that outlived the run would hold the test until it ends.
          for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
          // A test started as a shell's background job has SIGINT ignored,
          // and a run leaves an ignored signal ignored.
          std::signal(SIGINT, SIG_DFL);
          // Off the terminal a test may run in, so that the script gets a
          // group of its own as under cron.
          (void)::setsid();
          if (c.stops_its_group) std::thread(terminate_once_stopped, pid_file).detach();
          if (c.script) {
            run_script(config(scripts()), *c.script, {"cfg.toml"}, std::chrono::steady_clock::now());
          } else {
            const Status ignored = change_owner("/srv/import/task", "velmora");
            (void)ignored;
          }
          std::fputs("returned\n", stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kStopExitStatus), c.want);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << "the fake recorded no pid";
    EXPECT_TRUE(test_support::process_ends_within(pid, std::chrono::seconds(30))) << "pid " << pid << " lives on";
    if (!test_support::process_ended(pid)) ::kill(pid, SIGKILL);
  }
}

using OwnerChangeTest = FakeProgramTest;

TEST_F(OwnerChangeTest, RunsSudoChownAndLogsStartAndFinish) {
  ASSERT_TRUE(change_owner("/srv/import/task", "velmora").ok());
  EXPECT_THAT(recorded_args(), ElementsAre("chown", "-R", "velmora:velmora", "/srv/import/task"));
  EXPECT_THAT(events(logs_->take()),
              ElementsAre(R"(INFO start changing owner of "/srv/import/task" to "velmora")",
                          R"(INFO finished changing owner of "/srv/import/task" to "velmora")"));
}

TEST_F(OwnerChangeTest, FailedCommandIsLoggedWithTheProcessRecordOnly) {
  fake(1, "", "chown: cannot access '/srv/none': No such file or directory\\n");
  ASSERT_TRUE(change_owner("/srv/none", "velmora").ok());
  EXPECT_THAT(events(logs_->take()),
              ElementsAre(R"(INFO start changing owner of "/srv/none" to "velmora")",
                          "ERROR error executing chown command Output { status: ExitStatus(unix_wait_status(256)), "
                          "stdout: \"\", stderr: \"chown: cannot access '/srv/none': No such file or "
                          "directory\\n\" }"));
}

TEST_F(OwnerChangeTest, CommandThatCannotStartIsReturned) {
  hide_programs();
  Status status = change_owner("/srv/import/task", "velmora");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().debug_string(),
            R"x(IoError("entity not found (No such file or directory (os error 2))"))x");
  EXPECT_THAT(events(logs_->take()), ElementsAre(Not(HasSubstr("finished"))));
}

// With the INFO line switched off, standard output is never looked at, so
// bytes that are not UTF-8 do not stop a successful script. The death test
// re-runs this test alone in a fresh process, where no log destination
// exists.
TEST(ScriptRunQuietTest, OutputIsNotDecodedWhenItsLineIsOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test_support::TempDir dir;
        const fs::path bin = fs::path(dir.path()) / "bin";
        testing_util::write_executable(bin / "python", "printf 'bad \\377'\n");
        ScopedEnv path("PATH", bin.native() + ":/usr/bin:/bin");
        Result<ConfigManager> c = ConfigManager::from_toml_text("[import]\npython_path = 'x'\n");
        run_script(*c, Script::kSort, {"cfg.toml"}, std::chrono::steady_clock::now());
        std::fputs("returned\n", stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^returned\n$");
}

}  // namespace
}  // namespace velmora::zarn_direct_load
