// The locks of a run's work folders against other runs.

#include "tools/zarn_direct_load/run_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "support/temp_dir.h"
#include "tools/zarn_direct_load/driver_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
using testing_util::write_file;
using ::testing::HasSubstr;

constexpr char kLock[] = ".zarn_direct_load.lock";

class RunLockTest : public ::testing::Test {
 protected:
  RunLockTest() : root_(fs::canonical(dir_.path())), s_(root_ / "sorted"), t_(root_ / "tmp") {}

  static LockedFolder tmp(const fs::path& path) { return {"import_tmp_dir", path, true}; }
  static LockedFolder sorted(const fs::path& path, bool written) { return {"import_sorted_csv_dir", path, written}; }
  // S of a run that converts without sorting: read, but its indexes folder
  // is written.
  static LockedFolder converted(const fs::path& path) { return {"import_sorted_csv_dir", path, false, true}; }

  test_support::TempDir dir_;
  const fs::path root_, s_, t_;
  const std::string pid_ = std::to_string(::getpid());
};

TEST_F(RunLockTest, TakesOneLockPerFolderAndWritesThePid) {
  struct Case {
    const char* what;
    bool s_present, s_written;
    size_t held;
    bool s_after;  // S exists afterwards
  };
  const Case cases[] = {
      {"S only read and absent: nothing to lock, nothing made", false, false, 1, false},
      {"S only read and present", true, false, 2, true},
      {"S sorted into and absent: made to hold its lock", false, true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s_);
    fs::remove_all(t_);
    if (c.s_present) fs::create_directories(s_);
    Result<RunLock> lock = RunLock::acquire({tmp(t_), sorted(s_, c.s_written)});
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_EQ(lock->held(), c.held);
    EXPECT_EQ(test_support::read_file(t_ / kLock), pid_ + "\n");
    EXPECT_EQ(fs::exists(s_), c.s_after);
    if (c.held == 2) {
      EXPECT_EQ(test_support::read_file(s_ / kLock), pid_ + "\n");
    }
  }
  // Released with the object: the next run takes the same files.
  EXPECT_TRUE(RunLock::acquire({tmp(t_), sorted(s_, true)}).ok());
}

TEST_F(RunLockTest, OneFolderReachedTwiceIsLockedOnce) {
  fs::create_directories(t_);
  fs::create_directory_symlink(t_, root_ / "link_to_tmp");
  for (const fs::path& s : {t_, root_ / "link_to_tmp", root_ / "tmp/"}) {
    SCOPED_TRACE(s);
    Result<RunLock> lock = RunLock::acquire({tmp(t_), sorted(s, true)});
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_EQ(lock->held(), 1u);
  }
}

