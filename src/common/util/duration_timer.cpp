/*
 * A stopwatch on steady_clock that can print one report line to standard output when destroyed.
 * Moving it hands the unit to the destination and switches the source to kOff, so each report is
 * printed by at most one object.
 */
#include "common/util/duration_timer.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace velmora {

DurationTimer::DurationTimer() : DurationTimer("default", "default", TimerUnit::kOff) {}

DurationTimer::DurationTimer(std::string module, std::string name, TimerUnit unit)
    : start_(std::chrono::steady_clock::now()),
      module_(std::move(module)),
      name_(std::move(name)),
      unit_(unit) {}

DurationTimer::~DurationTimer() {
  if (unit_ == TimerUnit::kOff) return;
  const std::string line = report_line(elapsed());
  // The report is informational; a failed write to standard output is
  // deliberately ignored rather than failing a destructor.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
}

DurationTimer::DurationTimer(DurationTimer&& other) noexcept
    : start_(other.start_),
      module_(std::move(other.module_)),
      name_(std::move(other.name_)),
      unit_(std::exchange(other.unit_, TimerUnit::kOff)) {}

DurationTimer& DurationTimer::operator=(DurationTimer&& other) noexcept {
  if (this != &other) {
    // The timer being replaced ends here, as if it were destroyed.
    DurationTimer ending(std::move(*this));
    start_ = other.start_;
    module_ = std::move(other.module_);
    name_ = std::move(other.name_);
    unit_ = std::exchange(other.unit_, TimerUnit::kOff);
  }
  return *this;
}

std::chrono::nanoseconds DurationTimer::elapsed() const {
  const auto d = std::chrono::steady_clock::now() - start_;
  if (d.count() < 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

std::string DurationTimer::report_line(std::chrono::nanoseconds elapsed) const {
  const uint64_t ns = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
  switch (unit_) {
    case TimerUnit::kMicroseconds:
      // Integer division truncates: 1,999,999 ns reports as 1999 us, or as 1 ms.
      return fmt::format("{}:{} spends: {} us\n", module_, name_, ns / 1'000);
    case TimerUnit::kMilliseconds:
      return fmt::format("{}:{} spends: {} ms\n", module_, name_, ns / 1'000'000);
    case TimerUnit::kOff:
      break;
  }
  return {};
}

}  // namespace velmora
