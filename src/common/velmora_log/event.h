#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error/error_codes.h"
#include "common/velmora_log/level.h"

namespace velmora_log {

// One named field of an event or span, its value already rendered as text.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// One event as the formatter sees it. Every view points into storage owned
// by the emitting statement and is valid only during dispatch.
struct Event {
  Level level = Level::kInfo;
  std::string_view target;
  std::string_view file;              // empty: the event carries no file name
  std::optional<uint32_t> line;       // the event's source line, when it has one
  std::string_view message;           // the field named message, written as its text alone
  std::span<const FieldView> fields;  // further fields, in declared order, after the message
};

// A span that has been entered: its level and target (for per-destination
// filtering), its name and its fields, rendered when the span was created.
struct SpanData {
  Level level = Level::kInfo;
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;  // name, rendered value
};

// Debug form of a field value, as `field(name, value)` records it: texts and
// paths in quoted form, booleans as true/false, an ErrorCode as its debug
// string, anything else as fmt's "{}" of it (numbers in decimal).
template <class T>
void append_debug_form(fmt::memory_buffer& out, const T& value);

// Display form, as `display(name, value)` records it: fmt's "{}" of the value,
// texts unquoted.
template <class T>
void append_display_form(fmt::memory_buffer& out, const T& value) {
  fmt::format_to(fmt::appender(out), "{}", value);
}

void append_quoted_form(fmt::memory_buffer& out, std::string_view text);

template <class T>
void append_debug_form(fmt::memory_buffer& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    const std::string_view text = value ? "true" : "false";
    out.append(text.data(), text.data() + text.size());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_quoted_form(out, std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    append_quoted_form(out, value.native());
  } else if constexpr (std::is_same_v<T, velmora::ErrorCode>) {
    const std::string text = value.debug_string();
    out.append(text.data(), text.data() + text.size());
  } else {
    fmt::format_to(fmt::appender(out), "{}", value);
  }
}

// A named value handed to a span; `field` records the debug form and
// `display` the display form. Holds a reference: use it within the statement
// that makes it.
template <class T, bool kDisplay>
struct NamedValue {
  std::string_view name;
  const T& value;

  void render(fmt::memory_buffer& out) const {
    if constexpr (kDisplay) {
      append_display_form(out, value);
    } else {
      append_debug_form(out, value);
    }
  }
};

template <class T>
NamedValue<T, false> field(std::string_view name, const T& value) {
  return {name, value};
}

template <class T>
NamedValue<T, true> display(std::string_view name, const T& value) {
  return {name, value};
}

}  // namespace velmora_log
