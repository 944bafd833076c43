/*
 * Parses the velmora_stand_in command line into exactly one subcommand and runs it. `serve` loads
 * the settings, blocks SIGINT and SIGTERM, starts the server, prints its port and waits for one of
 * those signals before stopping the server. `dump` prints the database report. Errors are printed
 * by `fail` and become exit status 1. A parse error goes through the parser's own exit, which
 * prints its message; a nonzero status from it becomes 2.
 */
#include "support/query_server/stand_in_command.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "support/query_server/db_dump.h"
#include "support/query_server/stand_in_server.h"
#include "support/query_server/stand_in_settings.h"

namespace velmora::testing {
namespace {

constexpr int kUsageExitStatus = 2;

// Returns 1, so callers can return `fail(...)` directly as their exit status.
int fail(const ErrorCode& error) {
  std::fprintf(stderr, "velmora_stand_in: %s\n", error.to_string().c_str());
  return 1;
}

int serve(const std::string& config_path) {
  Result<StandInSettings> settings = load_stand_in_settings(config_path);
  if (!settings.ok()) return fail(settings.error());

  // The signals that end the server are taken by sigwait below; blocked
  // before any thread starts, so every thread inherits the mask and none of
  // them is interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Result<std::unique_ptr<StandInServer>> server = StandInServer::start(std::move(settings).value());
  if (!server.ok()) return fail(server.error());
  // A server that runs for long keeps no record of its calls.
  (*server)->rpc().set_recording(false);
  // The port goes alone on its line and is flushed at once. When stdout is a file or pipe it is
  // block-buffered, so a reader waiting for the line would otherwise see nothing until exit.
  std::printf("%d\n", (*server)->port());
  std::fflush(stdout);

  int signal = 0;
  // Returns once either blocked signal is pending. The signal number is not inspected, because
  // both signals stop the server the same way.
  sigwait(&stop_signals, &signal);
  (*server)->stop();
  return 0;
}

int dump(const std::string& db_dir, size_t list) {
  const Result<std::string> report = dump_database_at(db_dir, list);
  if (!report.ok()) return fail(report.error());
  std::fputs(report->c_str(), stdout);
  // A failed flush, such as a write to a closed pipe, gives status 1 even though the report was
  // formatted.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int run_stand_in(int argc, char** argv) {
  CLI::App app{"The stand-in database server for tests and the demo.", "velmora_stand_in"};
  app.require_subcommand(1);
  std::string config_path;
  CLI::App* serve_command = app.add_subcommand("serve", "serve one graph until SIGINT or SIGTERM");
  serve_command->add_option("--config", config_path, "the server's TOML configuration")->required();
  std::string db_dir;
  // Stays 0 unless --list is given. With 0 the report holds only the count lines, as the tests
  // show.
  size_t list = 0;
  CLI::App* dump_command = app.add_subcommand("dump", "print what a server's database holds");
  dump_command->add_option("--db", db_dir, "the database folder")->required();
  dump_command->add_option("--list", list, "list the first N entries of each group, decoded");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // `app.exit` prints help or the parse error. It returns 0 for a help request, so only a real
    // parse failure maps to kUsageExitStatus.
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageExitStatus;
  }
  if (serve_command->parsed()) return serve(config_path);
  // `require_subcommand(1)` has made parsing fail unless one subcommand was given, so a command
  // that is not `serve` is `dump`.
  return dump(db_dir, list);
}

}  // namespace velmora::testing
