/*
 * Sets up process logging from LogSettings: opens a rolling file writer per log stream, builds a
 * dispatcher whose destinations pair a parsed filter with a writer or the console, installs it
 * process-wide and registers a flush at exit. The returned LogGuard holds the writers; flush
 * drains every destination within a timeout.
 */
#include "common/velmora_log/logger.h"

#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/dispatcher.h"
#include "common/velmora_log/propagation.h"

namespace velmora_log::logger {
namespace {

velmora::Result<std::shared_ptr<NonBlocking>> make_writer(const std::string& directory,
                                                          const std::string& prefix, Rotation rotation) {
  VELMORA_ASSIGN_OR_RETURN(std::unique_ptr<RollingFile> file, RollingFile::create(directory, prefix, rotation));
  try {
    // NonBlocking takes ownership of the file; a std::system_error from its construction becomes
    // an I/O error instead of escaping.
    return std::make_shared<NonBlocking>(std::move(file));
  } catch (const std::system_error& e) {
    // The writer thread could not be started.
    return velmora::Err(velmora::from_io_error(e.code()));
  }
}

Destination make_destination(std::string_view filter, bool ansi, std::shared_ptr<LineSink> sink) {
  Destination d;
  d.filter = Filter::parse(filter);
  d.formatter.ansi = ansi;
  // Only the first enabled span is shown; the other layout switches keep their defaults.
  d.formatter.show_span_list = false;
  d.sink = std::move(sink);
  return d;
}

// "query=" and the level of "<target>=<level>"; "query=info" when the audit
// filter is not of that form.
std::string query_filter(std::string_view audit_filter) {
  // E.g. "audit=debug" gives "query=debug"; "info" (no '=') or "a=b=c" (two) gives "query=info".
  const size_t eq = audit_filter.find('=');
  if (eq == std::string_view::npos || audit_filter.find('=', eq + 1) != std::string_view::npos) {
    return "query=info";
  }
  return "query=" + std::string(audit_filter.substr(eq + 1));
}

}  // namespace

velmora::Result<LogGuard> init(const LogSettings& settings) {
  // The span registry needs no set-up: each thread keeps its own stack of
  // entered spans.
  otel::set_text_map_propagator(std::make_shared<otel::TraceContextPropagator>());

  LogGuard guard;
  // The audit, main and slow writers are created whatever the enable flags say, and the first
  // failure returns its error before any dispatcher is built.
  VELMORA_ASSIGN_OR_RETURN(guard.audit_writer,
                           make_writer(settings.audit_path, settings.audit_file_name, Rotation::kDaily));
  VELMORA_ASSIGN_OR_RETURN(guard.main_writer,
                           make_writer(settings.file_path, settings.file_name, Rotation::kHourly));
  VELMORA_ASSIGN_OR_RETURN(guard.slow_writer,
                           make_writer(settings.slow_path, settings.slow_file_name, Rotation::kDaily));
  if (settings.query_file_name) {
    VELMORA_ASSIGN_OR_RETURN(guard.query_writer,
                             make_writer(settings.audit_path, *settings.query_file_name, Rotation::kDaily));
  }

  const bool ansi = settings.enable_ansi;
  // Destinations are added in this order, and the file and console destinations share env_filter.
  auto dispatcher = std::make_unique<Dispatcher>();
  if (settings.enable_audit) {
    dispatcher->add(make_destination(settings.audit_filter, ansi, guard.audit_writer));
  }
  if (settings.enable_file) {
    dispatcher->add(make_destination(settings.env_filter, ansi, guard.main_writer));
  }
  if (settings.enable_slow) {
    dispatcher->add(make_destination("slow=info", ansi, guard.slow_writer));
  }
  if (guard.query_writer) {
    dispatcher->add(make_destination(query_filter(settings.audit_filter), ansi, guard.query_writer));
  }
  if (settings.enable_console) {
    dispatcher->add(make_destination(settings.env_filter, ansi, std::make_shared<ConsoleSink>()));
  }
  // Nothing is exported: only a warning line naming the endpoint goes to standard error.
  if (settings.enable_otlp) {
    std::string msg = "OpenTelemetry export to ";
    velmora::text::append_quoted(msg, settings.otlp_endpoint);
    msg += " is not available in this build; spans are not exported\n";
    (void)std::fwrite(msg.data(), 1, msg.size(), stderr);
  }

  // A second init fails here and stops the process.
  if (!install_dispatcher(std::move(dispatcher))) velmora::stop_process("unable to set global subscriber");
  // The hook bounds the exit flush by kExitFlushTimeout and ignores whether it finished.
  velmora::register_flush_hook([] { (void)flush(kExitFlushTimeout); });
  return guard;
}

bool flush(std::chrono::milliseconds timeout) {
  const Dispatcher* d = installed_dispatcher();
  // Before install there is nothing to flush, which counts as success.
  if (d == nullptr) return true;
  return d->flush(std::chrono::steady_clock::now() + timeout);
}

}  // namespace velmora_log::logger
