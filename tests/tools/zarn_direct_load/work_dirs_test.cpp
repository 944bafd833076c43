// The driver's path joins, the removal guard and the work-folder plan and
// preparation.

#include "tools/zarn_direct_load/work_dirs.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "support/temp_dir.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/driver_test_util.h"
#include "tools/zarn_direct_load/removal_guard.h"
#include "tools/zarn_direct_load/run_lock.h"
#include "tools/zarn_direct_load/test_point.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
using testing_util::ScopedCwd;
using testing_util::ScopedEnv;
using testing_util::AtPoint;
using testing_util::killed;
using testing_util::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;


TEST(JoinPathTest, OneSeparatorWhateverTheFolderEndsWith) {
  struct Case {
    std::string folder;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/scripts", "/opt/scripts/main.py"},
      {"/opt/scripts/", "/opt/scripts/main.py"},
      {"scripts", "scripts/main.py"},
      {"", "main.py"},
      {"/", "/main.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(join_path(c.folder, "main.py").native(), c.want);
  }
  const WorkPaths paths = make_work_paths("s", "/tmp/t/");
  EXPECT_EQ(paths.schema_dir.native(), "/tmp/t/schema");
  EXPECT_EQ(paths.sst_dir.native(), "/tmp/t/sst");
  EXPECT_EQ(paths.index_dir.native(), "/tmp/t/indexes");
}

// A scratch tree: the working directory root/work/run, a home folder
// root/home/me, the configuration file root/etc/zdl/tools.toml, and links
// to some of them.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest()
      : root_(fs::canonical(dir_.path())),
        cwd_(root_ / "work" / "run"),
        home_(root_ / "home" / "me"),
        config_dir_(root_ / "etc" / "zdl") {
    fs::create_directories(cwd_ / "sub");
    fs::create_directories(home_);
    write_file(config_dir_ / "tools.toml", "");
    fs::create_directory_symlink(home_, root_ / "link_to_home");
    fs::create_directory_symlink(config_dir_, root_ / "link_to_config");
    in_cwd_.emplace(cwd_);
  }

  test_support::TempDir dir_;
  const fs::path root_, cwd_, home_, config_dir_;
  ScopedEnv home_env_{"HOME", home_.native()};
  std::optional<ScopedCwd> in_cwd_;
  RemovalGuard guard_{config_dir_ / "tools.toml"};
};

