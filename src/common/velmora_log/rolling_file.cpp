/*
 * Writes log lines to a file named by the UTC hour or day. Lines collect in a buffer, and a flush
 * hands the buffer to the file. create makes the directory and opens the first period's file
 * before returning. Each write asks the clock for the time. When the period has changed, write
 * flushes the buffer into the old file and then opens the new file. When that open fails, the old
 * descriptor stays in use. The destructor flushes and then closes the file.
 */
#include "common/velmora_log/rolling_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/text.h"

namespace velmora_log {
namespace {

// Rounds toward negative infinity, so times before the epoch fall in the right period: -1 s with
// hourly rotation gives period -1, not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A batch of queued lines goes out in writes of about this size.
constexpr size_t kFlushBytes = 64 * 1024;

// Every rotation other than kHourly is treated as daily.
int64_t period_seconds(Rotation rotation) { return rotation == Rotation::kHourly ? 3600 : 86400; }

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The log file cannot take more (disk full, file gone); there is no one
      // to tell but the log itself, so the rest of the batch is dropped.
      return;
    }
    // A partial write leaves the rest for the next pass of the loop.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// An empty directory gives the bare name, taken from the working directory.
std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace

RollingFile::RollingFile(std::string directory, std::string prefix, Rotation rotation, WallClock clock)
    : directory_(std::move(directory)), prefix_(std::move(prefix)), rotation_(rotation), clock_(std::move(clock)) {}

RollingFile::~RollingFile() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

velmora::Result<std::unique_ptr<RollingFile>> RollingFile::create(std::string directory, std::string prefix,
                                                                   Rotation rotation, WallClock clock) {
  std::unique_ptr<RollingFile> file(new RollingFile(std::move(directory), std::move(prefix), rotation, std::move(clock)));
  // On failure the half-made object is destroyed; its fd_ is still -1, so there is nothing to
  // close.
  VELMORA_RETURN_IF_ERROR(file->open_period(file->clock_()));
  return file;
}

int64_t RollingFile::period_of(std::chrono::system_clock::time_point time) const {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return floor_div(secs, period_seconds(rotation_));
}

std::string RollingFile::file_name(std::string_view prefix, Rotation rotation,
                                   std::chrono::system_clock::time_point time) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Rounds down to the start of the period: 7265 s with hourly rotation gives 7265 / 3600 = 2, so
  // 7200 s, which is "prefix.1970-01-01-02".
  const time_t t = static_cast<time_t>(floor_div(secs, period_seconds(rotation)) * period_seconds(rotation));
  struct tm tm {};
  gmtime_r(&t, &tm);
  if (rotation == Rotation::kHourly) {
    return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour);
  }
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

velmora::Status RollingFile::open_period(std::chrono::system_clock::time_point now) {
  // Made again for every period: the directory may have been removed since.
  std::error_code ec;
  // An empty directory means the working directory.
  std::filesystem::create_directories(directory_.empty() ? std::string(".") : directory_, ec);
  if (ec) {
    return velmora::Err(velmora::ErrorCode::IoError(fmt::format("cannot create log directory {}: {}",
                                                                velmora::text::quoted(directory_),
                                                                velmora::from_io_error(ec).message())));
  }
  std::string path = join_path(directory_, file_name(prefix_, rotation_, now));
  // O_APPEND continues an existing file of the same period. O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return velmora::Err(velmora::ErrorCode::IoError(
        fmt::format("cannot open log file {}: {}", velmora::text::quoted(path), velmora::from_io_error(err).message())));
  }
  // The old file is closed only after the new one has opened, so a failure above leaves the old
  // descriptor in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  period_ = period_of(now);
  return velmora::ok_status();
}

void RollingFile::write(std::string_view line) {
  const auto now = clock_();
  if (period_of(now) != period_) {
    // Flushing first sends the lines buffered in the old period to the old file.
    flush();
    const velmora::Status opened = open_period(now);
    if (!opened.ok()) {
      std::string msg = opened.error().to_string();
      msg += " (log lines stay in the previous file)\n";
      (void)std::fwrite(msg.data(), 1, msg.size(), stderr);
      // Try again at the next period, not on every line.
      period_ = period_of(now);
    }
  }
  buffer_.append(line);
  // With kFlushBytes at 64 KiB, the write happens on the line that brings the buffer to at least
  // 65536 bytes.
  if (buffer_.size() >= kFlushBytes) flush();
}

void RollingFile::flush() {
  if (buffer_.empty()) return;
  if (fd_ >= 0) write_all(fd_, buffer_);
  // The buffer is cleared even when write_all stopped early, so bytes that failed to write are not
  // tried again.
  buffer_.clear();
}

}  // namespace velmora_log
