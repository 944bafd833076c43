#include "tools/zarn_direct_load/work_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/util/unique_fd.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/test_point.h"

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

// Where `tmp_dir` lies behind the link `sorted_link` ("." for the link
// itself): the rest of T's path after the first of its folders that is that
// link; empty when T's path does not go through it.
fs::path place_behind_link(const fs::path& sorted_link, const fs::path& tmp_dir) {
  struct stat link;
  std::error_code ec;
  const fs::path t = fs::absolute(tmp_dir, ec).lexically_normal();
  if (ec || ::lstat(sorted_link.c_str(), &link) != 0) return {};
  fs::path prefix;
  for (const fs::path& element : t) {
    if (element.empty()) continue;
    prefix /= element;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) return {};
    if (st.st_dev == link.st_dev && st.st_ino == link.st_ino) {
      const fs::path rest = t.lexically_relative(prefix);
      return rest.empty() ? fs::path(".") : rest;
    }
  }
  return {};
}

LockedFolder tmp_dir_lock(const WorkPlan& plan) {
  return LockedFolder{config_key::kImportTmpDir, plan.paths.tmp_dir, true};
}

// The run makes S its own when it sorts; when it only converts it reads S,
// which then has nothing to lock when absent, but the index sort still
// writes S/indexes, so no other run may share S meanwhile.
LockedFolder sorted_dir_lock(const WorkPlan& plan) {
  return LockedFolder{config_key::kImportSortedCsvDir, plan.paths.sorted_csv_dir, plan.switches.sort_csv, true};
}