TEST_F(RunLockTest, AFolderInUseStopsNamingItAndItsHolderBeforeAnythingIsMade) {
  fs::create_directories(s_);
  Result<RunLock> first = RunLock::acquire({tmp(t_), sorted(s_, false)});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const fs::path other = root_ / "other";
  struct Case {
    const char* what;
    std::vector<LockedFolder> folders;
    std::string stop;
  };
  const Case cases[] = {
      {"T in use; the other S is not made", {tmp(t_), sorted(other, true)},
       "another zarn_direct_load run (process " + pid_ + ") is using \"" + t_.native() +
           "\" (config import_tmp_dir)\n"},
      {"S in use; the other T is not made", {tmp(other), sorted(s_, true)},
       "another zarn_direct_load run (process " + pid_ + ") is using \"" + s_.native() +
           "\" (config import_sorted_csv_dir)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT((void)RunLock::acquire(c.folders), ::testing::ExitedWithCode(kStopExitStatus),
                ::testing::Eq(c.stop));
    EXPECT_FALSE(fs::exists(other));
  }
  // A holder that wrote no id is not named.
  fs::resize_file(t_ / kLock, 0);
  EXPECT_EXIT((void)RunLock::acquire({tmp(t_)}), ::testing::ExitedWithCode(kStopExitStatus),
              "^another zarn_direct_load run is using \"[^\"]*/tmp\" \\(config import_tmp_dir\\)\n$");

  // Runs that only read S go on side by side; one that sorts into it does
  // not, and while it holds S no reader does either.
  Result<RunLock> reader = RunLock::acquire({tmp(root_ / "t2"), sorted(s_, false)});
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(reader->held(), 2u);
  first = RunLock();
  reader = RunLock();
  Result<RunLock> writer = RunLock::acquire({tmp(t_), sorted(s_, true)});
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  EXPECT_EXIT((void)RunLock::acquire({tmp(root_ / "t3"), sorted(s_, false)}),
              ::testing::ExitedWithCode(kStopExitStatus),
              HasSubstr("is using \"" + s_.native() + "\" (config import_sorted_csv_dir)\n"));
  EXPECT_FALSE(fs::exists(root_ / "t3"));

  // Two runs that convert from one S do not share it either, though neither
  // sorts into it; and a converting run does not make an absent S.
  writer = RunLock();
  Result<RunLock> converting = RunLock::acquire({tmp(t_), converted(s_)});
  ASSERT_TRUE(converting.ok()) << converting.error().to_string();
  EXPECT_EXIT((void)RunLock::acquire({tmp(root_ / "t4"), converted(s_)}),
              ::testing::ExitedWithCode(kStopExitStatus),
              HasSubstr("is using \"" + s_.native() + "\" (config import_sorted_csv_dir)\n"));
  Result<RunLock> absent = RunLock::acquire({tmp(root_ / "t5"), converted(root_ / "absent")});
  ASSERT_TRUE(absent.ok()) << absent.error().to_string();
  EXPECT_EQ(absent->held(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(RunLockTest, ALockFileThatIsNoRegularFileStopsTheRunAndIsLeftAlone) {
  // Whether the run writes into the folder or only reads it, and whether
  // the lock file is found in the first pass or made in the second: a link
  // is never followed (to write the pid into the file it names, or to make
  // the file a dangling one names), no folder or FIFO serves, and a file
  // with another name is not written through it.
  write_file(root_ / "users_file", "mine");
  for (const testing_util::NotOwnFile& c :
       testing_util::not_own_files(root_ / "users_file", root_ / "made_by_the_run")) {
    for (const bool written : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (written ? ", S sorted into" : ", S only read"));
      fs::remove_all(s_);
      fs::create_directories(s_);
      c.make(s_ / kLock);
      EXPECT_EXIT((void)RunLock::acquire({tmp(t_), sorted(s_, written)}), ::testing::ExitedWithCode(kStopExitStatus),
                  ::testing::Eq("the lock file \"" + (s_ / kLock).native() + "\" of \"" + s_.native() +
                                "\" (config import_sorted_csv_dir) " + c.fault +
                                " can hold the lock of a run: remove it and run again\n"));
      EXPECT_EQ(test_support::read_file(root_ / "users_file"), "mine");
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "made_by_the_run")));
    }
  }
}

TEST_F(RunLockTest, LockFilesThatCannotBeUsed) {
  // A lock file that cannot be opened in a folder the run only reads: the
  // run goes on without that lock (root may open every file, so only
  // another user sees this case).
  if (::geteuid() != 0) {
    fs::create_directories(s_);
    write_file(s_ / kLock, "");
    fs::permissions(s_ / kLock, fs::perms::none);
    Result<RunLock> read_only = RunLock::acquire({tmp(t_), sorted(s_, false)});
    ASSERT_TRUE(read_only.ok()) << read_only.error().to_string();
    EXPECT_EQ(read_only->held(), 1u);
    Result<RunLock> written = RunLock::acquire({tmp(root_ / "t2"), sorted(s_, true)});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), ErrorCode::Kind::IoError);
  }

  // A folder that is a file: nothing to lock when only read, an error when
  // the run writes into it.
  write_file(root_ / "file", "x");
  Result<RunLock> read_file = RunLock::acquire({tmp(root_ / "t3"), sorted(root_ / "file", false)});
  ASSERT_TRUE(read_file.ok()) << read_file.error().to_string();
  EXPECT_EQ(read_file->held(), 1u);
  Result<RunLock> file_as_t = RunLock::acquire({tmp(root_ / "file")});
  ASSERT_FALSE(file_as_t.ok());
  EXPECT_THAT(file_as_t.error().message(), HasSubstr("not a directory"));
}

TEST_F(RunLockTest, AFolderMadeLaterJoinsTheLocksHeld) {
  Result<RunLock> lock = RunLock::acquire({tmp(t_)});
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  ASSERT_TRUE(lock->add({sorted(s_, true), tmp(t_)}).ok());
  EXPECT_EQ(lock->held(), 2u);
  EXPECT_EQ(test_support::read_file(s_ / kLock), pid_ + "\n");
  EXPECT_EXIT((void)RunLock::acquire({tmp(root_ / "t2"), sorted(s_, true)}), ::testing::ExitedWithCode(kStopExitStatus),
              HasSubstr("is using \"" + s_.native() + "\" (config import_sorted_csv_dir)\n"));
}

}  // namespace
}  // namespace velmora::zarn_direct_load
