#pragma once

// Structured logging: events with a level, a target, a source place and
// fields, inside optional spans.
//
// Events
//   VLOG_INFO("tools", "finish building sst, file = {}, time usage = {}", path, dur);
//   VLOG_ERROR("tools", "csv parse error: {}", err).field("file", path).field("row", row);
//   VLOG_EVENT(velmora_log::Level::kWarn, "tools", "{} retries left", n);
// One macro per level (VLOG_TRACE, VLOG_DEBUG, VLOG_INFO, VLOG_WARN,
// VLOG_ERROR) takes a target, an fmt format string (checked at compile time)
// and its arguments. The formatted text is the event's message field, always
// the first field. `.field(name, value)` adds a field in its debug form (texts
// and paths quoted, an ErrorCode as its debug string, numbers in decimal);
// `.display(name, value)` adds one in its display form (fmt's "{}"). Fields
// are written in the order they are added. fmt has no debug form of a text,
// so a quoted path inside the message is passed as velmora::text::quoted(p).
// The line names the source file relative to the project root.
//
// Cost: when no destination enables the event, the statement evaluates none
// of its arguments, formats nothing and allocates nothing; when the level is
// above every destination's (a TRACE in a per-row loop with an "info" filter)
// that check is one relaxed atomic load. When enabled, the message is
// formatted once into a buffer on the stack, and each destination that takes
// the event formats its line on the emitting thread. So
//   VLOG_TRACE("store", "Encoded properties: {}", hex_format(record));
// builds the hex text only when some destination takes store TRACE events.
// The macros are expressions of type void, safe in an unbraced if/else.
//
//   if (VLOG_ENABLED(velmora_log::Level::kTrace, "store")) { ...build a hex text... }
// tests the same condition for work that only a log statement needs.
//
// Spans
//   auto span = VLOG_SPAN(velmora_log::Level::kInfo, "tools", "build_sst",
//                         velmora_log::field("file", path));
// enters a span on the calling thread until `span` goes out of scope; events
// of the thread in the meantime show it (and their destinations show only the
// spans their own filter enables). Fields are given as
// velmora_log::field(name, value) / velmora_log::display(name, value) and are
// rendered once, when the span is created; like an event's, they are not
// evaluated when no destination enables the span. A guard must end on the
// thread that made it; guards cannot be copied or moved.
//
// Every event and span before the dispatcher is installed (logger::init) is
// discarded.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/velmora_log/dispatcher.h"
#include "common/velmora_log/event.h"
#include "common/velmora_log/level.h"

namespace velmora_log {

// Collects one enabled event and dispatches it when the statement ends.
// Made by the VLOG_* macros only after the enabled check.
class EventBuilder {
 public:
  template <class... Args>
  EventBuilder(Level level, std::string_view target, std::string_view file, uint32_t line,
               fmt::format_string<Args...> format, Args&&... args)
      : level_(level), target_(target), file_(file), line_(line) {
    fmt::format_to(fmt::appender(buf_), format, std::forward<Args>(args)...);
    message_size_ = buf_.size();
  }

  EventBuilder(const EventBuilder&) = delete;
  EventBuilder& operator=(const EventBuilder&) = delete;

  ~EventBuilder() { emit(); }

  template <class T>
  EventBuilder& field(std::string_view name, const T& value) {
    const size_t begin = buf_.size();
    append_debug_form(buf_, value);
    fields_.push_back({name, begin, buf_.size()});
    return *this;
  }

  template <class T>
  EventBuilder& display(std::string_view name, const T& value) {
    const size_t begin = buf_.size();
    append_display_form(buf_, value);
    fields_.push_back({name, begin, buf_.size()});
    return *this;
  }

 private:
  struct FieldRef {
    std::string_view name;
    size_t begin;
    size_t end;
  };

  void emit() noexcept;

  Level level_;
  std::string_view target_;
  std::string_view file_;
  uint32_t line_;
  size_t message_size_ = 0;
  fmt::memory_buffer buf_;  // the message, then every field value
  std::vector<FieldRef> fields_;
};

// The entered span of a VLOG_SPAN statement; empty when the span is disabled.
class SpanGuard {
 public:
  SpanGuard() = default;

  template <class... Named>
  SpanGuard(Level level, std::string_view target, std::string_view name, const Named&... fields)
      : data_(std::make_unique<SpanData>()) {
    data_->level = level;
    data_->target = target;
    data_->name = name;
    fmt::memory_buffer buf;
    (add_field(buf, fields), ...);
    detail::push_span(data_.get());
  }

  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

  ~SpanGuard() {
    if (data_) detail::pop_span(data_.get());
  }

  // False for a span that no destination enabled.
  bool entered() const { return data_ != nullptr; }

 private:
  template <class N>
  void add_field(fmt::memory_buffer& buf, const N& named) {
    buf.clear();
    named.render(buf);
    data_->fields.emplace_back(std::string(named.name), std::string(buf.data(), buf.size()));
  }

  std::unique_ptr<SpanData> data_;
};

namespace detail {

// Turns the builder expression into void, so the macros can be conditional
// expressions (no dangling else, usable as a statement anywhere).
struct Voidify {
  void operator&(const EventBuilder&) const {}
};

}  // namespace detail
}  // namespace velmora_log

#define VLOG_ENABLED(level, target) (::velmora_log::enabled((level), (target)))

#define VLOG_EVENT(level, target, ...)                                         \
  !::velmora_log::enabled((level), (target))                                   \
      ? (void)0                                                                \
      : ::velmora_log::detail::Voidify() &                                     \
            ::velmora_log::EventBuilder((level), (target), __FILE__,           \
                                        static_cast<uint32_t>(__LINE__), __VA_ARGS__)

#define VLOG_TRACE(target, ...) VLOG_EVENT(::velmora_log::Level::kTrace, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_EVENT(::velmora_log::Level::kDebug, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_EVENT(::velmora_log::Level::kInfo, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_EVENT(::velmora_log::Level::kWarn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG_EVENT(::velmora_log::Level::kError, target, __VA_ARGS__)

#define VLOG_SPAN(level, target, ...)                          \
  (::velmora_log::enabled((level), (target))                   \
       ? ::velmora_log::SpanGuard((level), (target), __VA_ARGS__) \
       : ::velmora_log::SpanGuard())
