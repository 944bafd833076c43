/*
 * Parses comma-separated filter directives into a per-destination Filter and tests a level and
 * target against it. parse checks each piece and hands valid ones to add, which keeps them sorted
 * from the longest target down to the bare level; enabled then takes the first directive whose
 * target prefixes the event's target.
 */
#include "common/velmora_log/filter.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/util/text.h"

namespace velmora_log {
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Targets are module-like names: letters, digits, '_', ':' and '-'; bytes of
// non-ASCII characters are let through as word characters.
bool is_target_name(std::string_view s) {
  // An empty target is rejected, so "=info" is warned about rather than read as a bare level.
  if (s.empty()) return false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    const bool ok = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                    b == '_' || b == ':' || b == '-' || b >= 0x80;
    if (!ok) return false;
  }
  return true;
}

void warn_skipped(std::string_view directive) {
  std::string line = "ignoring log filter directive ";
  velmora::text::append_quoted(line, directive);
  line += ": invalid filter directive\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    const size_t comma = directives.find(',');
    // With no comma left, substr(0, npos) takes the whole remainder; e.g. "info, store=trace,,x="
    // gives a bare info, store at trace, a skipped empty piece and a warning for x= because its
    // level is empty.
    const std::string_view raw = trim_blanks(directives.substr(0, comma));
    if (!raw.empty()) {
      const size_t eq = raw.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level_filter(raw)) {
          filter.add({std::string(), *level});
        } else {
          warn_skipped(raw);
        }
      } else {
        const std::string_view target = raw.substr(0, eq);
        const auto level = parse_level_filter(raw.substr(eq + 1));
        if (is_target_name(target) && level) {
          filter.add({std::string(target), *level});
        } else {
          warn_skipped(raw);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

void Filter::add(Directive d) {
  // Keep the list ordered from the longest target to the bare level, so the
  // first prefix match is the most specific directive.
  auto it = directives_.begin();
  for (; it != directives_.end(); ++it) {
    if (it->target == d.target) {
      it->level = d.level;
      break;
    }
    // The new directive goes before the first strictly shorter target, so targets of equal length
    // keep the order they were added in.
    if (it->target.size() < d.target.size()) {
      it = directives_.insert(it, std::move(d));
      break;
    }
  }
  if (it == directives_.end()) directives_.push_back(std::move(d));
  // Recomputed over every directive because replacing a level can also lower the maximum.
  max_level_ = kLevelOff;
  for (const Directive& x : directives_) max_level_ = std::max(max_level_, x.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (as_filter(level) > max_level_) return false;
  for (const Directive& d : directives_) {
    // The comparison is byte-wise, so "store" also decides for "storekeeper", and the empty target
    // of a bare level matches every target.
    if (target.substr(0, d.target.size()) == d.target) return as_filter(level) <= d.level;
  }
  return false;
}

}  // namespace velmora_log
