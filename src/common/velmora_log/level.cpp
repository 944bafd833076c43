/*
 * Maps levels to their upper-case names and parses the level part of a filter directive, either as
 * one digit or as a name compared without regard to ASCII letter case.
 */
#include "common/velmora_log/level.h"

#include <array>

namespace velmora_log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  // Reached only for a value outside the enum, which is named TRACE.
  return "TRACE";
}

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    // Only the input is folded to lower case; the table names are lower case already.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  // "3" gives info; "35" is not one digit and matches no name either.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<LevelFilter>(text[0] - '0');
  }
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames = {{
      {"off", kLevelOff},
      {"error", as_filter(Level::kError)},
      {"warn", as_filter(Level::kWarn)},
      {"info", as_filter(Level::kInfo)},
      {"debug", as_filter(Level::kDebug)},
      {"trace", as_filter(Level::kTrace)},
  }};
  for (const auto& [name, filter] : kNames) {
    if (equals_ignore_ascii_case(text, name)) return filter;
  }
  return std::nullopt;
}

}  // namespace velmora_log
