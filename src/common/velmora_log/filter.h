#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/velmora_log/level.h"

namespace velmora_log {

// A destination's filter: a list of directives, each either a bare level
// ("info") that applies to every target, or a target prefix and a level
// ("store=trace"). For an event or span, the most specific directive whose
// target is a prefix of the event's target decides (a longer target is more
// specific; a bare level is the least specific); the event is enabled when
// its level is at most the directive's level. With no matching directive the
// event is disabled, so an empty filter enables nothing.
//
// Immutable after parsing; safe to use from any number of threads.
class Filter {
 public:
  Filter() = default;

  // Parses directives separated by commas; blanks around a directive and
  // empty directives are ignored. A directive that does not parse is skipped
  // with a warning line on standard error, and the others still apply. A
  // later directive for the same target replaces an earlier one.
  static Filter parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any directive enables (kLevelOff for none).
  LevelFilter max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
  };

  void add(Directive d);

  std::vector<Directive> directives_;  // most specific first
  LevelFilter max_level_ = kLevelOff;
};

}  // namespace velmora_log
