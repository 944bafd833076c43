/*
 * Keeps the process-wide logging guard in a once-cell and builds the logging settings from the
 * configuration's log_* keys plus fixed values for the audit, slow-log and trace outputs.
 */
#include "tools/common/log_initializer/log_initializer.h"

#include <string>

namespace velmora {

constinit LogGuardCell LOG_GUARD;

Result<const velmora_log::LogGuard*> LogGuardCell::get_or_try_init(
    const std::function<Result<velmora_log::LogGuard>()>& make) {
  // The lock-free acquire load serves every call after the first. The second check under mu_ keeps
  // two racing callers from both running make.
  if (const velmora_log::LogGuard* g = get()) return g;
  std::lock_guard<std::mutex> lock(mu_);
  if (const velmora_log::LogGuard* g = get()) return g;
  // On failure the macro returns make's error before anything is stored, so the cell stays empty
  // and a later call tries again.
  VELMORA_ASSIGN_OR_RETURN(velmora_log::LogGuard guard, make());
  // Never destroyed: the writers must outlive every thread that logs.
  const auto* kept = new velmora_log::LogGuard(std::move(guard));
  // The release store pairs with the acquire load in get(), so any thread that sees the pointer
  // also sees the fully built guard.
  guard_.store(kept, std::memory_order_release);
  return kept;
}

Result<const velmora_log::LogGuard*> get_log_guard(const velmora_log::LogSettings& settings) {
  return LOG_GUARD.get_or_try_init([&] { return velmora_log::logger::init(settings); });
}

namespace {

velmora_log::LogSettings settings_from(const ConfigManager& config) {
  velmora_log::LogSettings s;
  // Each get_value_into stops the process on a missing or mistyped key, so a bad log section ends
  // the run right here.
  s.file_path = config.get_value_into<std::string>("log_file_path");
  s.file_name = config.get_value_into<std::string>("log_file_name");
  s.enable_console = config.get_value_into<bool>("log_enable_console");
  s.enable_file = config.get_value_into<bool>("log_enable_file");
  s.env_filter = config.get_value_into<std::string>("log_env");
  s.enable_ansi = config.get_value_into<bool>("log_enable_ansi");

  // From here on the values are fixed; the configuration cannot change them.
  s.query_file_name = std::nullopt;
  s.sample_ratio = 0.0001;
  s.audit_path = "./log/audit";
  s.audit_file_name = "audit.log";
  s.audit_filter = "audit=info";
  s.otlp_endpoint = "http://127.0.0.1:4317";
  s.slow_path = "./log/slow";
  s.slow_file_name = "slow.log";
  s.enable_audit = false;
  s.enable_otlp = false;
  s.enable_slow = false;
  return s;
}

}  // namespace

Status LogInitializer::init(const ConfigManager& config) {
  const velmora_log::LogSettings settings = settings_from(config);
  VELMORA_ASSIGN_OR_RETURN(const velmora_log::LogGuard* guard, get_log_guard(settings));
  (void)guard;  // kept in LOG_GUARD for the rest of the process
  return ok_status();
}

}  // namespace velmora