TEST_F(GuardTest, RefusesFoldersThatHoldWhatTheUserKeeps) {
  struct Case {
    fs::path path;
    const char* reason;  // nullptr: may be removed
  };
  const Case cases[] = {
      {"", "the path is empty"},
      {"/", "a file-system root"},
      {root_ / "..", "the working directory or holds it"},  // holds the working directory too
      {root_ / "home/me", "the home folder or holds it"},
      {root_ / "home", "the home folder or holds it"},
      {root_ / "link_to_home", "the home folder or holds it"},
      {".", "the working directory or holds it"},
      {cwd_.native() + "/", "the working directory or holds it"},
      {"..", "the working directory or holds it"},
      {"sub/../..", "the working directory or holds it"},
      {root_ / "etc/zdl", "the configuration file's folder or holds it"},
      {root_ / "etc", "the configuration file's folder or holds it"},
      {root_ / "link_to_config/", "the configuration file's folder or holds it"},
      // Folders below the protected ones, existing or not.
      {"sub", nullptr},
      {cwd_ / "sub", nullptr},
      {root_ / "etc/zdl/old", nullptr},
      {root_ / "home/me/tmp", nullptr},
      {root_ / "data/not/there/yet", nullptr},
      {root_ / "work/other", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<std::string> refused = guard_.refusal("import_tmp_dir", c.path);
    if (c.reason == nullptr) {
      EXPECT_EQ(refused, std::nullopt);
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(*refused, HasSubstr(c.reason));
    EXPECT_THAT(*refused, HasSubstr("(config import_tmp_dir)"));
    EXPECT_THAT(*refused, HasSubstr(text::quoted(c.path.native())));
  }
}

TEST_F(GuardTest, ARelativeConfigPathProtectsItsFolderUnderTheWorkingDirectory) {
  const RemovalGuard guard("conf/tools.toml");
  EXPECT_THAT(guard.refusal("import_sorted_csv_dir", "conf").value_or(""), HasSubstr("configuration file's folder"));
  EXPECT_EQ(guard.refusal("import_sorted_csv_dir", "conf/sorted"), std::nullopt);
  // A bare file name: its folder is the working directory.
  EXPECT_THAT(RemovalGuard("tools.toml").refusal("import_tmp_dir", "..").value_or(""), HasSubstr("working directory"));
}

TEST_F(GuardTest, KeptFoldersAreRefusedWithTheFoldersHoldingThem) {
  // The sort script's raw input inside the sorted folder (emptied right
  // before the script reads the raw files), the scripts' folder, the
  // server's import folder with other tasks' files, and the log folder, one
  // of them not there yet.
  fs::create_directories(root_ / "data/sorted/raw");
  fs::create_directories(root_ / "opt/scripts");
  fs::create_directories(root_ / "srv/import");
  fs::create_directory_symlink(root_ / "opt", root_ / "link_to_opt");
  const RemovalGuard guard(config_dir_ / "tools.toml", {{"sort_raw_csv_dir", root_ / "data/sorted/raw"},
                                                        {"import_python_path", root_ / "opt/scripts/"},
                                                        {"import_server_import_path", root_ / "srv/import"},
                                                        {"log_file_path", "../logs"}});
  struct Case {
    fs::path path;
    const char* key;  // of the kept folder the path is or holds
    fs::path kept;
  };
  const Case cases[] = {
      {root_ / "data/sorted/raw", "sort_raw_csv_dir", root_ / "data/sorted/raw"},
      {root_ / "data/sorted", "sort_raw_csv_dir", root_ / "data/sorted/raw"},
      {root_ / "data", "sort_raw_csv_dir", root_ / "data/sorted/raw"},
      {root_ / "opt/scripts", "import_python_path", root_ / "opt/scripts/"},
      {root_ / "opt", "import_python_path", root_ / "opt/scripts/"},
      {root_ / "opt/scripts/sub/..", "import_python_path", root_ / "opt/scripts/"},
      {root_ / "link_to_opt", "import_python_path", root_ / "opt/scripts/"},
      {root_ / "link_to_opt/scripts/", "import_python_path", root_ / "opt/scripts/"},
      {root_ / "srv/import", "import_server_import_path", root_ / "srv/import"},
      {root_ / "srv", "import_server_import_path", root_ / "srv/import"},
      {"../logs", "log_file_path", "../logs"},
      {root_ / "work/logs", "log_file_path", "../logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(guard.refusal("import_tmp_dir", c.path).value_or(""),
                HasSubstr(std::string("it is the folder of config ") + c.key + " (" + text::quoted(c.kept.native()) +
                          ") or holds it"));
  }
  // Folders inside the kept ones, or beside them, may go.
  for (const fs::path& path : {root_ / "data/sorted2", root_ / "data/sorted/raw/x", root_ / "opt/scripts/cache",
                               root_ / "link_to_opt/other", root_ / "srv/import/task", root_ / "work/logs2"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(guard.refusal("import_tmp_dir", path), std::nullopt);
  }
}

TEST_F(GuardTest, AKeptFolderThisHostCannotReadIsTakenAsFarAsItResolves) {
  // A kept folder may be the servers' (the remote backend's import folder
  // under /root): where this host cannot read its path, the rest of it is
  // taken as written. An empty one names no folder.
  write_file(root_ / "a_file", "x");
  fs::create_directories(root_ / "locked/inner");
  fs::create_directory_symlink(root_ / "locked", root_ / "link_to_locked");
  struct Case {
    const char* what;
    fs::path kept;
    fs::path refused;  // a folder that holds the kept one, taken lexically
    bool needs_non_root;
  };
  const Case cases[] = {
      {"a parent is a file", root_ / "a_file/import", root_ / "a_file", false},
      {"a parent cannot be searched", root_ / "locked/inner/import", root_ / "locked", true},
      {"a parent cannot be searched, reached through a link", root_ / "link_to_locked/inner/import",
       root_ / "locked", true},
  };
  const bool root_user = ::geteuid() == 0;
  fs::permissions(root_ / "locked", fs::perms::none);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_non_root && root_user) continue;  // root reads every folder
    const RemovalGuard guard(config_dir_ / "tools.toml",
                             {{"import_server_import_path", c.kept}, {"log_file_path", ""}});
    EXPECT_EQ(guard.refusal("import_tmp_dir", root_ / "t"), std::nullopt);
    EXPECT_THAT(guard.refusal("import_tmp_dir", c.refused).value_or(""),
                HasSubstr("it is the folder of config import_server_import_path (" + text::quoted(c.kept.native()) +
                          ") or holds it"));
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

// Runs `body` in a child of its own mount namespace, where it may bind
// mounts that vanish with it; the child's exit and standard error are the
// death test's. Skips the test where this process may not mount.
bool may_mount() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void bind_in_own_namespace(const fs::path& from, const fs::path& to) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::fputs("cannot bind-mount\n", stderr);
    std::_Exit(2);
  }
}

TEST_F(GuardTest, ARemovalNeverGoesIntoAMountOrAKeptFolderByWhatItIs) {
  if (!may_mount()) GTEST_SKIP() << "this process may not make a mount namespace and bind-mount in it";
  fs::create_directories(root_ / "opt/scripts");
  write_file(root_ / "opt/scripts/main.py", "# the sort script");
  const RemovalGuard guard(config_dir_ / "tools.toml", {{"import_python_path", root_ / "opt/scripts"}});
  const fs::path t = root_ / "t";
  write_file(t / "sst/a.sst", "x");
  fs::create_directories(t / "mnt");
  // The scripts' parent folder mounted in T: the guard refuses T, and its
  // removal stops before it touches anything.
  const std::string mount_stop = "refusing to remove " + text::quoted(t.native()) +
                                 " (config import_tmp_dir): " + text::quoted((t / "mnt").native()) +
                                 " in it is a mount point, and a removal never goes into another file system";
  EXPECT_EXIT(
      {
        bind_in_own_namespace(root_ / "opt", t / "mnt");
        std::fputs(guard.refusal("import_tmp_dir", t).value_or("none").c_str(), stderr);
        std::fputs("\n", stderr);
        (void)remove_tree(guard, "import_tmp_dir", t);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kStopExitStatus), HasSubstr(mount_stop + "\n" + mount_stop + "\n"));
  // T/sst mounted on its own: it may be emptied, never removed.
  fs::create_directories(t / "sst2");
  EXPECT_EXIT(
      {
        bind_in_own_namespace(root_ / "opt", t / "sst2");
        std::fputs(guard.refusal("import_tmp_dir", t / "sst2").value_or("none").c_str(), stderr);
        std::fputs("\n", stderr);
        std::fputs(guard.refusal("import_tmp_dir", t / "sst2", Removal::kContents).value_or("none").c_str(), stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::Eq("refusing to remove " + text::quoted((t / "sst2").native()) +
                    " (config import_tmp_dir): it is a mount point, which a removal may empty but never remove\n"
                    "refusing to remove " + text::quoted((t / "sst2").native()) +
                    " (config import_tmp_dir): " + text::quoted((t / "sst2/scripts").native()) +
                    " in it is the folder of config import_python_path (" +
                    text::quoted((root_ / "opt/scripts").native()) + ")"));
  fs::remove(t / "sst2");
  // The scripts' folder bound at T itself: the same folder by another name.
  EXPECT_EXIT(
      {
        bind_in_own_namespace(root_ / "opt/scripts", t);
        (void)remove_tree(guard, "import_tmp_dir", t);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kStopExitStatus),
      HasSubstr("(config import_tmp_dir): it is the folder of config import_python_path"));
  EXPECT_EQ(test_support::read_file(root_ / "opt/scripts/main.py"), "# the sort script");
  EXPECT_EQ(test_support::read_file(t / "sst/a.sst"), "x");
  // Without the mount, T goes whole.
  ASSERT_TRUE(remove_tree(guard, "import_tmp_dir", t).ok());
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(GuardTest, RemoveContentsKeepsTheNamedEntriesAndTheFoldersLeadingToThem) {
  write_file(cwd_ / "sub/.lock", "1");
  write_file(cwd_ / "sub/person/p.csv", "x");
  write_file(cwd_ / "sub/t/.lock", "2");
  write_file(cwd_ / "sub/t/sst/a.sst", "x");
  write_file(cwd_ / "sub/t/other.txt", "x");
  write_file(cwd_ / "sub/.lockx", "x");
  fs::create_directories(root_ / "outside/t");
  write_file(root_ / "outside/t/.lock", "3");
  fs::create_directory_symlink(root_ / "outside", cwd_ / "sub/link");
  ASSERT_TRUE(remove_contents(guard_, "import_sorted_csv_dir", "sub", {".lock", "./t/.lock", "link/t/.lock"}).ok());
  EXPECT_THAT(test_support::list_files(cwd_ / "sub"), ::testing::ElementsAre(cwd_ / "sub/.lock", cwd_ / "sub/t"));
  EXPECT_THAT(test_support::list_files(cwd_ / "sub/t"), ::testing::ElementsAre(cwd_ / "sub/t/.lock"));
  // A link goes without being entered, even on the way to a kept name.
  EXPECT_EQ(test_support::read_file(root_ / "outside/t/.lock"), "3");

  // A folder to empty is never gone through as a link, however its path is
  // written: it was a folder when the run checked it.
  fs::create_directory_symlink(cwd_ / "sub", root_ / "s_link");
  for (const std::string& spelling : {std::string(), std::string("/"), std::string("/."), std::string("//")}) {
    SCOPED_TRACE(spelling);
    const fs::path link = root_.native() + "/s_link" + spelling;
    EXPECT_EXIT((void)remove_contents(guard_, "import_sorted_csv_dir", link, {}),
                ::testing::ExitedWithCode(kStopExitStatus),
                ::testing::Eq("refusing to remove " + text::quoted(link.native()) +
                              " (config import_sorted_csv_dir): it is a symbolic link now, and a removal never goes "
                              "through one\n"));
  }
  EXPECT_THAT(test_support::list_files(cwd_ / "sub"), ::testing::ElementsAre(cwd_ / "sub/.lock", cwd_ / "sub/t"));

  EXPECT_TRUE(remove_contents(guard_, "import_sorted_csv_dir", root_ / "absent", {}).ok());
  write_file(root_ / "data.csv", "x");
  Status file = remove_contents(guard_, "import_sorted_csv_dir", root_ / "data.csv", {});
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error().message(), HasSubstr("not a directory"));
  EXPECT_EXIT((void)remove_contents(guard_, "import_sorted_csv_dir", root_ / "home", {}),
              ::testing::ExitedWithCode(kStopExitStatus),
              HasSubstr("(config import_sorted_csv_dir): it is the home folder"));
}

TEST_F(GuardTest, RemoveTreeStopsOnARefusedPathAndLeavesItIntact) {
  write_file(home_ / "notes.txt", "keep");
  EXPECT_EXIT((void)remove_tree(guard_, "import_sorted_csv_dir", root_ / "home"),
              ::testing::ExitedWithCode(kStopExitStatus),
              "^refusing to remove \"[^\"]*/home\" \\(config import_sorted_csv_dir\\): it is the home folder or holds it\n$");
  EXPECT_TRUE(fs::exists(home_ / "notes.txt"));
}

TEST_F(GuardTest, RemoveTreeRemovesFoldersAndLinksButNoFiles) {
  write_file(cwd_ / "sub/a/b.csv", "x");
  ASSERT_TRUE(remove_tree(guard_, "import_sorted_csv_dir", "sub").ok());
  EXPECT_FALSE(fs::exists(cwd_ / "sub"));

  // A link goes, what it points to stays, however the link is written.
  fs::create_directories(root_ / "target");
  write_file(root_ / "target/kept.sst", "x");
  for (const char* spelling : {"", "/", "/.", "//", "/./"}) {
    SCOPED_TRACE(spelling);
    fs::create_directory_symlink(root_ / "target", root_ / "t_link");
    ASSERT_TRUE(remove_tree(guard_, "import_tmp_dir", root_.native() + "/t_link" + spelling).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "t_link")));
    EXPECT_TRUE(fs::exists(root_ / "target/kept.sst"));
  }
  // A folder written so goes as a folder.
  write_file(root_ / "dir/a.sst", "x");
  ASSERT_TRUE(remove_tree(guard_, "import_tmp_dir", root_.native() + "/dir/.").ok());
  EXPECT_FALSE(fs::exists(root_ / "dir"));

  // A setting that names a file by mistake removes nothing.
  write_file(root_ / "data.csv", "x");
  Status file = remove_tree(guard_, "import_sorted_csv_dir", root_ / "data.csv");
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error().message(), HasSubstr("not a directory"));
  EXPECT_TRUE(fs::exists(root_ / "data.csv"));

  EXPECT_TRUE(remove_tree(guard_, "import_tmp_dir", root_ / "absent").ok());
}

