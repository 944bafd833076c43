#include "tools/zarn_direct_load/work_dirs.h"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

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

// Where `tmp_dir` lies in `sorted_dir` ("." for the folder itself), both
// resolved; empty when outside or when either cannot be resolved (the guard
// then refuses S before anything is emptied).
fs::path place_in(const fs::path& sorted_dir, const fs::path& tmp_dir) {
  const std::optional<fs::path> s = resolved_path(sorted_dir);
  const std::optional<fs::path> t = resolved_path(tmp_dir);
  if (!s || !t) return {};
  fs::path relative = t->lexically_relative(*s);
  if (relative.empty() || *relative.begin() == "..") return {};
  return relative;
}

}  // namespace

WorkPlan plan_work_dirs(const ConfigManager& config, const RunSwitches& switches) {
  WorkPlan plan;
  fs::path sorted_csv_dir = required_string_setting(config, config_key::kImportSortedCsvDir);
  plan.paths = make_work_paths(std::move(sorted_csv_dir), required_string_setting(config, config_key::kImportTmpDir));
  plan.empty_sorted_csv_dir = switches.sort_csv;
  // Emptying S takes T with it when T lies in S, so T then counts as absent,
  // as it did when S was removed as a whole.
  if (plan.empty_sorted_csv_dir) plan.tmp_dir_in_sorted = place_in(plan.paths.sorted_csv_dir, plan.paths.tmp_dir);
  plan.tmp_dir_present = path_present(plan.paths.tmp_dir) && plan.tmp_dir_in_sorted.empty();
  if (plan.tmp_dir_present) {
    plan.renew_sst = switches.encode_kv;
    plan.renew_indexes = config.get_value_into<bool>(config_key::kImportDoGenIndex);
  }
  return plan;
}

std::vector<PlannedRemoval> planned_removals(const WorkPlan& plan, bool remove_tmp_dir) {
  std::vector<PlannedRemoval> removals;
  if (plan.empty_sorted_csv_dir) removals.push_back({config_key::kImportSortedCsvDir, plan.paths.sorted_csv_dir});
  removals.push_back({config_key::kImportTmpDir, plan.paths.schema_dir});
  if (plan.renew_sst) removals.push_back({config_key::kImportTmpDir, plan.paths.sst_dir});
  if (plan.renew_indexes) removals.push_back({config_key::kImportTmpDir, plan.paths.index_dir});
  if (remove_tmp_dir) removals.push_back({config_key::kImportTmpDir, plan.paths.tmp_dir});
  return removals;
}

Result<WorkPaths> prepare_work_dirs(const WorkPlan& plan, const RemovalGuard& guard) {
  const WorkPaths& paths = plan.paths;
  if (plan.empty_sorted_csv_dir && path_present(paths.sorted_csv_dir)) {
    std::vector<fs::path> kept = {fs::path(work_paths::kLockFile)};
    if (!plan.tmp_dir_in_sorted.empty()) kept.push_back(plan.tmp_dir_in_sorted / work_paths::kLockFile);
    VELMORA_RETURN_IF_ERROR(remove_contents(guard, config_key::kImportSortedCsvDir, paths.sorted_csv_dir, kept));
  }

  if (!plan.tmp_dir_present) {
    VELMORA_RETURN_IF_ERROR(create_folder(paths.sst_dir));
    VELMORA_RETURN_IF_ERROR(create_folder(paths.index_dir));
  } else {
    if (path_present(paths.schema_dir)) {
      VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportTmpDir, paths.schema_dir));
    }
    if (plan.renew_sst) VELMORA_RETURN_IF_ERROR(renew_if_present(guard, paths.sst_dir));
    if (plan.renew_indexes) VELMORA_RETURN_IF_ERROR(renew_if_present(guard, paths.index_dir));
  }
  VELMORA_RETURN_IF_ERROR(create_folder(paths.schema_dir));
  return paths;
}

}  // namespace velmora::zarn_direct_load
