#include "common/velmora_log/filter.h"

#include <gtest/gtest.h>

namespace velmora_log {
namespace {

TEST(FilterTest, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::kInfo, "tools", true},
      {"info", Level::kDebug, "tools", false},
      {"info", Level::kError, "store", true},
      {"WARN", Level::kWarn, "tools", true},  // level names in any case
      {"Warn", Level::kInfo, "tools", false},
      {"3", Level::kInfo, "tools", true},  // a digit for a level
      {"3", Level::kDebug, "tools", false},
      {"tools=debug", Level::kDebug, "tools", true},
      {"tools=debug", Level::kDebug, "toolsx", true},  // the target is a prefix
      {"tools=debug", Level::kError, "store", false},  // no directive matches
      {"info,store=trace", Level::kTrace, "store", true},
      {"info,store=trace", Level::kTrace, "tools", false},
      {"info,store=trace", Level::kInfo, "tools", true},
      {"store=trace,info", Level::kTrace, "store", true},  // order does not matter
      {"tool=error,tools=trace", Level::kTrace, "tools", true},  // the longest prefix decides
      {"tool=error,tools=trace", Level::kWarn, "toolbox", false},
      {"tools=debug,tools=warn", Level::kInfo, "tools", false},  // a later directive replaces
      {"tools=off,info", Level::kError, "tools", false},
      {"tools=off,info", Level::kInfo, "store", true},
      {"off", Level::kError, "tools", false},
      {"", Level::kError, "tools", false},  // an empty filter enables nothing
      {" info , ,", Level::kInfo, "tools", true},  // blanks and empty directives
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target + " / " + std::string(level_name(c.level)));
    testing::internal::CaptureStderr();
    const Filter f = Filter::parse(c.directives);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
  }
  EXPECT_EQ(Filter::parse("info,store=trace").max_level(), kLevelAll);
  EXPECT_EQ(Filter::parse("tools=off").max_level(), kLevelOff);
}

TEST(FilterTest, BadDirectivesAreSkippedWithAWarning) {
  const struct {
    const char* directive;
  } bad[] = {
      {"tools=verbose"},     // unknown level
      {"tools"},             // a target without a level
      {"tools="},            // empty level
      {"=info"},             // empty target
      {"a.b=info"},          // not a target name
      {"tools[span]=debug"},  // span selectors are not supported
      {"tools=info=debug"},  // two levels
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.directive);
    testing::internal::CaptureStderr();
    const Filter f = Filter::parse(std::string("warn,") + b.directive + ",store=debug");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("ignoring log filter directive \"") + b.directive + "\": invalid filter directive\n");
    // The other directives still apply.
    EXPECT_TRUE(f.enabled(Level::kWarn, "tools"));
    EXPECT_FALSE(f.enabled(Level::kInfo, "tools"));
    EXPECT_TRUE(f.enabled(Level::kDebug, "store"));
  }
}

}  // namespace
}  // namespace velmora_log
