// The upload stage's choice of what it offers to the servers.

#include "tools/zarn_direct_load/upload.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "support/temp_dir.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/driver_test_util.h"
#include "tools/zarn_direct_load/work_dirs.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
using testing_util::AtPoint;
using testing_util::killed;
using testing_util::write_file;

// T = <dir>/tmp, the import folder <dir>/import, the local backend and no
// owner change.
class UploadStageTest : public ::testing::Test {
 protected:
  fs::path tmp_dir() const { return dir_.path() / "tmp"; }
  fs::path sst_dir() const { return tmp_dir() / "sst"; }
  fs::path import_dir() const { return dir_.path() / "import"; }

  ConfigManager config() const {
    Result<ConfigManager> config = ConfigManager::from_toml_text(
        fmt::format("[import]\nserver_import_path = '{}'\nbackend = 'local'\nchown_owner = ''\n",
                    import_dir().native()));
    EXPECT_TRUE(config.ok());
    return std::move(config).value();
  }
  WorkPaths paths() const { return make_work_paths(dir_.path() / "sorted", tmp_dir()); }

  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::path& f : test_support::list_files(folder)) names.push_back(f.filename().native());
    return names;
  }

  test_support::TempDir dir_;
};

TEST_F(UploadStageTest, RegularSstFilesAreDescribedAndMoved) {
  write_file(sst_dir() / "a.sst", "abc");
  Result<UploadOutcome> outcome = run_upload_stage(config(), "cfg.toml", paths(), false);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_EQ(outcome->file_metas.size(), 1u);
  EXPECT_EQ(outcome->file_metas[0].file_name(), "a");
  EXPECT_EQ(outcome->file_metas[0].checksum(), 0x352441C2u);  // CRC-32 of "abc"
  EXPECT_EQ(outcome->file_metas[0].file_size(), 3u);
  EXPECT_TRUE(names(sst_dir()).empty());
  EXPECT_EQ(names(import_dir() / outcome->task_id), std::vector<std::string>{"a.sst"});
  EXPECT_EQ(names(tmp_dir()), std::vector<std::string>{"sst"});  // the move's mark is gone
}

using UploadStageDeathTest = UploadStageTest;

// Each entry beside a finished file stops the run before anything is read
// or moved: T/sst keeps all it held and the import folder is never made.
TEST_F(UploadStageDeathTest, EntriesOtherThanFinishedRegularFilesStopTheRun) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& entry, const fs::path& outside);
    const char* message;  // after the entry's quoted path
  };
  const Case cases[] = {
      // A link to a regular file outside T, under an sst name.
      {"link.sst", [](const fs::path& entry, const fs::path& outside) { fs::create_symlink(outside, entry); },
       " in the sst folder is a symbolic link; only regular sst files are uploaded"},
      {"folder.sst", [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); },
       " in the sst folder is a directory; only regular sst files are uploaded"},
      // What a conversion killed in mid-file leaves.
      {"0d6f1c2e-5b7a-4c7e-9a53-2f1e8b7c6d5a.sst.partial",
       [](const fs::path& entry, const fs::path&) { write_file(entry, ""); },
       " is an unfinished sst file of a conversion that did not end; run the conversion again "
       "\\(import_do_encode_kv\\)"},
  };
  const fs::path outside = dir_.path() / "outside.sst";
  write_file(outside, "not ours");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sst_dir());
    write_file(sst_dir() / "finished.sst", "abc");
    c.make(sst_dir() / c.name, outside);
    const std::vector<std::string> before = names(sst_dir());
    EXPECT_EXIT((void)run_upload_stage(config(), "cfg.toml", paths(), true), ::testing::ExitedWithCode(kStopExitStatus),
                fmt::format("^\"[^\"]*/tmp/sst/{}\"{}\n$", c.name, c.message));
    EXPECT_EQ(names(sst_dir()), before);
    EXPECT_FALSE(fs::exists(import_dir()));
    EXPECT_EQ(test_support::read_file(outside), "not ours");
  }
}

