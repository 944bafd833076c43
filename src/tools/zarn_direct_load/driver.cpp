#include "tools/zarn_direct_load/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
// it out. S too when the run does not sort: it is then the run's input.
// What the sort reads of the raw folder, the folder of each vertex type and
// each edge of the schema, is kept whole, nothing inside it removed either;
// and with the sort on, S may not lie inside the raw folder at all, since
// it is emptied before the sort reads. The lock files of S and T are the
// run's own: its lock (RunLock) looks after them.
RemovalGuard make_removal_guard(const ConfigManager& config, const std::string& config_path,
                                const RunSwitches& switches, const Schema& schema) {
  std::vector<KeptFolder> kept;
  std::vector<std::string_view> keys = {config_key::kSortRawCsvDir, config_key::kImportPythonPath,
                                        config_key::kImportServerImportPath, config_key::kLogFilePath};
  if (!switches.sort_csv) keys.push_back(config_key::kImportSortedCsvDir);
  for (const std::string_view key : keys) {
    if (std::optional<std::string_view> folder = config.find(key).as_string()) {
      kept.push_back(KeptFolder{std::string(key), fs::path(*folder)});
    }
  }
  if (std::optional<std::string_view> raw = config.find(config_key::kSortRawCsvDir).as_string();
      raw && !raw->empty()) {
    std::vector<std::string> names;
    if (Result<std::vector<std::string>> vertexes = schema.get_vertexes_names(); vertexes.ok()) {
      names = std::move(vertexes).value();
    }
    if (auto edges = schema.get_edges_full_names(); edges.ok()) {
      names.insert(names.end(), edges->first.begin(), edges->first.end());
    }
    for (const std::string& name : names) {
      // A name that is no folder name of its own is no folder the sort reads
      // (the sort refuses it).
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
      const fs::path folder = join_path(*raw, name);
      kept.push_back(KeptFolder{std::string(config_key::kSortRawCsvDir), folder, true, {},
                                fmt::format("the folder {} that the sort reads (config {})",
                                            text::quoted(folder.native()), config_key::kSortRawCsvDir)});
    }
    if (switches.sort_csv) {
      kept.push_back(KeptFolder{std::string(config_key::kSortRawCsvDir), fs::path(*raw), true,
                                config_key::kImportSortedCsvDir,
                                fmt::format("the folder of config {} ({}), which the sort reads",
                                            config_key::kSortRawCsvDir, text::quoted(*raw))});
    }
  }
  std::vector<fs::path> own_lock_files;
  for (const std::string_view key : {config_key::kImportSortedCsvDir, config_key::kImportTmpDir}) {
    if (std::optional<std::string_view> folder = config.find(key).as_string()) {
      own_lock_files.push_back(join_path(*folder, work_paths::kLockFile));
    }
  }
  return RemovalGuard(config_path, std::move(kept), std::move(own_lock_files));
}

// The checks a run passes before it removes or creates anything, so that a
// run the configuration dooms stops before it has done any work: the CSV
// dialect when the run sorts or converts (CodeUtil::check_csv_dialect), and
// the guard on every folder that the run will remove or empty, up to the
// finish's removal of T. A failed check stops the process.
WorkPlan check_before_work(const ConfigManager& config, const RunSwitches& switches, const RemovalGuard& guard) {
  // The scripts and the builders read CSV files with the dialect; a dialect
  // that no file can be read with would only show once the sort or the
  // conversion is under way.
  if (switches.sorts_or_converts()) CodeUtil::check_csv_dialect(config);
  WorkPlan work = plan_work_dirs(config, switches);
  stop_on_linked_sorted_index_dir(work);
  for (const PlannedRemoval& removal : planned_removals(work, switches.remove_tmp_dir)) {
    if (std::optional<std::string> refused = guard.refusal(removal.key, removal.path, removal.removal)) {
      stop_process(*refused);
    }
  }
  return work;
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

  // Every stage switch and import_remove_tmp_dir first, so that a missing
  // or mistyped one stops the run before any work.
  const RunSwitches switches = read_run_switches(config);
  const RemovalGuard guard = make_removal_guard(config, config_path, switches, schema);
  const WorkPlan work = check_before_work(config, switches, guard);
  // Held to the end of the run, never given up earlier; the finish's removal
  // of T takes T's lock file with it.
  VELMORA_ASSIGN_OR_RETURN(RunLock lock, RunLock::acquire(folders_to_lock(work)));
  // Under the locks, so that a stage that another run has under way is not
  // taken for one that did not finish.
  stop_on_unfinished_stage(work);
  VELMORA_ASSIGN_OR_RETURN(const WorkPaths paths, prepare_work_dirs(work, guard, lock));
  VELMORA_RETURN_IF_ERROR(schema.save_to_file(paths.schema_dir));

  if (switches.sort_csv) {
    VLOG_INFO(kTarget, "start sorting csv");
    run_script(config, Script::kSort, {config_path}, Clock::now());
    VELMORA_RETURN_IF_ERROR(finish_marked_stage(paths, MarkedStage::kSort));
  }

  if (switches.encode_kv) {
    VELMORA_ASSIGN_OR_RETURN(const ConversionOutcome conversion,
                             run_conversion_stage(config, schema, leader.graph_id, executor));
    VLOG_INFO(kTarget, "start sorting encoded index csv");
    run_script(config, Script::kIndexSort, {config_path}, Clock::now());
    VELMORA_RETURN_IF_ERROR(run_index_sst_stage(config, schema, conversion, executor));
    VELMORA_RETURN_IF_ERROR(finish_marked_stage(paths, MarkedStage::kConversion));
  }

  Status accepted = ok_status();
  if (switches.upload_and_bulkload) {
    VELMORA_ASSIGN_OR_RETURN(UploadOutcome upload,
                             run_upload_stage(config, config_path, paths, switches.encode_kv));
    executor.block_on([&] { precheck(config, upload.task_id, upload.file_metas); });
    accepted = executor.block_on([&] {
      return send_bulkload_request(leader.client, config, upload.task_id, std::move(upload.file_metas));
    });
  }
  return finish(leader, switches.remove_tmp_dir, guard, paths, std::move(accepted), start);
}

// A loader started with a standard descriptor closed (1>&-) would hand that
// number to the first file it opens, and its console output would go into
// its log file; /dev/null takes the place instead.
void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd`: those below it are open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened > fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int run(int argc, const char* const* argv) {
  const Clock::time_point start = Clock::now();
  open_missing_standard_descriptors();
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
