/*
 * Parses the tool's command line with CLI11 and turns a help request or a parse error into an exit
 * status instead of a run.
 */
#include "tools/zarn_direct_load/args.h"

#include <utility>

#include <CLI/CLI.hpp>

namespace velmora::zarn_direct_load {
namespace {

constexpr int kUsageExitStatus = 2;

// The parser's own message, the usage line, and where to find more.
std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  std::string message = e.what();
  message += '\n';
  message += CLI::Formatter().make_usage(app, app->get_name());
  message += "Run with ";
  message += app->get_help_ptr()->get_name();
  message += " for more information.\n";
  return message;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"", "zarn_direct_load"};
  Args args;
  app.add_option("-c,--config-file", args.config_file, "config file path")->type_name("CONFIG_FILE");
  // Replaces CLI11's default failure text, so an error shows the parser's message, the usage line
  // and the name of the help option.
  app.failure_message(failure_message);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit writes help to `out` with status 0, or the failure message to `err` with a nonzero
    // status, which is then mapped to 2.
    const int status = app.exit(e, out, err);
    return CommandLine{std::nullopt, status == 0 ? 0 : kUsageExitStatus};
  }
  return CommandLine{std::move(args), 0};
}

}  // namespace velmora::zarn_direct_load
