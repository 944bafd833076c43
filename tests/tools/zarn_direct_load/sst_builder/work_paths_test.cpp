/*
 * Checks each work-folder lookup against one table. With both [import] folders set, a lookup gives
 * its base folder or a fixed subfolder of it, such as "/t" plus "sst" giving "/t/sst". With the
 * keys absent, it prints a not-found line and fails with ConfigNotFound. With the keys holding
 * non-text values, it fails with ConfigFileError.
 */
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace velmora::zarn_direct_load {
namespace {

ConfigManager config_of(std::string_view toml) {
  Result<ConfigManager> config = ConfigManager::from_toml_text(toml);
  if (!config.ok()) ADD_FAILURE() << config.error().to_string();
  return std::move(config).value();
}

using PathOf = Result<std::filesystem::path> (*)(const ConfigManager&);

struct Folder {
  const char* name;
  PathOf path_of;
  const char* path;       // with sorted_csv_dir = "/s" and tmp_dir = "/t"
  const char* not_found;  // the message without the key
  // The prefixed key the lookup reads: tmp_dir in the [import] table is named import_tmp_dir, and
  // each derived folder reports its base folder's key.
  const char* key;
};

const Folder kFolders[] = {
    {"sorted_csv_dir", work_paths::sorted_csv_dir, "/s", "the sorted csv files", "import_sorted_csv_dir"},
    {"sorted_index_dir", work_paths::sorted_index_dir, "/s/indexes", "the sorted index files",
     "import_sorted_csv_dir"},
    {"tmp_dir", work_paths::tmp_dir, "/t", "the temporary files", "import_tmp_dir"},
    {"sst_dir", work_paths::sst_dir, "/t/sst", "the sst files", "import_tmp_dir"},
    {"index_csv_dir", work_paths::index_csv_dir, "/t/indexes", "the index files", "import_tmp_dir"},
    {"schema_dir", work_paths::schema_dir, "/t/schema", "the schema files", "import_tmp_dir"},
};

TEST(WorkPathsTest, FoldersOfARun) {
  const ConfigManager config = config_of("[import]\nsorted_csv_dir = \"/s\"\ntmp_dir = \"/t\"\n");
  for (const Folder& f : kFolders) {
    SCOPED_TRACE(f.name);
    const Result<std::filesystem::path> path = f.path_of(config);
    ASSERT_TRUE(path.ok()) << path.error().to_string();
    EXPECT_EQ(path->native(), f.path);
  }
}

TEST(WorkPathsTest, AbsentOrNonTextKeys) {
  const ConfigManager empty = config_of("[import]\n");
  // Both keys are present, but neither is a string: one is an integer, and the other is an array
  // that holds a string, which still counts as not text.
  const ConfigManager numbers = config_of("[import]\nsorted_csv_dir = 1\ntmp_dir = [\"/t\"]\n");
  for (const Folder& f : kFolders) {
    SCOPED_TRACE(f.name);
    // Only the absent-key lookup is captured, since the not-found line is expected on standard
    // output before the error comes back.
    testing::internal::CaptureStdout();
    const Result<std::filesystem::path> absent = f.path_of(empty);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("config ") + f.key + " not found\n");
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().kind(), ErrorCode::Kind::ConfigNotFound);
    EXPECT_EQ(absent.error().message(),
              std::string("config ") + f.key + " not found; " + f.not_found + " have no folder");

    const Result<std::filesystem::path> not_text = f.path_of(numbers);
    ASSERT_FALSE(not_text.ok());
    EXPECT_EQ(not_text.error().kind(), ErrorCode::Kind::ConfigFileError);
    EXPECT_EQ(not_text.error().message(), std::string("config ") + f.key + " must be a text");
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
