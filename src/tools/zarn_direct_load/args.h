#pragma once

// The command line of zarn_direct_load:
//   zarn_direct_load [-c CONFIG_FILE | --config-file CONFIG_FILE]
// plus the parser's own -h/--help. No positional arguments.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora::zarn_direct_load {

inline constexpr std::string_view kDefaultConfigPath = "./config/tools_config.toml";

struct Args {
  std::optional<std::string> config_file;

  // The configuration path the run uses: the option's text unchanged, or
  // kDefaultConfigPath without it.
  std::string config_path() const { return config_file.value_or(std::string(kDefaultConfigPath)); }
};

// What the command line asks for: a run with `args`, or the end of the
// process with `exit_status` and nothing else run.
struct CommandLine {
  std::optional<Args> args;
  int exit_status = 0;  // meaningful when `args` is empty
};

// Parses argv[0..argc). A command-line error (unknown option, missing value,
// positional argument, repeated option) writes the parser's message, a usage
// line and a hint to `err` and gives exit status 2; -h or --help writes the
// generated help to `out` and gives exit status 0.
CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace velmora::zarn_direct_load
