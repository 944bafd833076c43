/*
 * Tests RollingFile, which writes lines into a file named as the prefix plus a UTC period stamp
 * and switches files when the clock enters a new hour or day. utc() builds exact instants with
 * timegm, so the expected names do not depend on the local time zone. The clock is a lambda
 * reading a shared time_point that the test moves forward between writes.
 */
#include "common/velmora_log/rolling_file.h"

#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora_log {
namespace {

using velmora::test_support::read_file;
using velmora::test_support::TempDir;

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the broken-down time as UTC, unlike mktime, which uses the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(RollingFileTest, FileNames) {
  struct Case {
    const char* prefix;
    Rotation rotation;
    std::chrono::system_clock::time_point time;
    const char* expected;
  };
  // 13:59:59.999 still names hour 13, so the stamp truncates rather than rounds; midnight gives
  // hour 00 and a daily stamp carries no hour.
  const Case cases[] = {
      {"tool.log", Rotation::kHourly, utc(2024, 3, 5, 14, 7, 9), "tool.log.2024-03-05-14"},
      {"tool.log", Rotation::kHourly, utc(2024, 3, 5, 15, 0, 0), "tool.log.2024-03-05-15"},
      {"tool.log", Rotation::kHourly, utc(2024, 3, 5, 13, 59, 59) + std::chrono::milliseconds(999),
       "tool.log.2024-03-05-13"},
      {"tool.log", Rotation::kHourly, utc(2024, 3, 5, 0, 0, 0), "tool.log.2024-03-05-00"},
      {"audit.log", Rotation::kDaily, utc(2024, 3, 5, 23, 59, 59), "audit.log.2024-03-05"},
      {"slow.log", Rotation::kDaily, utc(2024, 12, 31, 0, 0, 0), "slow.log.2024-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(RollingFile::file_name(c.prefix, c.rotation, c.time), c.expected);
  }
}

TEST(RollingFileTest, HourlyFilesFollowTheClock) {
  TempDir tmp;
  const std::string dir = tmp.path().string() + "/log/main";  // created with its parents
  auto now = std::make_shared<std::chrono::system_clock::time_point>(utc(2024, 3, 5, 14, 7, 0));
  // The lambda holds its own copy of the shared_ptr, so the writer's clock sees every later
  // assignment to *now.
  auto clock = [now] { return *now; };

  auto file = RollingFile::create(dir, "tool.log", Rotation::kHourly, clock);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const std::string first = dir + "/tool.log.2024-03-05-14";
  // create opens the current period's file right away, before anything is written.
  EXPECT_TRUE(std::filesystem::exists(first));  // the first file exists before any line
  EXPECT_EQ((*file)->current_path(), first);

  (*file)->write("one\n");
  (*file)->flush();
  *now = utc(2024, 3, 5, 15, 0, 0);
  (*file)->write("two\n");
  (*file)->flush();
  // Destroying the writer closes its file before the contents are read back.
  file->reset();

  const std::string second = dir + "/tool.log.2024-03-05-15";
  EXPECT_EQ(read_file(first), "one\n");  // the old file stays
  EXPECT_EQ(read_file(second), "two\n");

  // A writer started later in the same hour continues the file.
  *now = utc(2024, 3, 5, 15, 30, 0);
  // A writer created in the same hour appends to the existing file rather than truncating it.
  auto again = RollingFile::create(dir, "tool.log", Rotation::kHourly, clock);
  ASSERT_TRUE(again.ok());
  (*again)->write("three\n");
  (*again)->flush();
  EXPECT_EQ(read_file(second), "two\nthree\n");

  // The directory removed while the writer runs is made again, with its
  // parents, for the next period's file.
  std::filesystem::remove_all(tmp.path() / "log");
  *now = utc(2024, 3, 5, 16, 0, 0);
  (*again)->write("four\n");
  // No flush precedes destruction here, so the test relies on destruction writing out "four\n".
  again->reset();
  EXPECT_EQ(read_file(dir + "/tool.log.2024-03-05-16"), "four\n");
}

TEST(RollingFileTest, DirectoryThatCannotBeCreated) {
  TempDir tmp;
  const std::string blocker = tmp.path().string() + "/plain_file";
  { std::ofstream(blocker) << "x"; }
  // No clock is passed, so creation fails on the directory alone, whatever the time.
  auto file = RollingFile::create(blocker + "/log", "tool.log", Rotation::kHourly);
  ASSERT_FALSE(file.ok());
  // The failure has the IoError kind, and the message quotes the full directory path that could
  // not be made.
  EXPECT_EQ(file.error().kind(), velmora::ErrorCode::Kind::IoError);
  EXPECT_NE(file.error().message().find("cannot create log directory \"" + blocker + "/log\""), std::string::npos)
      << file.error().message();
}

}  // namespace
}  // namespace velmora_log
