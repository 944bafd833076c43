#pragma once

// The work folders of a run: the sorted-CSV folder S and the temporary
// directory T with T/schema, T/sst and T/indexes (WorkPaths). Their
// preparation is planned first, from the configuration and what is on disk,
// so that every folder it will remove can be checked, and the run's locks
// taken, before anything changes.

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error/result.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/removal_guard.h"

namespace velmora::zarn_direct_load {

// What prepare_work_dirs will do.
struct WorkPlan {
  WorkPaths paths;
  // import_do_sort_csv: S's contents go, all but the lock files of the run.
  bool empty_sorted_csv_dir = false;
  // T is present once S is emptied: it exists now and is not S or inside it.
  bool tmp_dir_present = false;
  // T present and import_do_encode_kv (T/sst) or import_do_gen_index
  // (T/indexes): the folder is emptied when present.
  bool renew_sst = false;
  bool renew_indexes = false;
  // Where T lies in S, relative to it ("." for S itself), when S is emptied
  // and T is S or inside it (compared resolved); empty otherwise.
  std::filesystem::path tmp_dir_in_sorted;
};

// Reads S and T (TOML strings; an absent key or another kind stops the
// process naming the key) and plans their preparation from the switches and
// what exists now. import_do_gen_index is read (ConfigManager::get_value_into)
// only when T is present. Looks at the disk only.
WorkPlan plan_work_dirs(const ConfigManager& config, const RunSwitches& switches);

// A folder that the run removes, with the key it comes from.
struct PlannedRemoval {
  std::string_view key;
  std::filesystem::path path;
};

// Every folder that the preparation may remove or empty and, with
// `remove_tmp_dir`, that the finish removes, in this order: S when it is
// emptied; T/schema (always, since it is renewed whenever T is present);
// T/sst and T/indexes when they are renewed; T with `remove_tmp_dir`.
std::vector<PlannedRemoval> planned_removals(const WorkPlan& plan, bool remove_tmp_dir);

// Prepares the work folders before the schema files are written, in this
// order:
//   1. with import_do_sort_csv true and S present, everything in S goes but
//      the lock files of the run (S's, and T's when T is S or inside it; the
//      sort script fills S again);
//   2. T absent (also when step 1 emptied it): T/sst and then T/indexes are
//      created with their missing parents;
//   3. T present: T/schema is removed when present; T/sst is emptied (removed
//      and created again) when import_do_encode_kv is true and it is
//      present, T/indexes likewise under import_do_gen_index; an absent
//      T/sst or T/indexes is left absent, and everything else in T stays;
//   4. T/schema is created.
// Folders are created with mode 0777 before the umask. A path is present
// when its metadata can be read (following links). Every removal goes through
// the guard (remove_tree, remove_contents). The first failed removal or
// creation ends the preparation with the IoError of its I/O error. Returns
// the five paths.
Result<WorkPaths> prepare_work_dirs(const WorkPlan& plan, const RemovalGuard& guard);

}  // namespace velmora::zarn_direct_load
