/*
 * Checks DurationTimer. It measures from construction on the steady clock, and a timer given a
 * module, a name and a unit prints one report line to standard output when it is destroyed.
 * report_line formats a given duration in whole units, rounded down. A default-made timer has an
 * empty report and prints nothing. Moving hands the pending report to the new owner, so each
 * timing prints only once.
 */
#include "common/util/duration_timer.h"

#include <chrono>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTimerTest, DefaultTimerPrintsNothing) {
  testing::internal::CaptureStdout();
  {
    DurationTimer timer;
    // A default timer's report line is empty even for a nonzero duration.
    EXPECT_EQ(timer.report_line(nanoseconds(1'500'000'000)), "");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DurationTimerTest, ElapsedGrowsFromStart) {
  DurationTimer timer;
  const auto first = timer.elapsed();
  EXPECT_GE(first.count(), 0);
  EXPECT_GE(timer.elapsed(), first);
  EXPECT_LE(timer.start(), std::chrono::steady_clock::now());
}

TEST(DurationTimerTest, ReportLines) {
  testing::internal::CaptureStdout();
  {
    const DurationTimer ms("query", "batch", TimerUnit::kMilliseconds);
    const DurationTimer us("query", "batch", TimerUnit::kMicroseconds);
    // 1.5e9 ns is 1500 ms or 1500000 us.
    EXPECT_EQ(ms.report_line(nanoseconds(1'500'000'000)), "query:batch spends: 1500 ms\n");
    EXPECT_EQ(us.report_line(nanoseconds(1'500'000'000)), "query:batch spends: 1500000 us\n");
    // Whole units, rounded down.
    EXPECT_EQ(ms.report_line(nanoseconds(1'999'999)), "query:batch spends: 1 ms\n");
    EXPECT_EQ(us.report_line(nanoseconds(999)), "query:batch spends: 0 us\n");
  }
  // Both report once when they end, the later-made one first.
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::MatchesRegex("query:batch spends: [0-9]+ us\nquery:batch spends: [0-9]+ ms\n"));
}

TEST(DurationTimerTest, DropPrintsOnceAndMovedFromPrintsNothing) {
  testing::internal::CaptureStdout();
  {
    DurationTimer timer("query", "batch", TimerUnit::kMilliseconds);
    DurationTimer moved(std::move(timer));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // The moved-from timer prints nothing, so exactly one line appears.
  EXPECT_THAT(out, testing::MatchesRegex("query:batch spends: [0-9]+ ms\n"));
}

TEST(DurationTimerTest, MoveAssignmentEndsTheReplacedTimer) {
  testing::internal::CaptureStdout();
  {
    DurationTimer target("old", "t", TimerUnit::kMicroseconds);
    target = DurationTimer("new", "t", TimerUnit::kMilliseconds);
    // Move assignment ends the old timing immediately, so its line is already printed inside the
    // scope. Capture then restarts to catch the new timer's line when the scope ends.
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::MatchesRegex("old:t spends: [0-9]+ us\n"));
    testing::internal::CaptureStdout();
  }
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::MatchesRegex("new:t spends: [0-9]+ ms\n"));
}

}  // namespace
}  // namespace velmora
