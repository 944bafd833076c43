#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error/result.h"
#include "common/velmora_log/non_blocking.h"

namespace velmora_log {

// What the logging set-up builds its destinations from.
struct LogSettings {
  std::optional<std::string> query_file_name;  // a query file writer only when present
  double sample_ratio = 0.0;                   // share of traces exported, when exporting
  std::string file_path;                       // main log directory
  std::string file_name;                       // main log file prefix (hourly files)
  std::string audit_path;
  std::string audit_file_name;                 // daily files
  std::string env_filter;                      // filter of the main file and the console
  std::string audit_filter;
  std::string otlp_endpoint;
  std::string slow_path;
  std::string slow_file_name;                  // daily files
  bool enable_console = false;
  bool enable_file = false;
  bool enable_audit = false;
  bool enable_otlp = false;
  bool enable_slow = false;
  bool enable_ansi = false;
};

// The file writers, which must stay alive for file logging to work. The
// installed destinations hold them as well; dropping a guard stops nothing.
struct LogGuard {
  std::shared_ptr<NonBlocking> main_writer;
  std::shared_ptr<NonBlocking> audit_writer;
  std::shared_ptr<NonBlocking> slow_writer;
  std::shared_ptr<NonBlocking> query_writer;  // null without query_file_name
};

namespace logger {

// How long a flush at the end of the process waits for the writer threads.
inline constexpr std::chrono::milliseconds kExitFlushTimeout{3000};

// Builds the destinations and installs them as the process-wide dispatcher:
// - installs the W3C Trace Context propagator (otel::TraceContextPropagator);
// - always creates the audit (daily, audit_path/audit_file_name), main file
//   (hourly, file_path/file_name) and slow (daily, slow_path/slow_file_name)
//   writers, each a RollingFile behind a NonBlocking queue with its own
//   writer thread, plus a daily query writer in audit_path when
//   query_file_name is present; their directories and first files exist on
//   return;
// - adds a destination, in this order, for: audit (audit_filter) when
//   enable_audit; the main file (env_filter) when enable_file; slow
//   ("slow=info") when enable_slow; query ("query=" and the level part of
//   audit_filter); the console (env_filter, written by the emitting thread)
//   when enable_console. Each has its own VelmoraFormatter with ansi =
//   enable_ansi and show_span_list off;
// - with enable_otlp, says on standard error that the export is not
//   available in this build and goes on without it;
// - registers a flush of the queues with the process-stop hooks, so lines
//   queued before a stop are written (bounded by kExitFlushTimeout).
// Filters that do not parse are warned about on standard error and skipped.
//
// Returns IoError naming the directory or file when a writer's directory or
// first file cannot be created; nothing is installed then. Stops the process
// with "unable to set global subscriber" when a dispatcher is installed
// already. Call it once, before other threads log.
velmora::Result<LogGuard> init(const LogSettings& settings);

// Waits up to `timeout` for every destination's queued lines to be written;
// true when they all were. For the normal end of main (the flush hook
// registered by init does the same for a stop). No-op before init.
bool flush(std::chrono::milliseconds timeout = kExitFlushTimeout);

}  // namespace logger
}  // namespace velmora_log
