#include "tools/zarn_direct_load/driver.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/client_lib/client_utils.h"
#include "common/task_executor/base_task_executor.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/common/log_initializer/log_initializer.h"
#include "tools/zarn_direct_load/args.h"
#include "tools/zarn_direct_load/bulkload.h"
#include "tools/zarn_direct_load/conversion_stage.h"
#include "tools/zarn_direct_load/external_command.h"
#include "tools/zarn_direct_load/index_stage.h"
#include "tools/zarn_direct_load/leader.h"
#include "tools/zarn_direct_load/precheck.h"
#include "tools/zarn_direct_load/removal_guard.h"
#include "tools/zarn_direct_load/run_lock.h"
#include "tools/zarn_direct_load/schema.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/upload.h"
#include "tools/zarn_direct_load/work_dirs.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tools";
constexpr char kToolName[] = "zarn_direct_load";
// The guard of every removal of S and T: besides what it always protects, the
// folders of the configuration that the run reads or writes into but must
// keep: the raw input folder of the sort script (S is emptied right before
// main.py reads it), the scripts' folder, the server's import folder (which
// holds other tasks' files) and the log folder. Each only when the
// configuration names it as a text: a run that never reads a key may leave
// it out.
RemovalGuard make_removal_guard(const ConfigManager& config, const std::string& config_path) {
  std::vector<KeptFolder> kept;
  for (const std::string_view key : {config_key::kSortRawCsvDir, config_key::kImportPythonPath,
                                     config_key::kImportServerImportPath, config_key::kLogFilePath}) {
    if (std::optional<std::string_view> folder = config.find(key).as_string()) {
      kept.push_back(KeptFolder{std::string(key), fs::path(*folder)});
    }
  }
  return RemovalGuard(config_path, std::move(kept));
}

// What the run settled before it changed anything on disk.
struct CheckedRun {
  RunSwitches switches;
  WorkPlan work;
};

// The checks a run passes before it removes or creates anything, so that a
// run the configuration dooms stops before it has done any work: every key
// these checks need and every stage switch (read_run_switches), the CSV
// dialect when the run sorts or converts (CodeUtil::check_csv_dialect), and
// the guard on every folder that the run will remove or empty, up to the
// finish's removal of T. A failed check stops the process.
CheckedRun check_before_work(const ConfigManager& config, const RemovalGuard& guard) {
  const RunSwitches switches = read_run_switches(config);
  // The scripts and the builders read CSV files with the dialect; a dialect
  // that no file can be read with would only show once the sort or the
  // conversion is under way.
  if (switches.sorts_or_converts()) CodeUtil::check_csv_dialect(config);
  WorkPlan work = plan_work_dirs(config, switches);
  for (const PlannedRemoval& removal : planned_removals(work, switches.remove_tmp_dir)) {
    if (std::optional<std::string> refused = guard.refusal(removal.key, removal.path)) stop_process(*refused);
  }
  return CheckedRun{switches, std::move(work)};
}

// T, and S when the run uses it. The run makes T its own, and S when it
// sorts; when it only converts it reads S, which then has nothing to lock
// when absent, but the index sort still writes S/indexes, so no other run may
// share S meanwhile. A run that neither sorts nor converts never looks at S.
std::vector<LockedFolder> work_folders_to_lock(const WorkPlan& work, const RunSwitches& switches) {
  std::vector<LockedFolder> folders = {LockedFolder{config_key::kImportTmpDir, work.paths.tmp_dir, true}};
  if (switches.sorts_or_converts()) {
    folders.push_back(
        LockedFolder{config_key::kImportSortedCsvDir, work.paths.sorted_csv_dir, switches.sort_csv, true});
  }
  return folders;
}

