#include "tools/zarn_direct_load/work_dirs.h"

#include <string_view>
#include <system_error>

#include "common/error/error_into.h"
#include "tools/zarn_direct_load/driver_settings.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;

// With its missing parents; an existing folder is fine.
Status create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Err(from_io_error(ec));
  return ok_status();
}

// Empties a folder of T that a switched-on stage writes again; an absent one
// stays absent (the builders create it when they write into it).
Status renew_if_present(const RemovalGuard& guard, const fs::path& path) {
  if (!path_present(path)) return ok_status();
  VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportTmpDir, path));
  return create_folder(path);
}

}  // namespace

Result<WorkPaths> prepare_work_dirs(const ConfigManager& config, const RemovalGuard& guard) {
  const fs::path sorted_csv_dir = required_string_setting(config, config_key::kImportSortedCsvDir);
  if (config.get_value_into<bool>(config_key::kImportDoSortCsv) && path_present(sorted_csv_dir)) {
    VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportSortedCsvDir, sorted_csv_dir));
  }

  const WorkPaths paths = make_work_paths(sorted_csv_dir, required_string_setting(config, config_key::kImportTmpDir));
  if (!path_present(paths.tmp_dir)) {
    VELMORA_RETURN_IF_ERROR(create_folder(paths.sst_dir));
    VELMORA_RETURN_IF_ERROR(create_folder(paths.index_dir));
  } else {
    if (path_present(paths.schema_dir)) {
      VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportTmpDir, paths.schema_dir));
    }
    if (config.get_value_into<bool>(config_key::kImportDoEncodeKv)) {
      VELMORA_RETURN_IF_ERROR(renew_if_present(guard, paths.sst_dir));
    }
    if (config.get_value_into<bool>(config_key::kImportDoGenIndex)) {
      VELMORA_RETURN_IF_ERROR(renew_if_present(guard, paths.index_dir));
    }
  }
  VELMORA_RETURN_IF_ERROR(create_folder(paths.schema_dir));
  return paths;
}

}  // namespace velmora::zarn_direct_load
