#include "tools/zarn_direct_load/upload.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/data_type/extend_types.h"
#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/external_command.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_output.h"
#include "tools/zarn_direct_load/test_point.h"
#include "tools/zarn_direct_load/work_dirs.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tools";
constexpr std::string_view kRemoteBackend = "remote";
constexpr std::string_view kLocalBackend = "local";

// The entries of `dir`, one level deep, in the order the listing gives them.
// A folder that cannot be opened is the caller's error; an entry that the
// listing cannot deliver once it is open stops the run, since the list would
// silently miss a file.
Result<std::vector<fs::path>> list_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(from_io_error(ec));
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // increment() reports a failed read in `ec` and leaves the iterator at its
  // end.
  if (ec) {
    stop_process(fmt::format("failed to read an entry of {}: {}", text::quoted(dir.native()),
                             from_io_error(ec).message()));
  }
  return entries;
}

// Stops the run unless the entry of T/sst at `entry` is a regular file (the
// entry itself: a link is not followed, so it cannot bring a file from
// outside T to the servers) whose name is no partial SST name. Fails with the
// IoError of an entry whose status cannot be read.
Status check_offered_entry(const fs::path& entry) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(entry, ec);
  if (ec) return Err(from_io_error(ec));
  if (!fs::is_regular_file(status)) {
    const std::string_view kind = fs::is_symlink(status)     ? "a symbolic link"
                                  : fs::is_directory(status) ? "a directory"
                                                             : "not a regular file";
    stop_process(fmt::format("{} in the sst folder is {}; only regular sst files are uploaded",
                             text::quoted(entry.native()), kind));
  }
  if (is_partial_sst_name(entry.filename().native())) {
    stop_process(fmt::format(
        "{} is an unfinished sst file of a conversion that did not end; run the conversion again "
        "(import_do_encode_kv)",
        text::quoted(entry.native())));
  }
  return ok_status();
}

// The mark of the move is in T from before the first file leaves T/sst until
// the last one is in the target: a run killed or failed in between leaves
// T/sst with part of the files, which a later upload must not take for the
// load (stop_on_unfinished_stage).
Status move_files(const WorkPaths& paths, const fs::path& target_dir) {
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return Err(from_io_error(ec));
  VELMORA_ASSIGN_OR_RETURN(const std::vector<fs::path> entries, list_folder(paths.sst_dir));
  VELMORA_RETURN_IF_ERROR(leave_mark(paths, MarkedStage::kMove, -1, target_dir));
  for (const fs::path& from : entries) {
    test_point::reach("sst file to move", from);
    fs::rename(from, target_dir / from.filename(), ec);
    if (ec) return Err(from_io_error(ec));
  }
  test_point::reach("sst files moved", paths.sst_dir);
  return finish_marked_stage(paths, MarkedStage::kMove);
}

}  // namespace

Result<UploadOutcome> run_upload_stage(const ConfigManager& config, const std::string& config_path,
                                       const WorkPaths& paths, bool converted) {
  UploadOutcome outcome;
  outcome.task_id = UuidValue::create().to_string();
  VLOG_INFO(kTarget, "bulkload task uuid = {}", outcome.task_id);

  const fs::path target_dir =
      join_path(required_string_setting(config, config_key::kImportServerImportPath), outcome.task_id);

  // The metas are taken before anything moves, so they describe exactly the
  // files that go to the servers. Every entry is checked before the first
  // meta, so that a stop leaves T/sst and the target as they were.
  VELMORA_ASSIGN_OR_RETURN(const std::vector<fs::path> entries, list_folder(paths.sst_dir));
  for (const fs::path& entry : entries) VELMORA_RETURN_IF_ERROR(check_offered_entry(entry));
  // The files of an earlier conversion may have gone into an import folder
  // already (a run that moved them and then stopped): a bulk load of no
  // files would end well and load nothing.
  if (entries.empty() && !converted) {
    stop_process(fmt::format(
        "the sst folder {} (config {}) holds no sst file, so nothing is left to load; convert again ({} true)",
        text::quoted(paths.sst_dir.native()), config_key::kImportTmpDir, config_key::kImportDoEncodeKv));
  }
  outcome.file_metas.reserve(entries.size());
  for (const fs::path& entry : entries) {
    VELMORA_ASSIGN_OR_RETURN(query::ImportFileMeta meta, CodeUtil::get_file_meta(entry));
    outcome.file_metas.push_back(std::move(meta));
  }

  VLOG_INFO(kTarget, "start uploading sst");
  const auto upload_start = std::chrono::steady_clock::now();
  const std::string backend = config.get_value_into<std::string>(config_key::kImportBackend);
  if (backend == kRemoteBackend) {
    VLOG_INFO(kTarget, "using remote backend mode, generated sst files will be scp to remote servers");
    run_script(config, Script::kUpload, {outcome.task_id, config_path}, upload_start);
  } else if (backend == kLocalBackend) {
    VELMORA_RETURN_IF_ERROR(move_files(paths, target_dir));
    VLOG_INFO(kTarget, "finished moving sst files to {}, time usage = {}", text::quoted(target_dir.native()),
              text::duration_text(std::chrono::steady_clock::now() - upload_start));
  }

  const std::string owner = config.get_value_into<std::string>(config_key::kImportChownOwner);
  if (!owner.empty()) VELMORA_RETURN_IF_ERROR(change_owner(target_dir.native(), owner));
  return outcome;
}

}  // namespace velmora::zarn_direct_load
