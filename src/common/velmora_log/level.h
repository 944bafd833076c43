#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora_log {

// Severity of an event or span. A larger value is more verbose, so a filter
// with a maximum level m enables every level whose value is at most m; the
// value 0 (kOff) enables nothing.
enum class Level : uint8_t {
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
};

// A filter's maximum level: 0 (off) or the value of a Level.
using LevelFilter = uint8_t;
inline constexpr LevelFilter kLevelOff = 0;
inline constexpr LevelFilter kLevelAll = static_cast<LevelFilter>(Level::kTrace);

constexpr LevelFilter as_filter(Level level) { return static_cast<LevelFilter>(level); }

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Parses a level filter as filter directives write it: a level name in any
// letter case ("trace" ... "error"), "off", or one digit 0 (off) to 5
// (trace). Nothing when the text is none of these.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace velmora_log
