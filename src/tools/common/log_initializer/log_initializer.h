#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/error/result.h"
#include "common/velmora_log/logger.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora {

// Sets up the tool's logging once for the life of the process.
class LogInitializer {
 public:
  // Reads, in this order, log_file_path, log_file_name (texts),
  // log_enable_console, log_enable_file (booleans), log_env (text) and
  // log_enable_ansi (boolean); a missing key or a value of another kind stops
  // the process (ConfigManager::get_value_into). Builds the settings (main
  // file in log_file_path named log_file_name with hourly files; audit and
  // slow files in "./log/audit" and "./log/slow"; log_env as the filter of
  // the main file and the console; no audit, slow or trace export) and, on
  // the first successful call only, sets logging up through
  // velmora_log::logger::init and keeps its guard in LOG_GUARD. Later calls
  // read the keys again and change nothing else.
  //
  // IoError naming the directory or file when a log file cannot be created;
  // nothing is installed then. Call it on the main thread before other
  // threads exist. At the normal end of main, velmora_log::logger::flush()
  // (or velmora::run_flush_hooks()) writes out the queued lines; a stop with
  // a message does it by itself.
  static Status init(const ConfigManager& config);
};

// A once-cell for the logging guard: empty at start, filled at most once,
// never emptied; the guard is never destroyed, so the file writers work until
// the process ends. A caller that arrives while another fills it waits and
// then finds it filled. Thread-safe.
class LogGuardCell {
 public:
  constexpr LogGuardCell() = default;

  // The guard, or null while the cell is empty.
  const velmora_log::LogGuard* get() const { return guard_.load(std::memory_order_acquire); }

  // The guard, made by `make` when the cell is empty. When `make` fails the
  // cell stays empty and its error is returned.
  Result<const velmora_log::LogGuard*> get_or_try_init(
      const std::function<Result<velmora_log::LogGuard>()>& make);

 private:
  std::mutex mu_;
  std::atomic<const velmora_log::LogGuard*> guard_{nullptr};
};

extern LogGuardCell LOG_GUARD;

// The guard in LOG_GUARD, created by velmora_log::logger::init(settings) on
// the first call only; later calls ignore `settings`.
Result<const velmora_log::LogGuard*> get_log_guard(const velmora_log::LogSettings& settings);

}  // namespace velmora
