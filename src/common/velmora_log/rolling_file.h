#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/result.h"

namespace velmora_log {

// The byte end of a file destination, served by one writer thread: lines are
// written in the order given. Not thread-safe; only the writer thread calls it.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write(std::string_view line) = 0;
  // Hands every line written so far to the operating system.
  virtual void flush() = 0;
};

enum class Rotation { kHourly, kDaily };

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A log file that starts a new file for every period (hour or day, in UTC).
// The file of a period is named by the prefix, ".", and the period's UTC date,
// year-month-day ("audit.log.2024-03-05") or, for hourly files,
// year-month-day-hour ("tool.log.2024-03-05-14"). Files are opened for
// appending, so a file of the same period is continued, and created with
// their directory when missing, at start and at every change of period; old
// files are never removed. Relative directories are taken from the working
// directory.
class RollingFile final : public LineWriter {
 public:
  // Creates the directory (with its parents) and opens the file of the
  // current period. IoError naming the directory or file when either fails.
  static velmora::Result<std::unique_ptr<RollingFile>> create(
      std::string directory, std::string prefix, Rotation rotation,
      WallClock clock = &std::chrono::system_clock::now);

  ~RollingFile() override;

  // Writes into the file of the period the clock shows now, opening that
  // file first when the period has changed. When the new file cannot be
  // opened, a message goes to standard error and lines stay in the old file.
  void write(std::string_view line) override;
  void flush() override;

  // The file name (without directory) of the period that contains `time`.
  static std::string file_name(std::string_view prefix, Rotation rotation,
                               std::chrono::system_clock::time_point time);

  // The path of the file now written.
  const std::string& current_path() const { return path_; }

 private:
  RollingFile(std::string directory, std::string prefix, Rotation rotation, WallClock clock);
  velmora::Status open_period(std::chrono::system_clock::time_point now);
  int64_t period_of(std::chrono::system_clock::time_point time) const;

  std::string directory_;
  std::string prefix_;
  Rotation rotation_;
  WallClock clock_;
  int fd_ = -1;
  int64_t period_ = 0;
  std::string path_;
  std::string buffer_;  // lines not yet handed to the operating system
};

}  // namespace velmora_log
