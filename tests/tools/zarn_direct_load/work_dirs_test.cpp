// The driver's path joins, the removal guard and the work-folder preparation.

#include "tools/zarn_direct_load/work_dirs.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "support/temp_dir.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/driver_test_util.h"
#include "tools/zarn_direct_load/removal_guard.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
using testing_util::ScopedCwd;
using testing_util::ScopedEnv;
using testing_util::write_file;
using ::testing::HasSubstr;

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
  // The sort script's raw input inside the sorted folder, which the driver
  // removes right before the script reads the raw files.
  const RemovalGuard guard(config_dir_ / "tools.toml", {{"sort_raw_csv_dir", root_ / "data/sorted/raw"}});
  for (const fs::path& path : {root_ / "data/sorted/raw", root_ / "data/sorted", root_ / "data"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(guard.refusal("import_sorted_csv_dir", path).value_or(""),
                HasSubstr("it is the folder of config sort_raw_csv_dir (" +
                          text::quoted((root_ / "data/sorted/raw").native()) + ") or holds it"));
  }
  EXPECT_EQ(guard.refusal("import_sorted_csv_dir", root_ / "data/sorted2"), std::nullopt);
  EXPECT_EQ(guard.refusal("import_tmp_dir", root_ / "data/sorted/raw/x"), std::nullopt);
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

  // A link goes, what it points to stays.
  fs::create_directories(root_ / "target");
  write_file(root_ / "target/kept.sst", "x");
  fs::create_directory_symlink(root_ / "target", root_ / "t_link");
  ASSERT_TRUE(remove_tree(guard_, "import_tmp_dir", root_ / "t_link").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "t_link")));
  EXPECT_TRUE(fs::exists(root_ / "target/kept.sst"));

  // A setting that names a file by mistake removes nothing.
  write_file(root_ / "data.csv", "x");
  Status file = remove_tree(guard_, "import_sorted_csv_dir", root_ / "data.csv");
  ASSERT_FALSE(file.ok());
  EXPECT_THAT(file.error().message(), HasSubstr("not a directory"));
  EXPECT_TRUE(fs::exists(root_ / "data.csv"));

  EXPECT_TRUE(remove_tree(guard_, "import_tmp_dir", root_ / "absent").ok());
}

// S is root/sorted and T root/t; the working directory is root/run.
class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() : root_(fs::canonical(dir_.path())), s_(root_ / "sorted"), t_(root_ / "t") {
    fs::create_directories(root_ / "run");
    in_run_.emplace(root_ / "run");
  }

  ConfigManager config(bool sort, bool encode, bool gen_index) const {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    Result<ConfigManager> c = ConfigManager::from_toml_text(
        "[import]\nsorted_csv_dir = '" + s_.native() + "'\ntmp_dir = '" + t_.native() + "'\ndo_sort_csv = " +
        flag(sort) + "\ndo_encode_kv = " + flag(encode) + "\ndo_gen_index = " + flag(gen_index) + "\n");
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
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
  const Case cases[] = {
      {"T absent: sst and indexes are made even without encoding",
       false, false, false, {}, {"t/", "t/indexes/", "t/schema/", "t/sst/"}},
      {"T present without sst or indexes: none made although both stages are on",
       false, true, true, {"t/other/keep.txt"}, {"t/", "t/other/", "t/other/keep.txt", "t/schema/"}},
      {"stages off: the files of the earlier run stay, the schema folder is renewed",
       false, false, false, earlier_run,
       {"sorted/", "sorted/person/", "sorted/person/p.csv", "t/", "t/indexes/", "t/indexes/idx/",
        "t/indexes/idx/0.csv", "t/other/", "t/other/keep.txt", "t/schema/", "t/sst/", "t/sst/a.sst"}},
      {"stages on: sst and indexes are emptied, S removed, the rest of T stays",
       true, true, true, earlier_run,
       {"t/", "t/indexes/", "t/other/", "t/other/keep.txt", "t/schema/", "t/sst/"}},
      {"index generation alone renews only the indexes folder",
       false, false, true, {"t/sst/a.sst", "t/indexes/idx/0.csv"},
       {"t/", "t/indexes/", "t/schema/", "t/sst/", "t/sst/a.sst"}},
      {"sorting with S absent removes nothing and is no error",
       true, false, false, {}, {"t/", "t/indexes/", "t/schema/", "t/sst/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s_);
    fs::remove_all(t_);
    for (const std::string& f : c.before) write_file(root_ / f, "x");
    Result<WorkPaths> paths = prepare_work_dirs(config(c.sort, c.encode, c.gen_index), guard_);
    ASSERT_TRUE(paths.ok()) << paths.error().to_string();
    EXPECT_EQ(tree(), c.after);
    EXPECT_EQ(paths->sorted_csv_dir, s_);
    EXPECT_EQ(paths->tmp_dir, t_);
    EXPECT_EQ(paths->schema_dir, t_ / "schema");
    EXPECT_EQ(paths->sst_dir, t_ / "sst");
    EXPECT_EQ(paths->index_dir, t_ / "indexes");
  }
}

TEST_F(PrepareTest, FailedCreationIsTheIoError) {
  write_file(t_, "T is a file");
  Result<WorkPaths> paths = prepare_work_dirs(config(false, true, true), guard_);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(paths.error().message(), HasSubstr("not a directory"));
}

TEST_F(PrepareTest, RemovalOfSGoesThroughTheGuard) {
  write_file(root_ / "run/input.csv", "x");
  Result<ConfigManager> c = ConfigManager::from_toml_text(
      "[import]\nsorted_csv_dir = '.'\ntmp_dir = '" + t_.native() + "'\ndo_sort_csv = true\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EXIT((void)prepare_work_dirs(*c, guard_), ::testing::ExitedWithCode(kStopExitStatus),
              "refusing to remove \"\\.\" \\(config import_sorted_csv_dir\\)");
  EXPECT_TRUE(fs::exists(root_ / "run/input.csv"));
}

TEST_F(PrepareTest, MissingOrNonTextFolderSettingStopsNamingTheKey) {
  Result<ConfigManager> no_tmp = ConfigManager::from_toml_text("[import]\nsorted_csv_dir = 's'\ndo_sort_csv = false\n");
  ASSERT_TRUE(no_tmp.ok());
  EXPECT_EXIT((void)prepare_work_dirs(*no_tmp, guard_), ::testing::ExitedWithCode(kStopExitStatus), "import_tmp_dir");
  Result<ConfigManager> number = ConfigManager::from_toml_text("[import]\nsorted_csv_dir = 7\n");
  ASSERT_TRUE(number.ok());
  EXPECT_EXIT((void)prepare_work_dirs(*number, guard_), ::testing::ExitedWithCode(kStopExitStatus),
              "import_sorted_csv_dir");
}

}  // namespace
}  // namespace velmora::zarn_direct_load