TEST_F(GuardTest, AFolderSwappedForALinkDuringTheWalkIsNeverEntered) {
  // The swap comes while the guard looks through the tree (the first reach)
  // or while the removal walks it (the second): the link that took the
  // folder's place goes as a link, and the folder it names keeps its files.
  for (const int at : {1, 2}) {
    SCOPED_TRACE(at == 1 ? "during the check" : "during the removal");
    write_file(cwd_ / "sub/t/sst/a.sst", "x");
    write_file(root_ / "outside/keep.txt", "mine");
    fs::remove_all(root_ / "moved");
    const AtPoint swap("removal walk: folder", at, [&](const fs::path& folder) {
      if (folder != cwd_ / "sub/t/sst") return;
      fs::rename(folder, root_ / "moved");
      fs::create_directory_symlink(root_ / "outside", folder);
    });
    ASSERT_TRUE(remove_tree(guard_, "import_tmp_dir", cwd_ / "sub/t").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(cwd_ / "sub/t")));
    EXPECT_EQ(test_support::read_file(root_ / "outside/keep.txt"), "mine");
    EXPECT_EQ(test_support::read_file(root_ / "moved/a.sst"), "x");
  }
}

TEST_F(GuardTest, ALockOfAnotherLiveRunInsideAFolderStopsItsRemoval) {
  // Another run holds the lock of a folder inside the one to remove,
  // exclusively (it writes there) or shared (it only reads): the folder is
  // that run's work. A lock file of a run that ended is harmless, and the
  // lock files of the run's own work folders are its lock's business.
  const fs::path t = cwd_ / "sub/t";
  const fs::path other = t / "deep/other_s";
  const fs::path other_lock = other / ".zarn_direct_load.lock";
  const std::string stop = "refusing to remove " + text::quoted(t.native()) + " (config import_tmp_dir): " +
                           text::quoted(other_lock.native()) +
                           " in it is the lock file of another zarn_direct_load run (process " +
                           std::to_string(::getpid()) + "), which is using " + text::quoted(other.native());
  write_file(other / "person/p.csv", "x");
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    Result<RunLock> held = RunLock::acquire({LockedFolder{"import_sorted_csv_dir", other, false, exclusive}});
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    EXPECT_EQ(guard_.refusal("import_tmp_dir", t), stop);
    EXPECT_EXIT((void)remove_tree(guard_, "import_tmp_dir", t), ::testing::ExitedWithCode(kStopExitStatus),
                ::testing::Eq(stop + "\n"));
  }
  EXPECT_EQ(test_support::read_file(other / "person/p.csv"), "x");

  // Taken between the check and the removal: the walk finds it too.
  EXPECT_EXIT(
      {
        static std::optional<RunLock> late;
        const AtPoint take("removal walk: folder", 2, [&](const fs::path&) {
          late.emplace(std::move(RunLock::acquire({LockedFolder{"import_sorted_csv_dir", other, true}})).value());
        });
        (void)remove_tree(guard_, "import_tmp_dir", t);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kStopExitStatus),
      ::testing::AllOf(StartsWith(stop.substr(0, stop.find("(process "))),
                       ::testing::EndsWith("), which is using " + text::quoted(other.native()) + "\n")));

  // The run's own lock, held, and the lock of a run that ended.
  Result<RunLock> own = RunLock::acquire({LockedFolder{"import_tmp_dir", t, true}});
  ASSERT_TRUE(own.ok()) << own.error().to_string();
  const RemovalGuard guard(config_dir_ / "tools.toml", {}, {t / ".zarn_direct_load.lock"});
  EXPECT_EQ(guard.refusal("import_tmp_dir", t), std::nullopt);
  ASSERT_TRUE(remove_tree(guard, "import_tmp_dir", t).ok());
  EXPECT_FALSE(fs::exists(t));
}

