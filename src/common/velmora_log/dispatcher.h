#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/velmora_log/event.h"
#include "common/velmora_log/filter.h"
#include "common/velmora_log/formatter.h"
#include "common/velmora_log/level.h"

namespace velmora_log {

// Where one destination's formatted lines go. Called on the emitting thread;
// an implementation must not wait for slow work (a file sink hands the line
// to its queue). Thread-safe.
class LineSink {
 public:
  virtual ~LineSink() = default;

  // Takes one formatted line, line feed included. May move from `line`.
  virtual void write_line(std::string& line) = 0;

  // Waits until every line handed over before the call is written out, or
  // until `deadline`; true when everything was written.
  virtual bool flush(std::chrono::steady_clock::time_point deadline) = 0;
};

// Standard output, written by the emitting thread itself. Each line goes out
// in one stdio call and is flushed at once, so lines of different threads do
// not mix and keep their order with other standard-output text.
class ConsoleSink final : public LineSink {
 public:
  void write_line(std::string& line) override;
  bool flush(std::chrono::steady_clock::time_point deadline) override;
};

// One destination: what it lets through, how it writes a line, where the line
// goes.
struct Destination {
  Filter filter;
  VelmoraFormatter formatter;
  std::shared_ptr<LineSink> sink;
};

// The set of destinations of the process. Built once, then read-only: every
// member is safe to call from any thread.
class Dispatcher {
 public:
  void add(Destination destination);

  // The most verbose level any destination enables.
  LevelFilter max_level() const { return max_level_; }

  // True when at least one destination enables the level and target.
  bool enabled(Level level, std::string_view target) const;

  // Formats the event once for every destination that enables it, on the
  // calling thread, and hands each line to that destination's sink. `scope`
  // is the emitting thread's entered spans, outermost first.
  void dispatch(const Event& event, std::span<const SpanData* const> scope) const;

  // Flushes every destination's sink with one shared deadline; true when all
  // of them finished in time.
  bool flush(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::vector<Destination> destinations_;
  LevelFilter max_level_ = kLevelOff;
};

// Makes `dispatcher` the process-wide dispatcher for the rest of the process
// (it is never destroyed). Fails, leaving the installed one in place, when a
// dispatcher is installed already. Until one is installed every event and
// span is disabled and discarded.
bool install_dispatcher(std::unique_ptr<Dispatcher> dispatcher);

// The installed dispatcher, or null.
const Dispatcher* installed_dispatcher();

namespace detail {

// The most verbose level of the installed dispatcher; 0 until one is
// installed. Read with one relaxed load on every log statement.
inline std::atomic<LevelFilter> g_max_level{kLevelOff};

bool enabled_slow(Level level, std::string_view target);

// Sends an event through the installed dispatcher, with the calling
// thread's span scope.
void dispatch(const Event& event);

// The calling thread's entered spans, outermost first.
void push_span(const SpanData* span);
void pop_span(const SpanData* span);
std::span<const SpanData* const> current_scope();

}  // namespace detail

// True when some destination of the installed dispatcher would take an event
// of this level and target. A level above every destination's costs one
// relaxed atomic load.
inline bool enabled(Level level, std::string_view target) {
  return as_filter(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

}  // namespace velmora_log
