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

bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

fs::path mark_path(const WorkPaths& paths, MarkedStage stage) {
  return stage == MarkedStage::kSort ? join_path(paths.sorted_csv_dir, work_paths::kUnfinishedSortMark)
                                     : join_path(paths.tmp_dir, work_paths::kUnfinishedConversionMark);
}

// Leaves the mark of `stage`, saying what it stands for to whoever finds it.
Status leave_mark(const WorkPaths& paths, MarkedStage stage) {
  const fs::path path = mark_path(paths, stage);
  const std::string text =
      stage == MarkedStage::kSort
          ? fmt::format("zarn_direct_load (process {}) is sorting the csv files into this folder; while this file "
                        "is here, the sort has not finished\n",
                        static_cast<long>(::getpid()))
          : fmt::format("zarn_direct_load (process {}) is converting the csv files into the sst folder here; "
                        "while this file is here, the conversion has not finished\n",
                        static_cast<long>(::getpid()));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(from_io_error(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  if (!written) return Err(from_io_error(err));
  return ok_status();
}

}  // namespace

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
    plan.tmp_dir_in_sorted = place_behind_link(plan.paths.sorted_csv_dir, plan.paths.tmp_dir);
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
    removals.push_back({config_key::kImportSortedCsvDir, plan.paths.sorted_csv_dir});
  }
  if (plan.switches.encode_kv) {
    removals.push_back(
        {config_key::kImportSortedCsvDir, join_path(plan.paths.sorted_csv_dir, work_paths::kIndexesFolder)});
  }
  removals.push_back({config_key::kImportTmpDir, plan.paths.schema_dir});
  if (plan.renew_sst) removals.push_back({config_key::kImportTmpDir, plan.paths.sst_dir});
  if (plan.renew_indexes) removals.push_back({config_key::kImportTmpDir, plan.paths.index_dir});
  if (remove_tmp_dir) removals.push_back({config_key::kImportTmpDir, plan.paths.tmp_dir});
  return removals;
}

namespace {

LockedFolder tmp_dir_lock(const WorkPlan& plan) {
  return LockedFolder{config_key::kImportTmpDir, plan.paths.tmp_dir, true};
}

// The run makes S its own when it sorts; when it only converts it reads S,
// which then has nothing to lock when absent, but the index sort still
// writes S/indexes, so no other run may share S meanwhile.
LockedFolder sorted_dir_lock(const WorkPlan& plan) {
  return LockedFolder{config_key::kImportSortedCsvDir, plan.paths.sorted_csv_dir, plan.switches.sort_csv, true};
}

}  // namespace

std::vector<LockedFolder> folders_to_lock(const WorkPlan& plan) {
  std::vector<LockedFolder> folders;
  // Locked through a link S, the lock file would go into the folder the
  // link names, which the run must not enter.
  if (!(plan.replace_sorted_link && !plan.tmp_dir_in_sorted.empty())) folders.push_back(tmp_dir_lock(plan));
  if (plan.switches.sorts_or_converts() && !plan.replace_sorted_link) folders.push_back(sorted_dir_lock(plan));
  return folders;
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
}

Result<WorkPaths> prepare_work_dirs(const WorkPlan& plan, const RemovalGuard& guard, RunLock& lock) {
  const WorkPaths& paths = plan.paths;
  if (plan.replace_sorted_link) {
    // Another run may have replaced the link since the plan; its folder is
    // then locked by it, or emptied below.
    if (is_link(paths.sorted_csv_dir)) {
      VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportSortedCsvDir, paths.sorted_csv_dir));
    }
    // RunLock makes the folder that holds the lock file.
    std::vector<LockedFolder> made = {sorted_dir_lock(plan)};
    if (!plan.tmp_dir_in_sorted.empty()) made.push_back(tmp_dir_lock(plan));
    VELMORA_RETURN_IF_ERROR(lock.add(made));
  }
  if (plan.switches.sort_csv && path_present(paths.sorted_csv_dir)) {
    std::vector<fs::path> kept = {fs::path(work_paths::kLockFile)};
    if (!plan.tmp_dir_in_sorted.empty()) kept.push_back(plan.tmp_dir_in_sorted / work_paths::kLockFile);
    VELMORA_RETURN_IF_ERROR(remove_contents(guard, config_key::kImportSortedCsvDir, paths.sorted_csv_dir, kept));
  }
  if (plan.switches.sort_csv) {
    // The lock of S has made it already in a run; the sort fills it.
    VELMORA_RETURN_IF_ERROR(create_folder(paths.sorted_csv_dir));
    VELMORA_RETURN_IF_ERROR(leave_mark(paths, MarkedStage::kSort));
  }

  if (!plan.tmp_dir_present) {
    VELMORA_RETURN_IF_ERROR(create_folder(paths.sst_dir));
    VELMORA_RETURN_IF_ERROR(create_folder(paths.index_dir));
    if (plan.switches.encode_kv) VELMORA_RETURN_IF_ERROR(leave_mark(paths, MarkedStage::kConversion));
  } else {
    if (plan.switches.encode_kv) VELMORA_RETURN_IF_ERROR(leave_mark(paths, MarkedStage::kConversion));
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