// S is root/sorted and T root/t; the working directory is root/run.
class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() : root_(fs::canonical(dir_.path())), s_(root_ / "sorted"), t_(root_ / "t") {
    fs::create_directories(root_ / "run");
    in_run_.emplace(root_ / "run");
  }

  // The configuration of a run with S and T.
  ConfigManager config(const fs::path& tmp, bool gen_index = false) const {
    Result<ConfigManager> c = ConfigManager::from_toml_text(
        "[import]\nsorted_csv_dir = '" + s_.native() + "'\ntmp_dir = '" + tmp.native() + "'\ndo_gen_index = " +
        (gen_index ? "true" : "false") + "\n");
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  static RunSwitches switches(bool sort, bool encode, bool upload = false) {
    RunSwitches on;
    on.sort_csv = sort;
    on.encode_kv = encode;
    on.upload_and_bulkload = upload;
    return on;
  }

  // The plan and the preparation of one run with these switches and T.
  Result<WorkPaths> prepare(bool sort, bool encode, bool gen_index, const fs::path& tmp) const {
    lock_ = RunLock();
    return prepare_work_dirs(plan_work_dirs(config(tmp, gen_index), switches(sort, encode)), guard_, lock_);
  }
  Result<WorkPaths> prepare(bool sort, bool encode, bool gen_index) const {
    return prepare(sort, encode, gen_index, t_);
  }

  // Every path below root (except the working directory), relative, folders
  // with a final "/", sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string rel = fs::relative(e.path(), root_).native();
      if (rel == "run") continue;
      out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempDir dir_;
  const fs::path root_, s_, t_;
  std::optional<ScopedCwd> in_run_;
  const RemovalGuard guard_{"tools_config.toml"};
  // What the preparation locks itself (a link S replaced), held until the
  // next preparation.
  mutable RunLock lock_;
};

