#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error/result.h"
#include "common/velmora_log/event.h"
#include "common/velmora_log/filter.h"

namespace velmora_log {

// Length in bytes of the longest thread name any destination has written so
// far. Shared by every formatter of the process; it only grows.
extern std::atomic<uint64_t> MAX_LEN;

// The spans around an event, as one destination sees them.
struct FmtContext {
  std::span<const SpanData* const> scope;  // entered spans, outermost first
  const Filter* filter = nullptr;          // when set, spans it does not enable are left out
};

// Writes the current local time (the host's time zone) as
// "2024-03-05 14:07:09.120503": date, blank, time and six digits of the
// second's fraction. Fails only when the time cannot be broken down.
struct LocalTime {
  static velmora::Status format_time(std::string& out);
};

// A thread name written right-aligned to the longest name seen so far:
// raises MAX_LEN to the name's length when that is larger and pads the name
// on the left with blanks to MAX_LEN as read before its own raise, so a
// longer name is written whole. One atomic read and at most a few
// compare-and-swap attempts per line; never locks.
struct FmtThreadName {
  std::string_view name;
  void format_to(std::string& out) const;
};

// The line layout of every log destination. Each destination owns one value;
// the switches are read-only after set-up and format_event may run on any
// number of threads at once.
//
// A line: timestamp, level in five characters, thread name, thread number
// ("ThreadId(01)"), the span scope (the outermost span, or every span with
// show_span_list), target, source file and line, the message and the other
// fields, a line feed; each part only when its switch is on. With `ansi` on,
// the timestamp, target, file and line are dimmed, the level coloured and
// field names set in italics (ECMA-48 select-graphic-rendition sequences).
struct VelmoraFormatter {
  bool ansi = false;
  bool show_span_list = false;
  bool show_time = true;
  bool show_target = true;
  bool show_level = true;
  bool show_thread_id = true;
  bool show_thread_name = true;
  bool show_file = true;
  bool show_line = true;

  // Appends one line for `event` to `out`, reading the emitting thread's name
  // and number from the thread registry. Appending to a string cannot fail.
  void format_event(const FmtContext& ctx, std::string& out, const Event& event) const;
};

}  // namespace velmora_log
