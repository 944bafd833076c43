/*
 * Holds the shared stage helpers: a one-level CSV listing, a guard that keeps a schema name to a
 * single folder component, the ERROR line of a failed task, and the join of a stage's tasks.
 * join_all waits on every task in start order and counts the failures. It remembers the path of
 * the earliest failure and turns the count into one EncodeFail.
 */
#include "tools/zarn_direct_load/stage_tasks.h"

#include <system_error>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/vertex_index.h"

namespace velmora::zarn_direct_load::stage {

namespace fs = std::filesystem;

Result<std::vector<fs::path>> list_csv_entries(const fs::path& folder) {
  std::vector<fs::path> csv_files;
  std::error_code ec;
  // The error_code overloads turn listing failures into IoError results instead of exceptions.
  fs::directory_iterator it(folder, ec);
  if (ec) return Err(from_io_error(ec));
  // When increment(ec) fails to read, it sets ec and ends the loop, so the check after the loop
  // reports the failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The entry's own path is the folder joined with its file name.
    const fs::path& entry = it->path();
    // The first entry whose check fails ends the walk with that error, and the matches found
    // before it are dropped.
    VELMORA_ASSIGN_OR_RETURN(const bool csv, CodeUtil::is_csv(entry));
    if (csv) csv_files.push_back(entry);
  }
  if (ec) return Err(from_io_error(ec));
  return csv_files;
}

Result<fs::path> schema_folder(const fs::path& folder, std::string_view name, std::string_view what) {
  // Checking before the join keeps a name such as ".." or "a/b" from pointing outside `folder`.
  if (!is_safe_folder_name(name)) {
    return Err(ErrorCode::InvalidSchemaInfo(
        fmt::format("{} name {} cannot be used as a folder name", what, text::quoted(name))));
  }
  return join_path(folder, name);
}

void log_task_failure(std::string_view failed_text, const fs::path& path, const ErrorCode& error) {
  VLOG_ERROR(kTarget, "{}, file = {}, error = {}", failed_text, text::quoted(path.native()),
             error.debug_string());
}

Status StageTasks::join_all(std::string_view finished_text,
                            std::chrono::steady_clock::time_point stage_start) {
  const size_t total = tasks_.size();
  size_t failed = 0;
  fs::path first_failed;
  for (Started& task : tasks_) {
    Result<BuilderOutcome> joined = task.handle.join();
    bool ok = joined.ok() && joined->status.ok();
    // A task that threw or was dropped never reached its own ERROR line.
    if (!joined.ok()) log_task_failure(task.failed_text, task.path, joined.error());
    // failed++ == 0 holds only on the first failure. With tasks a, b, c where b and c fail, the
    // error names b and says "2 of 3".
    if (!ok && failed++ == 0) first_failed = task.path;
  }
  // The list is emptied on success and on failure alike, so size() is 0 afterwards.
  tasks_.clear();
  VLOG_INFO(kTarget, "{}, time usage = {}", finished_text,
            text::duration_text(std::chrono::steady_clock::now() - stage_start));
  if (failed == 0) return ok_status();
  return Err(ErrorCode::EncodeFail(fmt::format("{} of {} {} tasks failed, the first on file {}", failed,
                                               total, stage_name_, text::quoted(first_failed.native()))));
}

}  // namespace velmora::zarn_direct_load::stage