TEST_F(PrepareTest, FoldersAfterPreparation) {
  struct Case {
    const char* name;
    bool sort, encode, gen_index;
    std::vector<std::string> before;  // files to create first
    std::vector<std::string> after;
  };
  const std::vector<std::string> earlier_run = {"t/sst/a.sst", "t/indexes/idx/0.csv", "t/schema/vertexes.schema",
                                                "t/other/keep.txt", "sorted/person/p.csv"};
  std::vector<std::string> with_locks = earlier_run;
  with_locks.insert(with_locks.end(), {"sorted/.zarn_direct_load.lock", "t/.zarn_direct_load.lock"});
  const Case cases[] = {
      {"T absent: sst and indexes are made even without encoding",
       false, false, false, {}, {"t/", "t/indexes/", "t/schema/", "t/sst/"}},
      {"T present without sst or indexes: none made although both stages are on",
       false, true, true, {"t/other/keep.txt"},
       {"t/", "t/.zarn_direct_load.unfinished_conversion", "t/other/", "t/other/keep.txt", "t/schema/"}},
      {"stages off: the files of the earlier run stay, the schema folder is renewed",
       false, false, false, earlier_run,
       {"sorted/", "sorted/person/", "sorted/person/p.csv", "t/", "t/indexes/", "t/indexes/idx/",
        "t/indexes/idx/0.csv", "t/other/", "t/other/keep.txt", "t/schema/", "t/sst/", "t/sst/a.sst"}},
      {"stages on: sst and indexes are emptied, S too but its lock file, the rest of T stays; each stage's mark "
       "is left",
       true, true, true, with_locks,
       {"sorted/", "sorted/.zarn_direct_load.lock", "sorted/.zarn_direct_load.unfinished_sort", "t/",
        "t/.zarn_direct_load.lock", "t/.zarn_direct_load.unfinished_conversion", "t/indexes/", "t/other/",
        "t/other/keep.txt", "t/schema/", "t/sst/"}},
      {"index generation alone renews only the indexes folder",
       false, false, true, {"t/sst/a.sst", "t/indexes/idx/0.csv"},
       {"t/", "t/indexes/", "t/schema/", "t/sst/", "t/sst/a.sst"}},
      {"converting clears the mark of a move that did not finish with the files it left",
       false, true, false, {"t/sst/a.sst", "t/.zarn_direct_load.unfinished_upload"},
       {"t/", "t/.zarn_direct_load.unfinished_conversion", "t/schema/", "t/sst/"}},
      {"sorting with S absent removes nothing and is no error; S is made for the sort's mark",
       true, false, false, {},
       {"sorted/", "sorted/.zarn_direct_load.unfinished_sort", "t/", "t/indexes/", "t/schema/", "t/sst/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s_);
    fs::remove_all(t_);
    for (const std::string& f : c.before) write_file(root_ / f, "x");
    Result<WorkPaths> paths = prepare(c.sort, c.encode, c.gen_index);
    ASSERT_TRUE(paths.ok()) << paths.error().to_string();
    EXPECT_EQ(tree(), c.after);
    EXPECT_EQ(paths->sorted_csv_dir, s_);
    EXPECT_EQ(paths->tmp_dir, t_);
    EXPECT_EQ(paths->schema_dir, t_ / "schema");
    EXPECT_EQ(paths->sst_dir, t_ / "sst");
    EXPECT_EQ(paths->index_dir, t_ / "indexes");
  }
}

TEST_F(PrepareTest, TIsSOrInsideItWhenSorting) {
  // As when S was removed whole: T goes with S's contents and counts as
  // absent, so its three folders are made anew; the lock files stay.
  struct Case {
    const char* what;
    fs::path tmp;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"T is S", s_,
       {"sorted/", "sorted/.zarn_direct_load.lock", "sorted/.zarn_direct_load.unfinished_sort", "sorted/indexes/",
        "sorted/schema/", "sorted/sst/"}},
      {"T inside S", s_ / "t",
       {"sorted/", "sorted/.zarn_direct_load.lock", "sorted/.zarn_direct_load.unfinished_sort", "sorted/t/",
        "sorted/t/.zarn_direct_load.lock", "sorted/t/indexes/", "sorted/t/schema/", "sorted/t/sst/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s_);
    for (const char* f : {"sorted/person/p.csv", "sorted/.zarn_direct_load.lock", "sorted/sst/a.sst",
                          "sorted/t/sst/a.sst", "sorted/t/indexes/i/0.csv", "sorted/t/.zarn_direct_load.lock"}) {
      if (c.tmp == s_ && std::string_view(f).starts_with("sorted/t/")) continue;
      write_file(root_ / f, "x");
    }
    // Encoding off: a present T would keep its sst folder untouched.
    Result<WorkPaths> paths = prepare(true, false, false, c.tmp);
    ASSERT_TRUE(paths.ok()) << paths.error().to_string();
    EXPECT_EQ(tree(), c.after);
  }
}

TEST_F(PrepareTest, ALinkSIsReplacedByAFolderAndWhatItNamesIsNeverEntered) {
  // The link goes as a link and a folder takes its place, locked by the
  // preparation; the folder the link named keeps its files and gets no lock
  // file or mark. A T whose path goes through the link is made in the new
  // folder, as when S was removed whole.
  const fs::path target = root_ / "users_folder";
  struct Case {
    const char* what;
    fs::path tmp;
    std::vector<std::string> after;  // the new S
    size_t locked;                   // by the preparation
  };
  const Case cases[] = {
      {"T beside S", t_, {".zarn_direct_load.lock", ".zarn_direct_load.unfinished_sort"}, 1},
      {"T through the link", s_ / "t",
       {".zarn_direct_load.lock", ".zarn_direct_load.unfinished_sort", "t", "t/.zarn_direct_load.lock", "t/indexes",
        "t/schema", "t/sst"},
       2},
  };
  // The link is the link however S is written.
  for (const char* spelling : {"", "/", "/.", "//"})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", S written as \"sorted" + spelling + "\"");
    fs::remove_all(s_);
    fs::remove_all(t_);
    fs::remove_all(target);
    write_file(target / "person/p.csv", "mine");
    write_file(target / "t/sst/a.sst", "mine too");
    fs::create_directory_symlink(target, s_);
    const Result<ConfigManager> config = ConfigManager::from_toml_text(
        "[import]\nsorted_csv_dir = '" + s_.native() + spelling + "'\ntmp_dir = '" + c.tmp.native() + "'\n");
    ASSERT_TRUE(config.ok());
    RunSwitches sort;
    sort.sort_csv = true;
    const WorkPlan plan = plan_work_dirs(*config, sort);
    // Nothing is locked through the link before it goes.
    for (const LockedFolder& f : folders_to_lock(plan)) EXPECT_EQ(f.folder, t_);
    Result<WorkPaths> paths = prepare_work_dirs(plan, guard_, lock_);
    ASSERT_TRUE(paths.ok()) << paths.error().to_string();
    EXPECT_FALSE(fs::is_symlink(s_));
    std::vector<std::string> in_s;
    for (const auto& e : fs::recursive_directory_iterator(s_)) in_s.push_back(fs::relative(e.path(), s_).native());
    std::sort(in_s.begin(), in_s.end());
    EXPECT_EQ(in_s, c.after);
    EXPECT_EQ(lock_.held(), c.locked);
    std::vector<std::string> in_target;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      in_target.push_back(fs::relative(e.path(), target).native());
    }
    std::sort(in_target.begin(), in_target.end());
    EXPECT_EQ(in_target, (std::vector<std::string>{"person", "person/p.csv", "t", "t/sst", "t/sst/a.sst"}));
    lock_ = RunLock();
  }
}

