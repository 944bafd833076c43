/*
 * Checks LogInitializer::init by running each case in a death-test child that changes into the
 * case directory, initialises logging from a TOML text built by `config`, writes an info and a
 * debug line and exits, after which the parent inspects the rolling files left under that
 * directory. `hourly` and `daily_exists` find the hourly main file and the daily audit and slow
 * files, allowing for an hour or day boundary passed while the child ran. `writer_threads` counts
 * the process's threads by the name the log writers give themselves, so a second init can be shown
 * to start none.
 */
#include "tools/common/log_initializer/log_initializer.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/velmora_log/log.h"
#include "common/velmora_log/rolling_file.h"
#include "support/temp_dir.h"

// Logging is set up once per process, so each case runs in a child process
// of its own (a death test) whose working directory is the case's directory;
// the parent checks the exit and the files left behind.

namespace velmora {
namespace {

using velmora_log::RollingFile;
using velmora_log::Rotation;
using test_support::check;
using test_support::read_file;

// Builds the `[log]` section from the arguments; fmt writes the booleans as `true` and `false`,
// which TOML accepts. The default `file_path` of "./log" is relative, so it resolves inside
// whatever directory the child has changed into.
ConfigManager config(bool console, bool file, std::string_view env, bool ansi, std::string_view file_path = "./log") {
  const std::string text = fmt::format(
      "[log]\nfile_path = \"{}\"\nfile_name = \"tool.log\"\nenable_console = {}\nenable_file = {}\n"
      "env = \"{}\"\nenable_ansi = {}\n",
      file_path, console, file, env, ansi);
  auto c = ConfigManager::from_toml_text(text);
  check(c.ok(), "configuration");
  return std::move(c).value();
}

// Threads of the process named as the log writers name themselves.
size_t writer_threads() {
  size_t n = 0;
  // Each entry of /proc/self/task is one thread of this process, and its `comm` file holds the
  // thread name followed by a newline, which is why the comparison includes "\n".
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_file(t.path().string() + "/comm") == "log writer\n") ++n;
  }
  return n;
}

// Either hour's file, in case the clock turned while the child ran.
std::string hourly(const std::string& dir, std::chrono::system_clock::time_point before) {
  // Returns a path whether or not it exists, so callers must still check it. For example, if
  // `before` is 10:59:59 and the file was created at 11:00:00, the 10 o'clock name is missing and
  // the name for the current hour is returned.
  const std::string first = dir + "/" + RollingFile::file_name("tool.log", Rotation::kHourly, before);
  if (std::filesystem::exists(first)) return first;
  return dir + "/" + RollingFile::file_name("tool.log", Rotation::kHourly, std::chrono::system_clock::now());
}

// The same two-time check for a daily file with the given prefix; it is true if the file for
// either day exists.
bool daily_exists(const std::string& dir, std::string_view prefix, std::chrono::system_clock::time_point before) {
  return std::filesystem::exists(dir + "/" + RollingFile::file_name(prefix, Rotation::kDaily, before)) ||
         std::filesystem::exists(
             dir + "/" + RollingFile::file_name(prefix, Rotation::kDaily, std::chrono::system_clock::now()));
}

using LogInitializerTest = test_support::CaseDirTest;

