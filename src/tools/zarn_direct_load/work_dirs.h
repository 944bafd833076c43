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
#include "tools/zarn_direct_load/run_lock.h"

namespace velmora::zarn_direct_load {

// What prepare_work_dirs will do.
struct WorkPlan {
  WorkPaths paths;
  // The stage switches, which say the rest of the plan: import_do_sort_csv
  // empties S (all but the lock files of the run) and leaves the sort's
  // mark there; import_do_encode_kv leaves the conversion's mark in T and
  // has the index sort rewrite S/indexes; a run that sorts or converts locks
  // S. A mark found in S stops a run that converts what an unfinished sort
  // left (converting without sorting); one found in T a run that uploads
  // what an unfinished conversion left (uploading without converting).
  RunSwitches switches;
  // import_do_sort_csv and S is a symbolic link (to something that exists),
  // also when written with a final separator or "." ("link/"): the link
  // goes itself and a folder is made in its place; the folder it named is
  // never entered, not even for a lock file.
  bool replace_sorted_link = false;
  // T is present once S is emptied: it exists now and is not S or inside it.
  bool tmp_dir_present = false;
  // T present and import_do_encode_kv (T/sst) or import_do_gen_index
  // (T/indexes): the folder is emptied when present.
  bool renew_sst = false;
  bool renew_indexes = false;
  // Where T lies in S, relative to it ("." for S itself), when S is emptied
  // and T is S or inside it (compared resolved; for a link S, T's path goes
  // through the link); empty otherwise.
  std::filesystem::path tmp_dir_in_sorted;
};

// Reads S and T (TOML strings; an absent key or another kind stops the
// process naming the key) and plans their preparation from the switches and
// what exists now. import_do_gen_index is read (ConfigManager::get_value_into)
// only when T is present. Looks at the disk only.
WorkPlan plan_work_dirs(const ConfigManager& config, const RunSwitches& switches);

// A folder that the run removes or empties, with the key it comes from.
struct PlannedRemoval {
  std::string_view key;
  std::filesystem::path path;
  Removal removal = Removal::kFolder;
};

// Every folder that the preparation may remove or empty, that the index
// sort empties and, with `remove_tmp_dir`, that the finish removes, in this
// order: S when it is emptied (a link S, which goes itself); S/indexes when
// the run converts (index.py rewrites what it holds); T/schema (always,
// since it is renewed whenever T is present); T/sst and T/indexes when they
// are renewed; T with `remove_tmp_dir`. S and S/indexes are emptied, the
// others removed.
std::vector<PlannedRemoval> planned_removals(const WorkPlan& plan, bool remove_tmp_dir);

// The work folders to lock before the preparation (RunLock::acquire): T,
// written; S when the run works in it, written when it sorts (RunLock's
// LockedFolder). A link S that the preparation replaces, and a T whose path
// goes through it, are locked by the preparation once made.
std::vector<LockedFolder> folders_to_lock(const WorkPlan& plan);

// Stops the process (stop_process) before any work when the run converts
// without sorting and S/indexes, which the index sort writes into, is a
// symbolic link: the sort would write into (and remove folders of) the
// folder it names. (A sorting run removes such a link with S's contents.)
void stop_on_linked_sorted_index_dir(const WorkPlan& plan);

// Stops the process (stop_process) when a folder the run reads without
// making it again holds the mark of a stage that did not finish: S the
// sort's, for a run that converts without sorting; T the conversion's or the
// local move's, for a run that uploads without converting. A folder without
// a mark (made by an earlier version, or sorted by other means) is read as
// it is.
void stop_on_unfinished_stage(const WorkPlan& plan);

// Prepares the work folders before the schema files are written, in this
// order:
//   1. with import_do_sort_csv true: a link S goes (the folder it names
//      stays as it is), a folder is made in its place with mkdir (anything
//      but a folder found there instead stops the process) and locked
//      (`lock`) through a descriptor of it, with T when T's path goes
//      through it; an absent S is created; then the sort's mark is left in
//      S, and everything else in S is removed but the lock files of the run
//      (S's, and T's when T is S or inside it; the sort script fills S
//      again). S is opened once, as itself (a link in its place by now stops
//      the process), and marked and emptied through that descriptor;
//   2. T absent (also when step 1 emptied it): T/sst and then T/indexes are
//      created with their missing parents;
//   3. T present: T/schema is removed when present; T/sst is emptied (removed
//      and created again) when import_do_encode_kv is true and it is
//      present, T/indexes likewise under import_do_gen_index; an absent
//      T/sst or T/indexes is left absent, and everything else in T stays;
//      with import_do_encode_kv true the conversion's mark is left in T and
//      the local move's removed before T/sst is touched;
//   4. T/schema is created.
// Folders are created with mode 0777 before the umask. A path is present
// when its metadata can be read (following links). Every removal goes through
// the guard (remove_tree, remove_contents). The first failed removal, creation
// or mark ends the preparation with the IoError of its I/O error; a mark
// whose place holds anything but a regular file of its own stops the
// process (leave_mark). Returns the five paths.
Result<WorkPaths> prepare_work_dirs(const WorkPlan& plan, const RemovalGuard& guard, RunLock& lock);

// A stage whose run leaves a mark in the folder it fills or empties.
enum class MarkedStage {
  kSort,        // S/.zarn_direct_load.unfinished_sort
  kConversion,  // T/.zarn_direct_load.unfinished_conversion: conversion and index SST files
  kMove,        // T/.zarn_direct_load.unfinished_upload: the local move out of T/sst
};

// Leaves the mark of `stage` (in the folder open as `dir_fd` when not -1,
// else by its path), saying what it stands for to whoever finds it; the
// move's mark also names `destination`, where the moved files go. The mark
// is opened as a lock file is (open_own_file): a link, a folder, a FIFO or
// a file with other names at its place stops the process naming it, with
// nothing written. Fails with the IoError of another failed open or write.
Status leave_mark(const WorkPaths& paths, MarkedStage stage, int dir_fd = -1,
                  const std::filesystem::path& destination = {});

// Removes the mark of `stage`, once the stage has succeeded. A mark that is
// gone already is no error; a failed removal is the IoError of its I/O error.
Status finish_marked_stage(const WorkPaths& paths, MarkedStage stage);

}  // namespace velmora::zarn_direct_load
