// The command line of zarn_direct_load.

#include "tools/zarn_direct_load/args.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::zarn_direct_load {
namespace {

using ::testing::HasSubstr;

// Holds the command-line result together with everything parse_command_line wrote to each stream,
// so a test can check which stream received text.
struct ParsedLine {
  CommandLine line;
  std::string out;
  std::string err;
};

// Callers pass only the arguments; the program name is inserted as argv[0] here, and the argument
// count is taken after that insertion.
ParsedLine parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "zarn_direct_load");
  std::ostringstream out, err;
  ParsedLine parsed{parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
  // The stream texts are read only after parse_command_line has returned and finished writing.
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// The configuration path is accepted in the short form, the long form and the `=` form, and
// defaults to "./config/tools_config.toml" when none is given; a successful parse prints nothing.
TEST(CommandLineTest, ConfigPathFromEitherFormOrTheDefault) {
  struct Case {
    std::vector<const char*> argv;
    std::string want;
  };
  const Case cases[] = {
      {{}, "./config/tools_config.toml"},
      {{"-c", "conf/a.toml"}, "conf/a.toml"},
      {{"--config-file", "conf/a.toml"}, "conf/a.toml"},
      {{"--config-file=conf/a.toml"}, "conf/a.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ParsedLine p = parse(c.argv);
    ASSERT_TRUE(p.line.args.has_value()) << p.err;
    EXPECT_EQ(p.line.args->config_path(), c.want);
    // Joining the two streams means an empty result shows that neither stream received any text.
    EXPECT_EQ(p.out + p.err, "");
  }
}

// Each malformed line yields no arguments and exit status 2, with the usage line on the error
// stream and nothing on standard output.
TEST(CommandLineTest, UsageErrorsEndWithStatusTwoAndAUsageLine) {
  const std::vector<const char*> cases[] = {
      {"--bogus"},                  // unknown option
      {"-c"},                       // missing value
      {"extra.toml"},               // positional argument
      {"-c", "a.toml", "-c", "b"},  // repeated option
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.front());
    ParsedLine p = parse(argv);
    EXPECT_FALSE(p.line.args.has_value());
    EXPECT_EQ(p.line.exit_status, 2);
    EXPECT_THAT(p.err, HasSubstr("Usage: zarn_direct_load [OPTIONS]\n"));
    EXPECT_EQ(p.out, "");
  }
}

// Help is not an error: it prints to standard output with status 0 and yields no arguments, so the
// caller stops without running.
TEST(CommandLineTest, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    ParsedLine p = parse({flag});
    EXPECT_FALSE(p.line.args.has_value());
    EXPECT_EQ(p.line.exit_status, 0);
    EXPECT_THAT(p.out, HasSubstr("Usage: zarn_direct_load [OPTIONS]"));
    EXPECT_THAT(p.out, HasSubstr("-c,--config-file CONFIG_FILE"));
    EXPECT_THAT(p.out, HasSubstr("config file path"));
    EXPECT_EQ(p.err, "");
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
