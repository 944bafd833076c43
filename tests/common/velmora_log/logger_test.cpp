/*
 * Runs logger::init end to end with console, file, audit and slow destinations, each case inside
 * an EXPECT_EXIT child. settings_in points every file destination into the case directory with
 * info filtering. The child checks its own state with check() and leaves with std::_Exit. The
 * parent then inspects the exit code, the stderr pattern and the rolling files, with main_file
 * allowing for an hour boundary. hold_back_writers lowers the scheduling of the three writer
 * threads so queued lines pile up before a stop.
 */
#include "common/velmora_log/logger.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "common/velmora_log/log.h"
#include "common/velmora_log/propagation.h"
#include "common/velmora_log/rolling_file.h"
#include "support/temp_dir.h"

// logger::init installs the process-wide dispatcher, so every case runs it in
// a child process of its own (a death test), and the parent checks the
// child's exit, its standard error and the files it left.

namespace velmora_log {
namespace {

using velmora::test_support::check;
using velmora::test_support::read_file;

LogSettings settings_in(const std::string& dir) {
  LogSettings s;
  // Every case starts from these settings and switches on only what it tests; console, file and
  // OTLP export stay off unless a case enables them.
  s.sample_ratio = 0.0001;
  s.file_path = dir + "/main";
  s.file_name = "tool.log";
  s.audit_path = dir + "/audit";
  s.audit_file_name = "audit.log";
  s.env_filter = "info";
  s.audit_filter = "audit=info";
  s.otlp_endpoint = "http://127.0.0.1:4317";
  s.slow_path = dir + "/slow";
  s.slow_file_name = "slow.log";
  return s;
}

// The hourly main file of now (or of the hour just begun, when the clock
// turned while the child ran).
std::string main_file(const std::string& dir, std::chrono::system_clock::time_point before) {
  const auto now = std::chrono::system_clock::now();
  // The hour recorded before the child started is tried first; only if that file is absent is the
  // current hour's name used.
  std::string path = dir + "/main/" + RollingFile::file_name("tool.log", Rotation::kHourly, before);
  if (std::filesystem::exists(path)) return path;
  return dir + "/main/" + RollingFile::file_name("tool.log", Rotation::kHourly, now);
}

// Makes the log writer threads lag behind the emitting thread: the process
// on one CPU and the writers scheduled only when nothing else is runnable, so
// lines stay queued until the emitting thread blocks.
void hold_back_writers() {
  cpu_set_t one;
  CPU_ZERO(&one);
  // The set holds just the CPU the calling thread runs on at this moment.
  CPU_SET(sched_getcpu(), &one);
  check(sched_setaffinity(0, sizeof(one), &one) == 0, "one CPU");
  // The writers name themselves once they run; wait for all three.
  std::vector<int> writers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each pass rebuilds the list from /proc/self/task, stopping once three threads report the name
  // or after ten seconds. The comm file ends in a newline, hence "log writer\n".
  while (writers.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    writers.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (read_file(task.path().string() + "/comm") == "log writer\n") {
        // A task directory's name is the thread id, which sched_setscheduler takes as its target.
        writers.push_back(std::stoi(task.path().filename().string()));
      }
    }
  }
  check(writers.size() == 3, "three writer threads");
  for (int tid : writers) {
    struct sched_param param {};
    // SCHED_IDLE takes priority 0, which the zero-initialised sched_param provides.
    check(sched_setscheduler(tid, SCHED_IDLE, &param) == 0, "idle writer");
  }
}

using LoggerTest = velmora::test_support::CaseDirTest;

// With only the console switched on, init still creates the audit, slow and main files, and the
// main file stays empty.
TEST_F(LoggerTest, ConsoleOnlyStillCreatesEveryFile) {
  const std::string& dir = case_dir();
  const auto before = std::chrono::system_clock::now();
  // Stdout is captured before init so the console destination writes into the capture, and flush
  // runs before reading so queued lines have arrived. The debug line must be filtered out, and
  // with enable_ansi off no escape sequence may appear. std::_Exit ends the child without running
  // exit handlers.
  EXPECT_EXIT(
      {
        LogSettings s = settings_in(dir);
        s.enable_console = true;
        ::testing::internal::CaptureStdout();
        auto guard = logger::init(s);
        check(guard.ok(), "init");
        VLOG_INFO("tools", "to the console");
        VLOG_DEBUG("tools", "below the filter");
        check(logger::flush(), "flush");
        const std::string out = ::testing::internal::GetCapturedStdout();
        check(out.find("to the console\n") != std::string::npos, "console line: " + out);
        check(out.find("below the filter") == std::string::npos, "debug line on the console");
        check(out.find("\x1b[") == std::string::npos, "colour without ansi");
        const auto fields = otel::text_map_propagator()->fields();
        check(!fields.empty() && fields[0] == "traceparent", "trace context propagator installed");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto now = std::chrono::system_clock::now();
  // Daily files are looked up under both the earlier and the current time, in case the day turned
  // while the child ran.
  EXPECT_TRUE(std::filesystem::exists(dir + "/audit/" + RollingFile::file_name("audit.log", Rotation::kDaily, now)) ||
              std::filesystem::exists(dir + "/audit/" + RollingFile::file_name("audit.log", Rotation::kDaily, before)));
  EXPECT_TRUE(std::filesystem::exists(dir + "/slow/" + RollingFile::file_name("slow.log", Rotation::kDaily, now)) ||
              std::filesystem::exists(dir + "/slow/" + RollingFile::file_name("slow.log", Rotation::kDaily, before)));
  const std::string main = main_file(dir, before);
  ASSERT_TRUE(std::filesystem::exists(main)) << main;
  EXPECT_EQ(read_file(main), "");  // the file switch is off
}

TEST_F(LoggerTest, FileDestinationWithColour) {
  const std::string& dir = case_dir();
  const auto before = std::chrono::system_clock::now();
  // The child's stderr must contain the warning for the bad directive, while init still succeeds
  // with the rest of the filter.
  EXPECT_EXIT(
      {
        LogSettings s = settings_in(dir);
        s.enable_file = true;
        s.enable_ansi = true;
        s.env_filter = "info,bad directive";
        check(logger::init(s).ok(), "init");
        VLOG_INFO("tools", "into the file");
        VLOG_DEBUG("tools", "below the filter");
        check(logger::flush(), "flush");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "ignoring log filter directive \"bad directive\"");
  const std::string text = read_file(main_file(dir, before));
  // With enable_ansi on, the level in the file is wrapped in an ANSI colour sequence and a reset.
  EXPECT_NE(text.find("\x1b[32m INFO \x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("into the file\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the filter"), std::string::npos) << text;
}

// Lines are emitted while the writers are held back, so most are still queued when stop_process
// runs. Exactly kLines + 1 newlines means no row was lost and the error line came last.
TEST_F(LoggerTest, QueuedLinesSurviveAStop) {
  const std::string& dir = case_dir();
  const auto before = std::chrono::system_clock::now();
  constexpr int kLines = 20000;
  EXPECT_EXIT(
      {
        LogSettings s = settings_in(dir);
        s.enable_file = true;
        auto guard = logger::init(s);  // keeps the audit and slow writers too
        check(guard.ok(), "init");
        hold_back_writers();
        for (int i = 0; i < kLines; ++i) VLOG_INFO("tools", "row {}", i);
        VLOG_ERROR("tools", "the reason for the stop");
        velmora::stop_process("stopping now");
      },
      ::testing::ExitedWithCode(velmora::kStopExitStatus), "stopping now");
  const std::string text = read_file(main_file(dir, before));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines + 1);
  EXPECT_TRUE(text.size() > 24 && text.substr(text.size() - 24) == "the reason for the stop\n");
}

// The second init runs in the same child, so the dispatcher is already installed and the child
// must end with kStopExitStatus and the quoted message.
TEST_F(LoggerTest, SecondInitStops) {
  const std::string& dir = case_dir();
  EXPECT_EXIT(
      {
        check(logger::init(settings_in(dir)).ok(), "first init");
        (void)logger::init(settings_in(dir));
      },
      ::testing::ExitedWithCode(velmora::kStopExitStatus), "unable to set global subscriber");
}

// Asking for OTLP export only prints a warning naming the endpoint; init still returns ok.
TEST_F(LoggerTest, ExportSwitchSaysItIsNotAvailable) {
  const std::string& dir = case_dir();
  EXPECT_EXIT(
      {
        LogSettings s = settings_in(dir);
        s.enable_otlp = true;
        check(logger::init(s).ok(), "init goes on");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "OpenTelemetry export to .* is not available in this build");
}

// A regular file where a directory must go makes init fail with the directory message, and
// installed_dispatcher() returning null shows nothing was left installed.
TEST_F(LoggerTest, UncreatableDirectoryIsAnError) {
  const std::string& dir = case_dir();
  EXPECT_EXIT(
      {
        const std::string blocker = dir + "/plain_file";
        { std::FILE* f = std::fopen(blocker.c_str(), "w"); check(f != nullptr, "blocker"); std::fclose(f); }
        LogSettings s = settings_in(dir);
        s.file_path = blocker + "/main";
        auto guard = logger::init(s);
        check(!guard.ok(), "init fails");
        check(guard.error().message().find("cannot create log directory") != std::string::npos,
              guard.error().message());
        check(installed_dispatcher() == nullptr, "nothing installed");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora_log