// Whether `path` names a symbolic link, also when written with a final
// separator or "." (which would have the link followed).
bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(entry_name(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string_view mark_name(MarkedStage stage) {
  switch (stage) {
    case MarkedStage::kSort:
      return work_paths::kUnfinishedSortMark;
    case MarkedStage::kConversion:
      return work_paths::kUnfinishedConversionMark;
    case MarkedStage::kMove:
      return work_paths::kUnfinishedUploadMark;
  }
  return {};
}

// The folder a mark lies in, and the key of that folder.
const fs::path& mark_folder(const WorkPaths& paths, MarkedStage stage) {
  return stage == MarkedStage::kSort ? paths.sorted_csv_dir : paths.tmp_dir;
}
std::string_view mark_folder_key(MarkedStage stage) {
  return stage == MarkedStage::kSort ? config_key::kImportSortedCsvDir : config_key::kImportTmpDir;
}

fs::path mark_path(const WorkPaths& paths, MarkedStage stage) {
  return join_path(mark_folder(paths, stage), mark_name(stage));
}

// The destination that a move's mark names (its second line), when it can
// be read.
std::optional<std::string> marked_destination(const fs::path& mark) {
  const OwnFile file = open_own_file(AT_FDCWD, mark, O_RDONLY);
  if (file.fd < 0) return std::nullopt;
  const UniqueFd fd(file.fd);
  const std::string text = read_to_end(fd.get(), 64 * 1024);
  const size_t first_end = text.find('\n');
  if (first_end == std::string::npos || !text.ends_with('\n') || text.size() <= first_end + 2) return std::nullopt;
  return text.substr(first_end + 1, text.size() - first_end - 2);
}

// Opens S for the sort as itself: the folder made in place of a link S
// (removed as a link first; mkdir fails on whatever another process put at
// its name since), or S as it is, created when absent. Locks the folder made
// in place of a link through the descriptor, and T with it when T's path goes
// through the link.
Result<UniqueFd> open_sorted_dir_for_sort(const WorkPlan& plan, const RemovalGuard& guard, RunLock& lock) {
  const WorkPaths& paths = plan.paths;
  const fs::path named = entry_name(paths.sorted_csv_dir);
  const auto stop_replaced = [&](std::string_view what) {
    stop_process(fmt::format("{} (config {}) {}, so the run does not go through it; remove it and run again",
                             text::quoted(paths.sorted_csv_dir.native()), config_key::kImportSortedCsvDir, what));
  };
  if (plan.replace_sorted_link) {
    // Another run may have replaced the link since the plan; its folder is
    // then locked by it, or emptied below.
    if (is_link(paths.sorted_csv_dir)) {
      VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportSortedCsvDir, paths.sorted_csv_dir));
    }
    test_point::reach("sorted link removed", paths.sorted_csv_dir);
    if (::mkdir(named.c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st;
      if (err != EEXIST) return Err(from_io_error(err));
      if (::lstat(named.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        stop_replaced("was a symbolic link, and something else than a folder took its place once it was removed");
      }
    }
    test_point::reach("sorted folder made", paths.sorted_csv_dir);
  } else {
    // The lock of S has made it already in a run; the sort fills it.
    VELMORA_RETURN_IF_ERROR(create_folder(paths.sorted_csv_dir));
  }
  UniqueFd fd = open_folder(AT_FDCWD, named);
  if (!fd.valid()) {
    if (errno == ELOOP) stop_replaced("has become a symbolic link since the run checked it");
    return Err(from_io_error(errno));
  }
  if (plan.replace_sorted_link) {
    LockedFolder sorted = sorted_dir_lock(plan);
    sorted.dir_fd = fd.get();
    std::vector<LockedFolder> made = {sorted};
    // RunLock makes T's folders through S's path.
    if (!plan.tmp_dir_in_sorted.empty()) made.push_back(tmp_dir_lock(plan));
    VELMORA_RETURN_IF_ERROR(lock.add(made));
  }
  return fd;
}

}  // namespace

Status leave_mark(const WorkPaths& paths, MarkedStage stage, int dir_fd, const fs::path& destination) {
  const fs::path path = mark_path(paths, stage);
  const long pid = static_cast<long>(::getpid());
  std::string text;
  switch (stage) {
    case MarkedStage::kSort:
      text = fmt::format("zarn_direct_load (process {}) is sorting the csv files into this folder; while this file "
                         "is here, the sort has not finished\n",
                         pid);
      break;
    case MarkedStage::kConversion:
      text = fmt::format("zarn_direct_load (process {}) is converting the csv files into the sst folder here; "
                         "while this file is here, the conversion has not finished\n",
                         pid);
      break;
    case MarkedStage::kMove:
      text = fmt::format("zarn_direct_load (process {}) is moving the sst files of the sst folder here to the "
                         "folder on the next line; while this file is here, the move has not finished\n{}\n",
                         pid, destination.native());
      break;
  }
  const OwnFile file = dir_fd >= 0 ? open_own_file(dir_fd, mark_name(stage), O_WRONLY | O_CREAT, 0666)
                                   : open_own_file(AT_FDCWD, path, O_WRONLY | O_CREAT, 0666);
  if (file.fault != FileFault::kNone) {
    const std::string_view only = file.fault == FileFault::kHardLinked ? "only a file with no other name"
                                                                      : "only a regular file";
    stop_process(fmt::format("the mark {} of {} (config {}) {}; {} can be the mark of a stage: remove it and run "
                             "again",
                             text::quoted(path.native()), text::quoted(mark_folder(paths, stage).native()),
                             mark_folder_key(stage), fault_text(file), only));
  }
  if (file.fd < 0) return Err(from_io_error(file.error));
  const UniqueFd fd(file.fd);
  if (::ftruncate(fd.get(), 0) != 0) return Err(from_io_error(errno));
  const ssize_t written = ::write(fd.get(), text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) return Err(from_io_error(written < 0 ? errno : EIO));
  return ok_status();
}

WorkPlan plan_work_dirs(const ConfigManager& config, const RunSwitches& switches) {
  WorkPlan plan;
  fs::path sorted_csv_dir = required_string_setting(config, config_key::kImportSortedCsvDir);
  plan.paths = make_work_paths(std::move(sorted_csv_dir), required_string_setting(config, config_key::kImportTmpDir));
  plan.switches = switches;
  plan.replace_sorted_link =
      switches.sort_csv && is_link(plan.paths.sorted_csv_dir) && path_present(plan.paths.sorted_csv_dir);
  // Emptying S takes T with it when T lies in S, so T then counts as absent,
  // as it did when S was removed as a whole; replacing a link S does the
  // same to a T reached through the link.
  if (plan.replace_sorted_link) {
    plan.tmp_dir_in_sorted = place_behind_link(entry_name(plan.paths.sorted_csv_dir), plan.paths.tmp_dir);
  } else if (switches.sort_csv) {
    plan.tmp_dir_in_sorted = place_in(plan.paths.sorted_csv_dir, plan.paths.tmp_dir);
  }
  plan.tmp_dir_present = path_present(plan.paths.tmp_dir) && plan.tmp_dir_in_sorted.empty();
  if (plan.tmp_dir_present) {
    plan.renew_sst = switches.encode_kv;
    plan.renew_indexes = config.get_value_into<bool>(config_key::kImportDoGenIndex);
  }
  return plan;
}

std::vector<PlannedRemoval> planned_removals(const WorkPlan& plan, bool remove_tmp_dir) {
  std::vector<PlannedRemoval> removals;
  if (plan.switches.sort_csv) {
    // A link S goes itself.
    removals.push_back({config_key::kImportSortedCsvDir, plan.paths.sorted_csv_dir,
                        plan.replace_sorted_link ? Removal::kFolder : Removal::kContents});
  }
  if (plan.switches.encode_kv) {
    removals.push_back({config_key::kImportSortedCsvDir,
                        join_path(plan.paths.sorted_csv_dir, work_paths::kIndexesFolder), Removal::kContents});
  }
  removals.push_back({config_key::kImportTmpDir, plan.paths.schema_dir});
  if (plan.renew_sst) removals.push_back({config_key::kImportTmpDir, plan.paths.sst_dir});
  if (plan.renew_indexes) removals.push_back({config_key::kImportTmpDir, plan.paths.index_dir});
  if (remove_tmp_dir) removals.push_back({config_key::kImportTmpDir, plan.paths.tmp_dir});
  return removals;
}

std::vector<LockedFolder> folders_to_lock(const WorkPlan& plan) {
  std::vector<LockedFolder> folders;
  // Locked through a link S, the lock file would go into the folder the
  // link names, which the run must not enter.
  if (!(plan.replace_sorted_link && !plan.tmp_dir_in_sorted.empty())) folders.push_back(tmp_dir_lock(plan));
  if (plan.switches.sorts_or_converts() && !plan.replace_sorted_link) folders.push_back(sorted_dir_lock(plan));
  return folders;
}

void stop_on_linked_sorted_index_dir(const WorkPlan& plan) {
  const fs::path index_dir = join_path(plan.paths.sorted_csv_dir, work_paths::kIndexesFolder);
  if (!plan.switches.encode_kv || plan.switches.sort_csv || !is_link(index_dir)) return;
  stop_process(fmt::format(
      "the sorted index folder {} (config {}) is a symbolic link; the index sort writes into that folder and "
      "removes folders in it, and never through a link: put a folder in its place and run again",
      text::quoted(index_dir.native()), config_key::kImportSortedCsvDir));
}

void stop_on_unfinished_stage(const WorkPlan& plan) {
  const auto found = [&](MarkedStage stage) {
    struct stat st;
    return ::lstat(mark_path(plan.paths, stage).c_str(), &st) == 0;
  };
  const RunSwitches& on = plan.switches;
  if (on.encode_kv && !on.sort_csv && found(MarkedStage::kSort)) {
    stop_process(fmt::format(
        "the sort into {} (config {}) did not finish: {} is still there, so the folder may hold only part of the "
        "input; sort again ({} true) before converting",
        text::quoted(plan.paths.sorted_csv_dir.native()), config_key::kImportSortedCsvDir,
        text::quoted(mark_path(plan.paths, MarkedStage::kSort).native()), config_key::kImportDoSortCsv));
  }
  if (on.upload_and_bulkload && !on.encode_kv && found(MarkedStage::kConversion)) {
    stop_process(fmt::format(
        "the conversion into {} (config {}) did not finish: {} is still there, so the sst files may be only part "
        "of the load; convert again ({} true) before uploading",
        text::quoted(plan.paths.sst_dir.native()), config_key::kImportTmpDir,
        text::quoted(mark_path(plan.paths, MarkedStage::kConversion).native()), config_key::kImportDoEncodeKv));
  }
  if (on.upload_and_bulkload && !on.encode_kv && found(MarkedStage::kMove)) {
    const fs::path mark = mark_path(plan.paths, MarkedStage::kMove);
    const std::optional<std::string> destination = marked_destination(mark);
    const std::string others =
        destination ? fmt::format("the task folder {} (config {}) the others", text::quoted(*destination),
                                  config_key::kImportServerImportPath)
                    : fmt::format("the task folder that the mark names (config {}) the others",
                                  config_key::kImportServerImportPath);
    stop_process(fmt::format(
        "the move of the sst files of {} (config {}) into the import folder did not finish: {} is still there, so "
        "the sst folder holds only the files that were not moved and {}; convert again ({} true) before uploading",
        text::quoted(plan.paths.sst_dir.native()), config_key::kImportTmpDir, text::quoted(mark.native()), others,
        config_key::kImportDoEncodeKv));
  }
}

Result<WorkPaths> prepare_work_dirs(const WorkPlan& plan, const RemovalGuard& guard, RunLock& lock) {
  const WorkPaths& paths = plan.paths;
  if (plan.switches.sort_csv) {
    VELMORA_ASSIGN_OR_RETURN(const UniqueFd sorted, open_sorted_dir_for_sort(plan, guard, lock));
    // Before the first entry goes: a run killed while it empties S leaves it
    // marked too.
    VELMORA_RETURN_IF_ERROR(leave_mark(paths, MarkedStage::kSort, sorted.get()));
    std::vector<fs::path> kept = {fs::path(work_paths::kLockFile), fs::path(work_paths::kUnfinishedSortMark)};
    if (!plan.tmp_dir_in_sorted.empty()) kept.push_back(plan.tmp_dir_in_sorted / work_paths::kLockFile);
    VELMORA_RETURN_IF_ERROR(
        remove_contents(guard, config_key::kImportSortedCsvDir, paths.sorted_csv_dir, kept, sorted.get()));
  }

  if (!plan.tmp_dir_present) {
    VELMORA_RETURN_IF_ERROR(create_folder(paths.sst_dir));
    VELMORA_RETURN_IF_ERROR(create_folder(paths.index_dir));
    if (plan.switches.encode_kv) VELMORA_RETURN_IF_ERROR(leave_mark(paths, MarkedStage::kConversion));
  } else {
    if (plan.switches.encode_kv) {
      VELMORA_RETURN_IF_ERROR(leave_mark(paths, MarkedStage::kConversion));
      // The files a move left behind go with T/sst.
      VELMORA_RETURN_IF_ERROR(finish_marked_stage(paths, MarkedStage::kMove));
    }
    if (path_present(paths.schema_dir)) {
      VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportTmpDir, paths.schema_dir));
    }
    if (plan.renew_sst) VELMORA_RETURN_IF_ERROR(renew_if_present(guard, paths.sst_dir));
    if (plan.renew_indexes) VELMORA_RETURN_IF_ERROR(renew_if_present(guard, paths.index_dir));
  }
  VELMORA_RETURN_IF_ERROR(create_folder(paths.schema_dir));
  return paths;
}

Status finish_marked_stage(const WorkPaths& paths, MarkedStage stage) {
  if (::unlink(mark_path(paths, stage).c_str()) != 0 && errno != ENOENT) return Err(from_io_error(errno));
  return ok_status();
}

}  // namespace velmora::zarn_direct_load