TEST_F(PrepareTest, ALinkPutInPlaceOfTheReplacedLinkStopsTheRun) {
  // Another process puts a link at S right after the run removed the link
  // there, or in place of the folder the run made: it is never followed.
  const fs::path target = root_ / "users_folder";
  struct Case {
    const char* point;
    std::function<void(const fs::path&)> swap;
    std::string stop;
  };
  const Case cases[] = {
      {"sorted link removed", [&](const fs::path& s) { fs::create_directory_symlink(target, s); },
       text::quoted(s_.native()) + " (config import_sorted_csv_dir) was a symbolic link, and something else than a "
                                   "folder took its place once it was removed, so the run does not go through it; "
                                   "remove it and run again\n"},
      {"sorted folder made",
       [&](const fs::path& s) {
         fs::remove(s);
         fs::create_directory_symlink(target, s);
       },
       text::quoted(s_.native()) + " (config import_sorted_csv_dir) has become a symbolic link since the run "
                                   "checked it, so the run does not go through it; remove it and run again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(s_);
    fs::remove_all(target);
    write_file(target / "person/p.csv", "mine");
    fs::create_directory_symlink(target, s_);
    EXPECT_EXIT(
        {
          const AtPoint swap(c.point, 1, c.swap);
          (void)prepare(true, false, false);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kStopExitStatus), ::testing::Eq(c.stop));
    EXPECT_THAT(test_support::list_files(target), ::testing::ElementsAre(target / "person"));
    EXPECT_EQ(test_support::read_file(target / "person/p.csv"), "mine");
  }
}

TEST_F(PrepareTest, AKillWhileSIsEmptiedLeavesTheSortsMark) {
  // Killed after the first entry of S, or a later one, went: the mark is
  // there already, and a run that would convert what is left stops.
  for (const int at : {1, 3}) {
    SCOPED_TRACE(at);
    fs::remove_all(s_);
    for (const char* f : {"sorted/person/p1.csv", "sorted/person/p2.csv", "sorted/city/c.csv"}) {
      write_file(root_ / f, "x");
    }
    EXPECT_EXIT(
        {
          const AtPoint kill("removal walk: removed", at, killed);
          (void)prepare(true, false, false);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(9), "");
    EXPECT_TRUE(fs::exists(s_ / ".zarn_direct_load.unfinished_sort"));
    EXPECT_TRUE(fs::exists(s_ / "person") || fs::exists(s_ / "city"));
    EXPECT_EXIT(stop_on_unfinished_stage(plan_work_dirs(config(t_), switches(false, true))),
                ::testing::ExitedWithCode(kStopExitStatus), HasSubstr("the sort into"));
  }
}

TEST_F(PrepareTest, AMarkThatIsNoFileOfItsOwnStopsTheRunAndIsLeftAlone) {
  // Opened as a lock file is: a link is never followed, a FIFO does not
  // hold the run, and a file with other names is not written through them.
  write_file(root_ / "users_file", "mine");
  struct Mark {
    const char* name;
    bool sort;  // the sort's mark in S, else the conversion's in T
  };
  for (const Mark mark : {Mark{".zarn_direct_load.unfinished_sort", true},
                          Mark{".zarn_direct_load.unfinished_conversion", false}}) {
    for (const testing_util::NotOwnFile& c : testing_util::not_own_files(root_ / "users_file",
                                                                         root_ / "made_by_the_run")) {
      SCOPED_TRACE(std::string(mark.name) + ": " + c.what);
      fs::remove_all(s_);
      fs::remove_all(t_);
      const fs::path folder = mark.sort ? s_ : t_;
      fs::create_directories(folder);
      c.make(folder / mark.name);
      EXPECT_EXIT((void)prepare(mark.sort, !mark.sort, false), ::testing::ExitedWithCode(kStopExitStatus),
                  ::testing::Eq("the mark " + text::quoted((folder / mark.name).native()) + " of " +
                                text::quoted(folder.native()) + " (config " +
                                (mark.sort ? "import_sorted_csv_dir" : "import_tmp_dir") + ") " + c.fault +
                                " can be the mark of a stage: remove it and run again\n"));
      EXPECT_EQ(test_support::read_file(root_ / "users_file"), "mine");
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "made_by_the_run")));
    }
  }
}

