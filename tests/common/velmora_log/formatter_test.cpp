#include "common/velmora_log/formatter.h"

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/thread_registry.h"

namespace velmora_log {
namespace {

constexpr std::string_view kTimePattern = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

// Checks that `line` starts with a local timestamp, right after `before`,
// and returns what follows the timestamp.
std::string after_time(const std::string& line, std::string_view before = "") {
  EXPECT_EQ(line.substr(0, before.size()), before);
  const std::string rest = line.substr(before.size());
  EXPECT_TRUE(std::regex_search(rest, std::regex(std::string(kTimePattern)))) << line;
  return rest.size() >= 26 ? rest.substr(26) : std::string();
}

Event make_event(Level level, std::string_view message, std::optional<uint32_t> line = 7) {
  Event e;
  e.level = level;
  e.target = "t";
  e.file = "f.rs";
  e.line = line;
  e.message = message;
  return e;
}

std::string format(const VelmoraFormatter& f, const Event& e, std::span<const SpanData* const> scope = {},
                   const Filter* filter = nullptr) {
  std::string out;
  f.format_event(FmtContext{scope, filter}, out, e);
  return out;
}

class FormatterTest : public ::testing::Test {
 protected:
  // The alignment width is process-wide; every case here starts from a
  // process where no longer name than "main" has logged.
  void SetUp() override { MAX_LEN.store(0); }
};

TEST_F(FormatterTest, PlainLines) {
  const VelmoraFormatter f;
  const FieldView fields[] = {{"file", "\"a.csv\""}, {"row", "3"}};
  struct Case {
    const char* name;
    Event event;
    std::string expected;  // after the timestamp
  };
  Event with_fields = make_event(Level::kInfo, "m");
  with_fields.fields = fields;
  Event no_file = make_event(Level::kDebug, "m");
  no_file.file = "";
  const Case cases[] = {
      {"first line of the process", make_event(Level::kWarn, "m"), "  WARN main ThreadId(01) t: f.rs:7: m\n"},
      {"no line number", make_event(Level::kInfo, "m", std::nullopt), "  INFO main ThreadId(01) t: f.rs: m\n"},
      {"fields after the message", with_fields, "  INFO main ThreadId(01) t: f.rs:7: m file=\"a.csv\" row=3\n"},
      {"no file", no_file, " DEBUG main ThreadId(01) t: 7: m\n"},
      {"trace", make_event(Level::kTrace, "m"), " TRACE main ThreadId(01) t: f.rs:7: m\n"},
      {"error", make_event(Level::kError, "a\nb"), " ERROR main ThreadId(01) t: f.rs:7: a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after_time(format(f, c.event)), c.expected);
  }
}

TEST_F(FormatterTest, AnsiLine) {
  VelmoraFormatter f;
  f.ansi = true;
  const FieldView fields[] = {{"k", "1"}};
  Event e = make_event(Level::kError, "m");
  e.fields = fields;
  const std::string rest = after_time(format(f, e), "\x1b[2m");
  EXPECT_EQ(rest,
            "\x1b[0m "
            "\x1b[31mERROR \x1b[0m"
            "main ThreadId(01) "
            "\x1b[2mt\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mf.rs\x1b[0m\x1b[2m:\x1b[0m"
            "\x1b[2m7:\x1b[0m "
            "m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");

  const struct {
    Level level;
    std::string_view start;
  } colours[] = {{Level::kTrace, "\x1b[35mTRACE \x1b[0m"},
                 {Level::kDebug, "\x1b[34mDEBUG \x1b[0m"},
                 {Level::kInfo, "\x1b[32m INFO \x1b[0m"},
                 {Level::kWarn, "\x1b[33m WARN \x1b[0m"}};
  for (const auto& c : colours) {
    SCOPED_TRACE(level_name(c.level));
    const std::string r = after_time(format(f, make_event(c.level, "m")), "\x1b[2m");
    EXPECT_EQ(r.substr(0, 5 + c.start.size()), "\x1b[0m " + std::string(c.start));
  }

  // A file without a line: file and colon dimmed, then the blank.
  const std::string no_line = format(f, make_event(Level::kInfo, "m", std::nullopt));
  EXPECT_NE(no_line.find("\x1b[2mf.rs\x1b[0m\x1b[2m:\x1b[0m m\n"), std::string::npos) << no_line;
}

TEST_F(FormatterTest, SwitchesOff) {
  VelmoraFormatter f;
  f.show_time = f.show_level = f.show_thread_name = f.show_thread_id = false;
  f.show_target = f.show_file = f.show_line = false;
  EXPECT_EQ(format(f, make_event(Level::kInfo, "m")), "m\n");

  f.show_file = true;
  EXPECT_EQ(format(f, make_event(Level::kInfo, "m")), "f.rs: m\n");  // a line that is not shown does not follow
  f.show_file = false;
  f.show_line = true;
  EXPECT_EQ(format(f, make_event(Level::kInfo, "m")), "7: m\n");
}

TEST_F(FormatterTest, ThreadNameWidensToLongestName) {
  VelmoraFormatter f;
  f.show_time = false;
  std::string worker_line;
  std::thread([&] {
    velmora::thread_registry::set_current_name("zarn_direct_load IO-worker");  // 26 characters
    worker_line = format(f, make_event(Level::kInfo, "m"));
  }).join();
  EXPECT_EQ(worker_line.substr(0, 33), " INFO zarn_direct_load IO-worker ");
  EXPECT_EQ(MAX_LEN.load(), 26u);

  const std::string main_line = format(f, make_event(Level::kInfo, "m"));
  EXPECT_EQ(main_line.substr(0, 6 + 22 + 5), " INFO " + std::string(22, ' ') + "main ");

  // A shorter name never narrows the width again.
  std::thread([&] {
    velmora::thread_registry::set_current_name("short");
    EXPECT_EQ(format(f, make_event(Level::kInfo, "m")).substr(0, 6 + 27), " INFO " + std::string(21, ' ') + "short ");
  }).join();
  EXPECT_EQ(MAX_LEN.load(), 26u);
}

TEST_F(FormatterTest, ThreadWithoutNameAndLongNumbers) {
  // Threads get numbers in the order they first ask; find one of three digits.
  uint64_t number = 0;
  std::string with_id, without_id;
  for (int i = 0; i < 200 && number < 100; ++i) {
    std::thread([&] {
      number = velmora::thread_registry::current_number();
      if (number < 100) return;
      VelmoraFormatter f;
      f.show_time = false;
      with_id = format(f, make_event(Level::kInfo, "m"));
      f.show_thread_id = false;
      without_id = format(f, make_event(Level::kInfo, "m"));
    }).join();
  }
  ASSERT_GE(number, 100u);
  const std::string id = "ThreadId(" + std::to_string(number) + ") ";
  // No name: the number appears once, in its own place.
  EXPECT_EQ(with_id, " INFO " + id + "t: f.rs:7: m\n");
  // No name and no number switch: the number stands in for the name.
  EXPECT_EQ(without_id, " INFO " + id + "t: f.rs:7: m\n");
}

TEST_F(FormatterTest, SpanScope) {
  SpanData a{Level::kInfo, "t", "a", {{"x", "1"}}};
  SpanData b{Level::kInfo, "t", "b", {}};
  SpanData quiet{Level::kDebug, "t", "quiet", {{"y", "2"}}};
  const SpanData* scope[] = {&a, &b};
  VelmoraFormatter f;
  f.show_time = f.show_level = f.show_thread_name = f.show_thread_id = false;

  EXPECT_EQ(format(f, make_event(Level::kInfo, "m"), scope), "a{x=1}: t: f.rs:7: m\n");
  f.show_span_list = true;
  EXPECT_EQ(format(f, make_event(Level::kInfo, "m"), scope), "a{x=1}:b: t: f.rs:7: m\n");

  // A destination shows only the spans its filter enables; the outermost of
  // those is the one shown.
  const Filter info = Filter::parse("info");
  const SpanData* filtered[] = {&quiet, &b};
  f.show_span_list = false;
  EXPECT_EQ(format(f, make_event(Level::kInfo, "m"), filtered, &info), "b: t: f.rs:7: m\n");
  const SpanData* only_quiet[] = {&quiet};
  EXPECT_EQ(format(f, make_event(Level::kInfo, "m"), only_quiet, &info), "t: f.rs:7: m\n");

  // Span names and punctuation stay plain with colour on; field names do not.
  f.ansi = true;
  f.show_target = f.show_file = f.show_line = false;
  EXPECT_EQ(format(f, make_event(Level::kInfo, "m"), scope), "a{\x1b[3mx\x1b[0m\x1b[2m=\x1b[0m1}: m\n");
}

}  // namespace
}  // namespace velmora_log
