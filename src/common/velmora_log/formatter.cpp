/*
 * Builds one log line per event for a destination: time, level, thread, span scope, target, source
 * place, message and fields, each behind a VelmoraFormatter switch and optionally wrapped in
 * styling escapes. The local time comes from a per-thread cache of the current second, and thread
 * names are padded against the process-wide MAX_LEN.
 */
#include "common/velmora_log/formatter.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/util/thread_registry.h"

namespace velmora_log {

std::atomic<uint64_t> MAX_LEN{0};

namespace {

constexpr std::string_view kDimStart = "\x1b[2m";
constexpr std::string_view kItalicStart = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_dimmed(std::string& out, bool ansi, std::string_view text) {
  if (ansi) out += kDimStart;
  out += text;
  if (ansi) out += kReset;
}

// Level text and its colour (purple, blue, green, yellow, red).
struct LevelStyle {
  std::string_view text;
  std::string_view colour;
};

// Every text is six characters, the level right-aligned in five plus a blank, so later parts line
// up; a value outside the enum gets the trace style.
LevelStyle level_style(Level level) {
  switch (level) {
    case Level::kTrace:
      return {"TRACE ", "\x1b[35m"};
    case Level::kDebug:
      return {"DEBUG ", "\x1b[34m"};
    case Level::kInfo:
      return {" INFO ", "\x1b[32m"};
    case Level::kWarn:
      return {" WARN ", "\x1b[33m"};
    case Level::kError:
      return {"ERROR ", "\x1b[31m"};
  }
  return {"TRACE ", "\x1b[35m"};
}

void append_field(std::string& out, bool ansi, bool& first, std::string_view name,
                  std::string_view value) {
  // `first` persists across calls, so only fields after the first get a separating blank.
  if (!first) out.push_back(' ');
  first = false;
  if (ansi) out += kItalicStart;
  out += name;
  if (ansi) out += kReset;
  append_dimmed(out, ansi, "=");
  out += value;
}

void append_span_fields(std::string& out, bool ansi, const SpanData& span) {
  bool first = true;
  for (const auto& [name, value] : span.fields) append_field(out, ansi, first, name, value);
}

// A span is written as its name, its fields in braces when it has any, and a colon, e.g.
// build_sst{file="a"}:.
void append_span(std::string& out, bool ansi, const SpanData& span) {
  out += span.name;
  if (!span.fields.empty()) {
    std::string text;
    append_span_fields(text, ansi, span);
    if (!text.empty()) {
      out.push_back('{');
      out += text;
      out.push_back('}');
    }
  }
  out.push_back(':');
}

void append_thread_id(std::string& out) {
  // Numbers pad to two digits: 7 gives "ThreadId(07) ", 123 gives "ThreadId(123) ".
  fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", velmora::thread_registry::current_number());
}

// The broken-down local time changes once a second; localtime_r takes the
// C library's time-zone lock, so each thread keeps the text of its last
// second and calls it again only when the second changes.
struct SecondCache {
  bool valid = false;
  time_t second = 0;
  char text[32] = {};
  size_t size = 0;
};

}  // namespace

velmora::Status LocalTime::format_time(std::string& out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    return velmora::Err(velmora::ErrorCode::IoError("the system clock cannot be read"));
  }
  thread_local SecondCache cache;
  // The date text is rebuilt only on the thread's first call, after a failure, or once the second
  // has moved on.
  if (!cache.valid || cache.second != ts.tv_sec) {
    struct tm tm;
    if (localtime_r(&ts.tv_sec, &tm) == nullptr) {
      cache.valid = false;
      return velmora::Err(velmora::ErrorCode::IoError("the local time cannot be computed"));
    }
    auto end = fmt::format_to_n(cache.text, sizeof(cache.text), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    // format_to_n reports the full length even when it truncated, so the size is clamped to the
    // buffer.
    cache.size = std::min(end.size, sizeof(cache.text));
    cache.second = ts.tv_sec;
    cache.valid = true;
  }
  out.append(cache.text, cache.size);
  // Nanoseconds over 1000 give microseconds: tv_nsec 120503999 writes ".120503".
  fmt::format_to(std::back_inserter(out), ".{:06}", ts.tv_nsec / 1000);
  return velmora::ok_status();
}

void FmtThreadName::format_to(std::string& out) const {
  const uint64_t n = name.size();
  uint64_t m = MAX_LEN.load(std::memory_order_relaxed);
  while (n > m) {
    // On failure m receives the value found and the loop tests it again.
    if (MAX_LEN.compare_exchange_weak(m, n, std::memory_order_relaxed)) break;
  }
  // When this call raised MAX_LEN, m still holds the lower old value and no padding is added;
  // MAX_LEN 10 and name "io" give eight blanks.
  if (m > n) out.append(static_cast<size_t>(m - n), ' ');
  out += name;
}

void VelmoraFormatter::format_event(const FmtContext& ctx, std::string& out,
                                    const Event& event) const {
  if (show_time) {
    if (ansi) out += kDimStart;
    const size_t mark = out.size();
    if (!LocalTime::format_time(out).ok()) {
      // Drops whatever the failed call appended since mark; the placeholder stays inside the dim
      // styling.
      out.resize(mark);
      out += "<unknown time>";
    }
    if (ansi) out += kReset;
    out.push_back(' ');
  }

  if (show_level) {
    const LevelStyle style = level_style(event.level);
    if (ansi) out += style.colour;
    out += style.text;
    if (ansi) out += kReset;
  }

  if (show_thread_name) {
    const std::string& name = velmora::thread_registry::current_name();
    if (!name.empty()) {
      FmtThreadName{name}.format_to(out);
      out.push_back(' ');
    } else if (!show_thread_id) {
      append_thread_id(out);
    }
  }
  if (show_thread_id) append_thread_id(out);

  bool seen_span = false;
  for (const SpanData* span : ctx.scope) {
    // Spans this destination rejects are skipped, so without show_span_list the first span it
    // enables is written.
    if (ctx.filter != nullptr && !ctx.filter->enabled(span->level, span->target)) continue;
    append_span(out, ansi, *span);
    seen_span = true;
    if (!show_span_list) break;
  }
  if (seen_span) out.push_back(' ');

  if (show_target) {
    append_dimmed(out, ansi, event.target);
    append_dimmed(out, ansi, ":");
    out.push_back(' ');
  }

  const bool line_follows = show_line && event.line.has_value();
  if (show_file && !event.file.empty()) {
    append_dimmed(out, ansi, event.file);
    append_dimmed(out, ansi, ":");
    // When a line number follows, file and line join without a blank, as "src/a.cpp:42: ".
    if (!line_follows) out.push_back(' ');
  }
  if (line_follows) {
    if (ansi) out += kDimStart;
    fmt::format_to(std::back_inserter(out), "{}:", *event.line);
    if (ansi) out += kReset;
    out.push_back(' ');
  }

  out += event.message;
  bool first = false;  // the message comes first, so every further field takes a blank
  for (const FieldView& f : event.fields) append_field(out, ansi, first, f.name, f.value);
  out.push_back('\n');
}

}  // namespace velmora_log
