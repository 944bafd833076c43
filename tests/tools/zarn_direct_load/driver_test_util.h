#pragma once

// Helpers for the driver tests: process-wide settings changed for one scope
// (an environment variable, the working directory) and small files.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/zarn_direct_load/test_point.h"

namespace velmora::zarn_direct_load::testing_util {

// Sets (or, with nullopt, unsets) an environment variable until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working directory until the end of the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Writes `contents` to `path`, creating the missing parent folders.
inline void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A shell script at `path` that the search path can run.
inline void write_executable(const std::filesystem::path& path, const std::string& script) {
  write_file(path, "#!/bin/sh\n" + script);
  if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path << " executable";
}

// Sets the action of the loader's test points until the end of the scope.
class ScopedTestPoint {
 public:
  explicit ScopedTestPoint(test_point::Action action) { test_point::set_action(action); }
  ~ScopedTestPoint() { test_point::set_action(nullptr); }
  ScopedTestPoint(const ScopedTestPoint&) = delete;
  ScopedTestPoint& operator=(const ScopedTestPoint&) = delete;
};

// What may stand at the place of a file the run takes as its own (a lock
// file, a mark) and must refuse: `make` puts it at a place, with a link to
// `users_file` (or to `dangling`, which must not come to exist) or a second
// name of it; `fault` is how the stop message says it, up to "can".
struct NotOwnFile {
  const char* what;
  std::function<void(const std::filesystem::path& place)> make;
  const char* fault;
};

inline std::vector<NotOwnFile> not_own_files(const std::filesystem::path& users_file,
                                             const std::filesystem::path& dangling) {
  namespace fs = std::filesystem;
  return {
      {"a link to a file", [=](const fs::path& p) { fs::create_symlink(users_file, p); },
       "is a symbolic link; only a regular file"},
      {"a dangling link", [=](const fs::path& p) { fs::create_symlink(dangling, p); },
       "is a symbolic link; only a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "is a directory; only a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file; only a regular file"},
      {"a hard link to a file", [=](const fs::path& p) { fs::create_hard_link(users_file, p); },
       "has 2 hard links; only a file with no other name"},
  };
}

// What a test does at the loader's test points: `act` runs at the `at`-th
// time the point `point` is reached. One at a time (the action of a test
// point is a plain function).
struct PointAction {
  std::string point;
  int at = 1;
  std::function<void(const std::filesystem::path&)> act;
  int reached = 0;
};
inline PointAction g_point_action;

inline void run_point_action(std::string_view point, const std::filesystem::path& path) {
  if (point == g_point_action.point && ++g_point_action.reached == g_point_action.at) g_point_action.act(path);
}

// Sets `act` to run at the `at`-th reach of `point` for the scope.
class AtPoint {
 public:
  AtPoint(std::string point, int at, std::function<void(const std::filesystem::path&)> act)
      : set_(run_point_action) {
    g_point_action = PointAction{std::move(point), at, std::move(act), 0};
  }

 private:
  ScopedTestPoint set_;
};

// Ends the process at once, as a kill would.
inline void killed(const std::filesystem::path&) { std::_Exit(9); }

}  // namespace velmora::zarn_direct_load::testing_util
