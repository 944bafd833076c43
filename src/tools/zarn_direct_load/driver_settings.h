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

// The stage switches that every run reads, read once before the run changes
// anything on disk, so that a missing or mistyped one stops the run there
// (the stop of ConfigManager::get_value_into) and not after the load.
struct RunSwitches {
  bool sort_csv = false;             // import_do_sort_csv
  bool encode_kv = false;            // import_do_encode_kv
  bool upload_and_bulkload = false;  // import_do_upload_and_bulkload
  bool remove_tmp_dir = false;       // import_remove_tmp_dir

  // The run reads CSV files (with the configured dialect) and works in S.
  bool sorts_or_converts() const { return sort_csv || encode_kv; }
};

// Reads the four switches in the order of the table above.
RunSwitches read_run_switches(const ConfigManager& config);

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