// Logout of the leader, removal of T (`remove_tmp_dir`, import_remove_tmp_dir
// as read before the work) and the final line. `accepted` is the outcome of
// the bulk-load request (success when there was none): a request the leader
// did not accept keeps T, whose files may be the only copy, and becomes the
// run's error.
Status finish(LeaderSession& leader, bool remove_tmp_dir, const RemovalGuard& guard, const WorkPaths& paths,
              Status accepted, Clock::time_point start) {
  if (Status logged_out = client_lib::logout(leader.client, leader.session_id); !logged_out.ok()) {
    VLOG_ERROR(kTarget, "Failed to close session, error = {}", logged_out.error());
  }
  if (!accepted.ok()) {
    if (remove_tmp_dir) {
      VLOG_WARN(kTarget, "keeping {} although {} is true: the bulk load was not accepted",
                text::quoted(paths.tmp_dir.native()), config_key::kImportRemoveTmpDir);
    }
    return accepted;
  }
  if (remove_tmp_dir && path_present(paths.tmp_dir)) {
    VELMORA_RETURN_IF_ERROR(remove_tree(guard, config_key::kImportTmpDir, paths.tmp_dir));
  }
  VLOG_INFO(kTarget, "zarn_direct_load done, total time usage = {}", text::duration_text(Clock::now() - start));
  return ok_status();
}

Status run_load(const std::string& config_path, Clock::time_point start) {
  const ConfigManager config = ConfigManager::create(config_path);
  VELMORA_RETURN_IF_ERROR(LogInitializer::init(config));
  const uint64_t pool_size = config.get_value_into<uint64_t>(config_key::kPerformancePoolSize);
  VELMORA_ASSIGN_OR_RETURN(BaseTaskExecutor executor, BaseTaskExecutor::create(pool_size, kToolName));

  Result<LeaderSession> logged_in = executor.block_on([&] { return login_to_leader(config); });
  if (!logged_in.ok()) stop_process(fmt::format("failed to login to leader, error = {}", logged_in.error()));
  LeaderSession leader = std::move(logged_in).value();

  VELMORA_ASSIGN_OR_RETURN(const Schema schema, executor.block_on([&] {
                             return Schema::init(leader.client, leader.session_id, leader.batch_size,
                                                 leader.graph_id, config);
                           }));

  const RemovalGuard guard = make_removal_guard(config, config_path);
  const CheckedRun checked = check_before_work(config, guard);
  const RunSwitches& switches = checked.switches;
  // Held to the end of the run, never given up earlier; the finish's removal
  // of T takes T's lock file with it.
  VELMORA_ASSIGN_OR_RETURN(const RunLock lock, RunLock::acquire(work_folders_to_lock(checked.work, switches)));
  VELMORA_ASSIGN_OR_RETURN(const WorkPaths paths, prepare_work_dirs(checked.work, guard));
  VELMORA_RETURN_IF_ERROR(schema.save_to_file(paths.schema_dir));

  if (switches.sort_csv) {
    VLOG_INFO(kTarget, "start sorting csv");
    run_script(config, Script::kSort, {config_path}, Clock::now());
  }

  if (switches.encode_kv) {
    VELMORA_ASSIGN_OR_RETURN(const ConversionOutcome conversion,
                             run_conversion_stage(config, schema, leader.graph_id, executor));
    VLOG_INFO(kTarget, "start sorting encoded index csv");
    run_script(config, Script::kIndexSort, {config_path}, Clock::now());
    VELMORA_RETURN_IF_ERROR(run_index_sst_stage(config, schema, conversion, executor));
  }

  Status accepted = ok_status();
  if (switches.upload_and_bulkload) {
    VELMORA_ASSIGN_OR_RETURN(UploadOutcome upload, run_upload_stage(config, config_path, paths));
    executor.block_on([&] { precheck(config, upload.task_id, upload.file_metas); });
    accepted = executor.block_on([&] {
      return send_bulkload_request(leader.client, config, upload.task_id, std::move(upload.file_metas));
    });
  }
  return finish(leader, switches.remove_tmp_dir, guard, paths, std::move(accepted), start);
}

}  // namespace

int run(int argc, const char* const* argv) {
  const Clock::time_point start = Clock::now();
  // A write to a closed standard output then fails with EPIPE, and the
  // printing stops the run with its message rather than the signal ending
  // the process without a word. The commands run later get the default
  // action back (run_command).
  std::signal(SIGPIPE, SIG_IGN);
  const CommandLine command_line = parse_command_line(argc, argv, std::cout, std::cerr);
  if (!command_line.args.has_value()) return command_line.exit_status;

  const Status status = run_load(command_line.args->config_path(), start);
  run_flush_hooks();
  if (!status.ok()) {
    std::cerr << "Error: " << status.error().debug_string() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace velmora::zarn_direct_load