TEST_F(UploadStageDeathTest, AnEmptySstFolderIsNothingToLoadUnlessTheRunConverted) {
  // What a run leaves that moved the files into the import folder and then
  // stopped (a server down at the pre-check): a later upload-only run would
  // load nothing and end well.
  fs::create_directories(sst_dir());
  EXPECT_EXIT((void)run_upload_stage(config(), "cfg.toml", paths(), false),
              ::testing::ExitedWithCode(kStopExitStatus),
              fmt::format("^the sst folder \"{}\" \\(config import_tmp_dir\\) holds no sst file, so nothing is "
                          "left to load; convert again \\(import_do_encode_kv true\\)\n$",
                          sst_dir().native()));
  EXPECT_FALSE(fs::exists(import_dir()));
  // A conversion of this run that made no file: an empty load, as before.
  Result<UploadOutcome> converted = run_upload_stage(config(), "cfg.toml", paths(), true);
  ASSERT_TRUE(converted.ok()) << converted.error().to_string();
  EXPECT_TRUE(converted->file_metas.empty());
  EXPECT_TRUE(fs::is_directory(import_dir() / converted->task_id));
}

TEST_F(UploadStageDeathTest, AMoveThatDoesNotFinishLeavesItsMarkAndTheUploadOfTheRestStops) {
  // The run killed before the first file leaves T/sst, between two files,
  // or once all are moved but before the mark goes; or a rename that fails
  // part-way. A later run that uploads without converting would load only
  // the files left in T/sst.
  struct Case {
    const char* what;
    const char* point;
    int at;
    bool rename_fails;  // else the process is killed there
  };
  const Case cases[] = {
      {"killed before the first file moves", "sst file to move", 1, false},
      {"killed between two files", "sst file to move", 2, false},
      {"killed once every file moved", "sst files moved", 1, false},
      {"a rename fails", "sst file to move", 2, true},
  };
  const fs::path mark = tmp_dir() / ".zarn_direct_load.unfinished_upload";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_dir());
    fs::remove_all(import_dir());
    for (const char* name : {"a.sst", "b.sst", "c.sst"}) write_file(sst_dir() / name, "abc");
    if (c.rename_fails) {
      // A folder with a file in it where the next file goes.
      const AtPoint block(c.point, c.at, [&](const fs::path& from) {
        write_file(test_support::list_files(import_dir()).at(0) / from.filename() / "x", "x");
      });
      Result<UploadOutcome> failed = run_upload_stage(config(), "cfg.toml", paths(), false);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().kind(), ErrorCode::Kind::IoError);
    } else {
      EXPECT_EXIT(
          {
            const AtPoint kill(c.point, c.at, killed);
            (void)run_upload_stage(config(), "cfg.toml", paths(), false);
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(9), "");
    }
    ASSERT_TRUE(fs::exists(mark));
    const std::vector<fs::path> tasks = test_support::list_files(import_dir());
    ASSERT_EQ(tasks.size(), 1u);
    Result<ConfigManager> upload_only = ConfigManager::from_toml_text(fmt::format(
        "[import]\nsorted_csv_dir = '{}'\ntmp_dir = '{}'\ndo_gen_index = false\n",
        (dir_.path() / "sorted").native(), tmp_dir().native()));
    ASSERT_TRUE(upload_only.ok());
    RunSwitches upload;
    upload.upload_and_bulkload = true;
    EXPECT_EXIT(stop_on_unfinished_stage(plan_work_dirs(*upload_only, upload)),
                ::testing::ExitedWithCode(kStopExitStatus),
                ::testing::Eq("the move of the sst files of " + text::quoted(sst_dir().native()) +
                              " (config import_tmp_dir) into the import folder did not finish: " +
                              text::quoted(mark.native()) +
                              " is still there, so the sst folder holds only the files that were not moved and the "
                              "task folder " + text::quoted(tasks[0].native()) +
                              " (config import_server_import_path) the others; convert again (import_do_encode_kv "
                              "true) before uploading\n"));
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
