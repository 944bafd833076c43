#include "tools/zarn_direct_load/driver_settings.h"

#include <sys/stat.h>

#include <utility>

namespace velmora::zarn_direct_load {

std::filesystem::path join_path(const std::filesystem::path& folder, std::string_view name) {
  // operator/ adds a separator only when `folder` has a file name part, and
  // none after an empty folder: "a" and "a/" both give "a/name".
  return folder / std::filesystem::path(name);
}

bool path_present(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

WorkPaths make_work_paths(std::filesystem::path sorted_csv_dir, std::filesystem::path tmp_dir) {
  WorkPaths paths;
  paths.schema_dir = join_path(tmp_dir, work_paths::kSchemaFolder);
  paths.sst_dir = join_path(tmp_dir, work_paths::kSstFolder);
  paths.index_dir = join_path(tmp_dir, work_paths::kIndexesFolder);
  paths.sorted_csv_dir = std::move(sorted_csv_dir);
  paths.tmp_dir = std::move(tmp_dir);
  return paths;
}

RunSwitches read_run_switches(const ConfigManager& config) {
  RunSwitches switches;
  switches.sort_csv = config.get_value_into<bool>(config_key::kImportDoSortCsv);
  switches.encode_kv = config.get_value_into<bool>(config_key::kImportDoEncodeKv);
  switches.upload_and_bulkload = config.get_value_into<bool>(config_key::kImportDoUploadAndBulkload);
  switches.remove_tmp_dir = config.get_value_into<bool>(config_key::kImportRemoveTmpDir);
  return switches;
}

std::string required_string_setting(const ConfigManager& config, std::string_view key) {
  // The typed getter is ConfigManager::get followed by the kind test, with a
  // stop that names the key in both failure cases.
  return config.get_value_into<std::string>(key);
}

}  // namespace velmora::zarn_direct_load