// Console only at level info: the info line must reach standard output and the debug line must
// not. Even with `enable_file` false, the parent expects the audit, slow and main files to exist
// under ./log.
TEST_F(LogInitializerTest, ConsoleOnlyYetEveryFileExists) {
  const std::string& dir = case_dir();
  const auto before = std::chrono::system_clock::now();
  EXPECT_EXIT(
      {
        check(chdir(dir.c_str()) == 0, "chdir");
        ::testing::internal::CaptureStdout();
        check(LogInitializer::init(config(true, false, "info", false)).ok(), "init");
        VLOG_INFO("tools", "info line");
        VLOG_DEBUG("tools", "debug line");
        check(velmora_log::logger::flush(), "flush");
        const std::string out = ::testing::internal::GetCapturedStdout();
        check(out.find("tools: ") != std::string::npos && out.find("info line\n") != std::string::npos,
              "console line: " + out);
        check(out.find("debug line") == std::string::npos, "debug line on the console");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // These daily files are expected although this configuration turned file logging off.
  EXPECT_TRUE(daily_exists(dir + "/log/audit", "audit.log", before));
  EXPECT_TRUE(daily_exists(dir + "/log/slow", "slow.log", before));
  const std::string main = hourly(dir + "/log", before);
  ASSERT_TRUE(std::filesystem::exists(main)) << main;
  // The main file exists but is empty, because the info line went only to the console.
  EXPECT_EQ(read_file(main), "");
}

// Colour is on while file logging goes to ./main_log with the console off, so the escapes must
// show up in the file rather than on standard output.
TEST_F(LogInitializerTest, FileWithColourAndNoConsole) {
  const std::string& dir = case_dir();
  const auto before = std::chrono::system_clock::now();
  EXPECT_EXIT(
      {
        check(chdir(dir.c_str()) == 0, "chdir");
        ::testing::internal::CaptureStdout();
        check(LogInitializer::init(config(false, true, "info", true, "./main_log")).ok(), "init");
        VLOG_INFO("tools", "info line");
        VLOG_DEBUG("tools", "debug line");
        check(velmora_log::logger::flush(), "flush");
        check(::testing::internal::GetCapturedStdout().empty(), "nothing on the console");
        // The normal end of a process: static destructors run while the
        // writer threads still wait for lines; nothing may hang or abort.
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The expected escapes are standard ANSI SGR sequences: 32 is a green foreground around the
  // level, 2 is dim around the target, and 0 resets.
  const std::string text = read_file(hourly(dir + "/main_log", before));
  EXPECT_NE(text.find("\x1b[32m INFO \x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[2mtools\x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("info line\n"), std::string::npos) << text;
  // The level is info, so the debug line is filtered out of the file as well.
  EXPECT_EQ(text.find("debug line"), std::string::npos) << text;
}

// Once the first init (file only, info, no colour, ./log) has run, a second init with console,
// trace, colour and ./other must still return ok but change nothing. The guard, the writer-thread
// count, the console and the directories all stay as before.
TEST_F(LogInitializerTest, SecondInitInstallsNothing) {
  const std::string& dir = case_dir();
  const auto before = std::chrono::system_clock::now();
  EXPECT_EXIT(
      {
        check(chdir(dir.c_str()) == 0, "chdir");
        check(LogInitializer::init(config(false, true, "info", false)).ok(), "first init");
        const velmora_log::LogGuard* guard = LOG_GUARD.get();
        check(guard != nullptr, "guard kept");
        // The writers name themselves as they start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (writer_threads() < 3 && std::chrono::steady_clock::now() < deadline) {
        }
        check(writer_threads() == 3, "three writer threads");

        ::testing::internal::CaptureStdout();
        check(LogInitializer::init(config(true, true, "trace", true, "./other")).ok(), "second init");
        VLOG_DEBUG("tools", "debug line");
        VLOG_INFO("tools", "info line");
        check(velmora_log::logger::flush(), "flush");
        check(::testing::internal::GetCapturedStdout().empty(), "no console after the second init");
        check(LOG_GUARD.get() == guard, "same guard");
        check(writer_threads() == 3, "no new writer threads");
        check(!std::filesystem::exists("./other"), "no directory of the second configuration");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent reads the first configuration's main file, since only it should have received the
  // lines.
  const std::string text = read_file(hourly(dir + "/log", before));
  EXPECT_EQ(text.find("debug line"), std::string::npos) << text;  // the first filter still applies
  EXPECT_NE(text.find("info line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b["), std::string::npos) << text;  // and the first colour setting
}

}  // namespace
}  // namespace velmora
