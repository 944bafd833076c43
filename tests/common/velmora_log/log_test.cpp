/*
 * Tests the velmora_log front end through one process-wide dispatcher with two capturing
 * destinations. It covers the event macros, field formatting, filtering per destination and span
 * prefixes. sinks() installs the dispatcher on first use, and LogTest::SetUp drains both sinks so
 * each case starts with empty captures. a() and b() return what each destination received since
 * the last drain. Expected lines come from prefix(), using a line number taken with __LINE__ on
 * the same source line as the macro.
 */
#include "common/velmora_log/log.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/velmora_log/formatter.h"

namespace velmora_log {
namespace {

// Collects each formatted line under a mutex, so lines emitted on other threads are captured too;
// flush has nothing buffered and reports success at once.
class CaptureSink final : public LineSink {
 public:
  void write_line(std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The line arrives by non-const reference and is moved from, so the caller's string is left in
    // a moved-from state.
    lines_.push_back(std::move(line));
  }
  bool flush(std::chrono::steady_clock::time_point) override { return true; }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping in an empty vector makes each take return only the lines written since the previous
    // take.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Sinks {
  std::shared_ptr<CaptureSink> info_and_store = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> tools_debug = std::make_shared<CaptureSink>();
};

// Two destinations, installed once for the process: "info,store=trace" and
// "tools=debug", both without timestamps so lines compare exactly.
Sinks& sinks() {
  // The Sinks are allocated once and never deleted, so the capture objects held by the dispatcher
  // stay valid for the rest of the process.
  static Sinks* s = [] {
    auto* s = new Sinks();
    auto d = std::make_unique<Dispatcher>();
    Destination a{Filter::parse("info,store=trace"), VelmoraFormatter{}, s->info_and_store};
    a.formatter.show_time = false;
    Destination b{Filter::parse("tools=debug"), VelmoraFormatter{}, s->tools_debug};
    b.formatter.show_time = false;
    d->add(std::move(a));
    d->add(std::move(b));
    // The install result is checked inside the lambda, so a failure is reported against whichever
    // test first calls sinks().
    EXPECT_TRUE(install_dispatcher(std::move(d)));
    return s;
  }();
  return *s;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sinks();
    MAX_LEN.store(0);
    (void)sinks().info_and_store->take();
    (void)sinks().tools_debug->take();
  }
  // a() drains the "info,store=trace" destination and b() the "tools=debug" one.
  std::vector<std::string> a() { return sinks().info_and_store->take(); }
  std::vector<std::string> b() { return sinks().tools_debug->take(); }
};

// The expected prefixes embed this path, so it has to match the file path the macros record for
// this source file.
constexpr std::string_view kFile = "tests/common/velmora_log/log_test.cpp";

std::string prefix(std::string_view level, std::string_view target, int line) {
  // For example, prefix(" INFO", "tools", 42) gives " INFO main ThreadId(01) tools:
  // tests/common/velmora_log/log_test.cpp:42: "; callers pass levels padded to five characters.
  return fmt::format("{} main ThreadId(01) {}: {}:{}: ", level, target, kFile, line);
}

// costly() counts its calls, so a count of zero proves that neither format arguments nor field
// values of a disabled event are evaluated.
TEST_F(LogTest, DisabledEventsEvaluateNothing) {
  int calls = 0;
  auto costly = [&] {
    ++calls;
    return std::string("x");
  };
  VLOG_TRACE("tools", "{}", costly());                    // above every destination's level
  // "other" falls under the plain "info" directive of a, and b only names tools, so debug is off
  // for this target in both.
  VLOG_DEBUG("other", "{}", costly()).field("f", costly());  // debug, but not for this target
  VLOG_TRACE("tools", "m").field("f", costly()).display("g", costly());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(a().empty());
  EXPECT_TRUE(b().empty());
  // Trace on tools is off in both (info in a, debug in b), while store=trace in a turns trace on
  // for store.
  EXPECT_FALSE(VLOG_ENABLED(Level::kTrace, "tools"));
  EXPECT_TRUE(VLOG_ENABLED(Level::kTrace, "store"));

  // The macros are expressions: they nest in if/else without braces.
  if (calls == 0)
    VLOG_TRACE("tools", "{}", costly());
  else
    ++calls;
  EXPECT_EQ(calls, 0);
}

// An info event on tools passes both filters, so both destinations capture the identical line;
// field() quotes the string, display() prints it raw and the error prints as its kind with the
// quoted message.
TEST_F(LogTest, EventReachesEveryDestinationThatEnablesIt) {
  const std::string path = "/tmp/a b.sst";
  // clang-format off
  const int line = __LINE__; VLOG_INFO("tools", "finish building sst, file = {}, time usage = {}", path, "1.5s")
      .field("file", path).field("row", 3).display("shown", path).field("err", velmora::ErrorCode::IoError("gone"));
  // clang-format on
  const std::string expected = prefix(" INFO", "tools", line) +
                               "finish building sst, file = /tmp/a b.sst, time usage = 1.5s"
                               " file=\"/tmp/a b.sst\" row=3 shown=/tmp/a b.sst err=IoError(\"gone\")\n";
  EXPECT_EQ(a(), std::vector<std::string>{expected});
  EXPECT_EQ(b(), std::vector<std::string>{expected});

  // Only a's store=trace directive enables trace for store, so b stays empty.
  const int trace_line = __LINE__; VLOG_TRACE("store", "Encoded properties: {}", "0a0b");
  EXPECT_EQ(a(), std::vector<std::string>{prefix("TRACE", "store", trace_line) + "Encoded properties: 0a0b\n"});
  EXPECT_TRUE(b().empty());

  // Debug on tools is enabled only by b's tools=debug directive.
  const int debug_line = __LINE__; VLOG_DEBUG("tools", "only {}", "b");
  EXPECT_TRUE(a().empty());
  EXPECT_EQ(b(), std::vector<std::string>{prefix("DEBUG", "tools", debug_line) + "only b\n"});
}

// An entered span prefixes a destination's lines as name{fields}: before the target, and only the
// outermost span shows: build_sst appears but the inner row span does not.
TEST_F(LogTest, SpansShowTheOutermostEnabledSpan) {
  int calls = 0;
  auto costly = [&] { return ++calls; };
  {
    // No destination enables trace for tools, so the span is not entered and its field argument is
    // never evaluated, as the call count of zero shows.
    auto disabled = VLOG_SPAN(Level::kTrace, "tools", "hidden", field("n", costly()));
    EXPECT_FALSE(disabled.entered());
    EXPECT_EQ(calls, 0);

    const std::string csv = "v.csv";
    auto outer = VLOG_SPAN(Level::kInfo, "tools", "build_sst", field("file", csv), display("kind", csv));
    auto inner = VLOG_SPAN(Level::kInfo, "tools", "row");
    EXPECT_TRUE(outer.entered());
    const int line = __LINE__; VLOG_INFO("tools", "m");
    const std::string expected =
        fmt::format(" INFO main ThreadId(01) build_sst{{file=\"v.csv\" kind=v.csv}}: tools: {}:{}: m\n", kFile, line);
    EXPECT_EQ(a(), std::vector<std::string>{expected});
    EXPECT_EQ(b(), std::vector<std::string>{expected});
  }
  {
    // A debug span exists only for the destination whose filter enables it.
    auto quiet = VLOG_SPAN(Level::kDebug, "tools", "quiet");
    // The span counts as entered because b enables debug on tools, even though a does not. So a's
    // line carries no span prefix while b's begins with quiet:.
    EXPECT_TRUE(quiet.entered());
    const int line = __LINE__; VLOG_INFO("tools", "m");
    EXPECT_EQ(a(), std::vector<std::string>{prefix(" INFO", "tools", line) + "m\n"});
    EXPECT_EQ(b(), std::vector<std::string>{fmt::format(" INFO main ThreadId(01) quiet: tools: {}:{}: m\n", kFile, line)});
  }
  // Out of scope again.
  const int line = __LINE__; VLOG_WARN("tools", "m");
  // Both spans have closed, so a's line is plain again; b's copy is left for the next SetUp to
  // drain.
  EXPECT_EQ(a(), std::vector<std::string>{prefix(" WARN", "tools", line) + "m\n"});
}

// The span entered on the main thread must not appear on a line emitted from another thread, so
// span state is kept per thread.
TEST_F(LogTest, SpansBelongToTheirThread) {
  auto outer = VLOG_SPAN(Level::kInfo, "tools", "main_only");
  std::thread([] { VLOG_INFO("tools", "from a worker"); }).join();
  const std::vector<std::string> lines = a();
  ASSERT_EQ(lines.size(), 1u);
  // find returning npos means the worker's line carries no main_only prefix.
  EXPECT_EQ(lines[0].find("main_only"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace velmora_log
