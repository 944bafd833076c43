#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora {

// Unit of the report a DurationTimer prints when it is destroyed.
enum class TimerUnit : uint8_t { kOff, kMicroseconds, kMilliseconds };

// A stopwatch on the monotonic clock that starts when it is created.
//
// The owner reads elapsed() whenever it wants. On destruction a timer whose
// unit is not kOff prints one report line on standard output:
// "<module>:<name> spends: <count> us" (or " ms") and a line feed, the count
// being the whole elapsed microseconds (or milliseconds). A default timer has
// module and name "default" and its unit off, so it prints nothing.
//
// Move-only: a moved-from timer prints nothing. Belongs to one thread at a
// time.
class DurationTimer {
 public:
  DurationTimer();
  DurationTimer(std::string module, std::string name, TimerUnit unit);
  ~DurationTimer();

  DurationTimer(DurationTimer&& other) noexcept;
  DurationTimer& operator=(DurationTimer&& other) noexcept;
  DurationTimer(const DurationTimer&) = delete;
  DurationTimer& operator=(const DurationTimer&) = delete;

  std::chrono::steady_clock::time_point start() const { return start_; }

  // Time since the start; zero if the clock reads earlier than the start.
  std::chrono::nanoseconds elapsed() const;

  // The report line for an elapsed time, line feed included; empty when the
  // unit is off.
  std::string report_line(std::chrono::nanoseconds elapsed) const;

 private:
  std::chrono::steady_clock::time_point start_;
  std::string module_;
  std::string name_;
  TimerUnit unit_;
};

}  // namespace velmora