TEST_F(PrepareTest, PlannedRemovals) {
  struct Case {
    const char* what;
    bool sort, encode, gen_index, t_present, remove_tmp_dir;
    std::vector<std::string> removed;  // relative to root
  };
  const Case cases[] = {
      {"nothing switched on, T absent", false, false, false, false, false, {"t/schema"}},
      // S/indexes is rewritten by the index sort of every converting run.
      {"T absent: nothing in it is renewed", true, true, true, false, true,
       {"sorted", "sorted/indexes", "t/schema", "t"}},
      {"T present: its folders under their switches", false, true, true, true, false,
       {"sorted/indexes", "t/schema", "t/sst", "t/indexes"}},
      {"index generation alone", false, false, true, true, false, {"t/schema", "t/indexes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(t_);
    if (c.t_present) fs::create_directories(t_);
    Result<ConfigManager> config = ConfigManager::from_toml_text(
        "[import]\nsorted_csv_dir = '" + s_.native() + "'\ntmp_dir = '" + t_.native() +
        "'\ndo_gen_index = " + (c.gen_index ? "true" : "false") + "\n");
    ASSERT_TRUE(config.ok());
    RunSwitches switches;
    switches.sort_csv = c.sort;
    switches.encode_kv = c.encode;
    std::vector<std::string> removed;
    for (const PlannedRemoval& r : planned_removals(plan_work_dirs(*config, switches), c.remove_tmp_dir)) {
      removed.push_back(fs::relative(r.path, root_).native());
      EXPECT_EQ(r.key, r.path.native().starts_with(s_.native()) ? "import_sorted_csv_dir" : "import_tmp_dir");
    }
    EXPECT_EQ(removed, c.removed);
  }
}

TEST_F(PrepareTest, FailedCreationIsTheIoError) {
  write_file(t_, "T is a file");
  Result<WorkPaths> paths = prepare(false, true, true);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(paths.error().message(), HasSubstr("not a directory"));
}

TEST_F(PrepareTest, RemovalOfSGoesThroughTheGuard) {
  write_file(root_ / "run/input.csv", "x");
  Result<ConfigManager> c =
      ConfigManager::from_toml_text("[import]\nsorted_csv_dir = '.'\ntmp_dir = '" + t_.native() + "'\n");
  ASSERT_TRUE(c.ok());
  RunSwitches sort;
  sort.sort_csv = true;
  RunLock lock;
  EXPECT_EXIT((void)prepare_work_dirs(plan_work_dirs(*c, sort), guard_, lock),
              ::testing::ExitedWithCode(kStopExitStatus),
              "refusing to remove \"\\.\" \\(config import_sorted_csv_dir\\)");
  EXPECT_TRUE(fs::exists(root_ / "run/input.csv"));
}

TEST_F(PrepareTest, MissingOrNonTextFolderSettingStopsNamingTheKey) {
  Result<ConfigManager> no_tmp = ConfigManager::from_toml_text("[import]\nsorted_csv_dir = 's'\n");
  ASSERT_TRUE(no_tmp.ok());
  EXPECT_EXIT((void)plan_work_dirs(*no_tmp, RunSwitches()), ::testing::ExitedWithCode(kStopExitStatus),
              "import_tmp_dir");
  Result<ConfigManager> number = ConfigManager::from_toml_text("[import]\nsorted_csv_dir = 7\n");
  ASSERT_TRUE(number.ok());
  EXPECT_EXIT((void)plan_work_dirs(*number, RunSwitches()), ::testing::ExitedWithCode(kStopExitStatus),
              "import_sorted_csv_dir");
  // With T present the index switch is read as well.
  fs::create_directories(t_);
  Result<ConfigManager> no_gen_index = ConfigManager::from_toml_text(
      "[import]\nsorted_csv_dir = 's'\ntmp_dir = '" + t_.native() + "'\n");
  ASSERT_TRUE(no_gen_index.ok());
  EXPECT_EXIT((void)plan_work_dirs(*no_gen_index, RunSwitches()), ::testing::ExitedWithCode(kStopExitStatus),
              "import_do_gen_index");
}

}  // namespace
}  // namespace velmora::zarn_direct_load
