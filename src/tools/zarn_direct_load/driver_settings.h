#pragma once

// The work folders of a run as the driver holds them, and the one way paths
// are joined for the driver's folders and scripts. Key names and folder names
// come from work_paths.h.

#include <filesystem>
#include <string>
#include <string_view>

#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

namespace velmora::zarn_direct_load {

struct WorkPaths {
  std::filesystem::path sorted_csv_dir;  // S, import_sorted_csv_dir
  std::filesystem::path tmp_dir;         // T, import_tmp_dir
  std::filesystem::path schema_dir;      // T/schema
  std::filesystem::path sst_dir;         // T/sst
  std::filesystem::path index_dir;       // T/indexes
};

// S and T as given, and the three folders joined to T.
WorkPaths make_work_paths(std::filesystem::path sorted_csv_dir, std::filesystem::path tmp_dir);

// `name` as a path component of `folder`: a separator is put between them
// unless `folder` ends with one; an empty `folder` gives `name` alone.
std::filesystem::path join_path(const std::filesystem::path& folder, std::string_view name);

// Whether `path` counts as present for the driver: its metadata can be read,
// following symbolic links (so a broken link is absent). Why it cannot be
// read is not reported.
bool path_present(const std::filesystem::path& path);

// The TOML string under `key`. An absent key (after ConfigManager::get's
// not-found line) or a value of another kind stops the process with a
// message naming the key.
std::string required_string_setting(const ConfigManager& config, std::string_view key);

}  // namespace velmora::zarn_direct_load
