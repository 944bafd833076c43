#pragma once

// Folders and files for tests: a temporary folder per test, a folder shared by
// a death test's parent and child, and whole-file reads.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test_support {

// A fresh folder under the test temporary folder (mkdtemp, so parallel test
// processes never share one), removed with everything in it at the end.
// Failing to make it fails the current test.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmora_test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` exactly into the file `name` of the folder and returns its
  // path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// The folder of the current death-test case, the same in the parent and in the
// child it starts: the parent makes a fresh one for every run of the case and
// hands it to the child (a fresh run of the test binary) through an
// environment variable named after the case. The parent removes it when the
// case ends; the child, which ends with an exit, leaves it in place.
class CaseDir {
 public:
  explicit CaseDir(std::string_view prefix = "velmora_case");
  CaseDir(const CaseDir&) = delete;
  CaseDir& operator=(const CaseDir&) = delete;
  ~CaseDir();

  const std::string& path() const { return path_; }
  operator const std::string&() const { return path_; }  // NOLINT

 private:
  std::string path_;
};

// The fixture of tests whose cases each run in a death-test child of their
// own, in the "threadsafe" style (the child runs the case again from the
// start), with a CaseDir shared by the parent and the child.
class CaseDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::string& case_dir() const { return case_dir_; }

 private:
  CaseDir case_dir_;
};

// Inside a death-test child: unless `ok`, prints "check failed: <what>" on
// standard error and ends the child with status 1 at once.
void check(bool ok, const std::string& what);

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The entries of `folder`, sorted by name; none when it does not exist.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& folder);

}  // namespace velmora::test_support
