#pragma once

// The work folders of a run: the sorted-CSV folder S and the temporary
// directory T with T/schema, T/sst and T/indexes (WorkPaths).

#include <filesystem>

#include "common/error/result.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/removal_guard.h"

namespace velmora::zarn_direct_load {

// Reads S and T (TOML strings; an absent key or another kind stops the
// process naming the key) and prepares the work folders before the schema
// files are written, in this order:
//   1. with import_do_sort_csv true and S present, S is removed with all it
//      holds (the sort script fills it again);
//   2. T absent: T/sst and then T/indexes are created with their missing
//      parents;
//   3. T present: T/schema is removed when present; T/sst is emptied (removed
//      and created again) when import_do_encode_kv is true and it is
//      present, T/indexes likewise under import_do_gen_index; an absent
//      T/sst or T/indexes is left absent, and everything else in T stays;
//   4. T/schema is created.
// Folders are created with mode 0777 before the umask. A path is present
// when its metadata can be read (following links). The booleans are read
// with ConfigManager::get_value_into, import_do_encode_kv and
// import_do_gen_index only when T is present. Every removal goes through
// remove_tree and `guard`. The first failed removal or creation ends the
// preparation with the IoError of its I/O error. Returns the five paths.
Result<WorkPaths> prepare_work_dirs(const ConfigManager& config, const RemovalGuard& guard);

}  // namespace velmora::zarn_direct_load
