/*
 * Makes temporary folders for tests with mkdtemp under gtest's temporary folder. A threadsafe
 * death-test child finds its parent's folder through an environment variable keyed by suite and
 * test name. Also holds small file helpers and a check that ends a child at once.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace velmora::test_support {

namespace {

std::string make_temp_dir(std::string_view prefix) {
  std::string tmpl = ::testing::TempDir();
  tmpl.append(prefix).append("_XXXXXX");
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed;
  // a failure only fails the test and the string is still returned.
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
  return tmpl;
}

// gtest sets this internal flag in the re-run child of a death test.
bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

void remove_best_effort(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // a leftover temporary folder harms no test
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() { remove_best_effort(path_); }

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  const std::filesystem::path p = path_ / name;
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

CaseDir::CaseDir(std::string_view prefix) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // For example, suite Foo and case Bar give VELMORA_TEST_CASE_DIR_Foo_Bar.
  const std::string key = std::string("VELMORA_TEST_CASE_DIR_") + test->test_suite_name() + "_" + test->name();
  if (in_death_test_child()) {
    if (const char* dir = getenv(key.c_str())) {
      path_ = dir;
      return;
    }
  }
  path_ = make_temp_dir(prefix);
  // Overwriting (last argument 1) gives each run of the case a fresh folder; the child, started
  // after this, inherits the variable.
  setenv(key.c_str(), path_.c_str(), 1);
}

CaseDir::~CaseDir() {
  // The child leaves the folder to the parent, which removes it once the case ends.
  if (!in_death_test_child()) remove_best_effort(path_);
}

// Set in SetUp so that every death test in the case's body uses the threadsafe style, whose child
// runs the binary again and so rebuilds the fixture and its CaseDir.
void CaseDirTest::SetUp() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what.c_str());
  // _Exit skips destructors and atexit handlers, so a failing child removes nothing; stderr is
  // unbuffered, so the message is written first.
  std::_Exit(1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // A /proc file of a process that ends meanwhile fails its read, and the
  // stream throws then: such a file cannot be read, as one that cannot be
  // opened.
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    text.clear();
  }
  return text;
}

std::vector<std::filesystem::path> list_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
  // directory_iterator gives no set order, so sorting keeps results stable between runs.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace velmora::test_support
