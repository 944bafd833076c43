/*
 * Writes and reads run files through one buffer each. RunWriter gathers appended bytes and writes
 * them to the file when the buffer is full, and finish() writes the rest and closes. RunReader
 * fills its buffer from the file and hands out one packed record at a time, as views into that
 * buffer. BufferedFile holds the descriptor, path and buffer for both. Files open with O_CLOEXEC
 * and mode 0600, and calls cut short by a signal (EINTR) are retried.
 */
#include "tools/zarn_sort/run_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/text.h"

namespace velmora::zarn_sort {

namespace {

ErrorCode io_error(std::string_view what, const std::filesystem::path& path, int errnum) {
  return ErrorCode::IoError(fmt::format("{} {}: {}", what, text::quoted(path.native()), os_error_text(errnum)));
}

// Opens `path`, retrying on signals; `what` heads the error.
Result<int> open_file(const std::filesystem::path& path, int flags, std::string_view what) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(io_error(what, path, errno));
  return fd;
}

// Keeps every buffer non-empty: with a cap of 0, the doubling in refill would never reach `want`.
constexpr size_t kMinBuffer = 16;

}  // namespace

BufferedFile::BufferedFile(int fd_in, std::filesystem::path path_in, size_t buffer_size)
    : fd(fd_in), path(std::move(path_in)), buf(new char[std::max(buffer_size, kMinBuffer)]),
      cap(std::max(buffer_size, kMinBuffer)) {}

// The members start at their defaults (fd -1), so the assignment has nothing of its own to close.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept { *this = std::move(other); }

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this == &other) return *this;
  // Only files already written out, or only read, are closed here.
  if (fd >= 0) (void)::close(fd);
  fd = std::exchange(other.fd, -1);
  path = std::move(other.path);
  buf = std::move(other.buf);
  cap = std::exchange(other.cap, 0);
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd >= 0) (void)::close(fd);  // see operator=
}

Result<RunWriter> RunWriter::create(const std::filesystem::path& path, size_t buffer_size) {
  VELMORA_ASSIGN_OR_RETURN(const int fd, open_file(path, O_WRONLY | O_CREAT | O_TRUNC, "cannot create run file"));
  return RunWriter(BufferedFile(fd, path, buffer_size));
}

Status RunWriter::write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(file_.fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io_error("cannot write run file", file_.path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok_status();
}

Status RunWriter::append(std::string_view bytes) {
  // Example: cap 16, used_ 10, 20 bytes appended: the 10 are written, then the 20 go straight to
  // the file since they exceed the whole buffer; 8 bytes would instead be copied into the emptied
  // buffer.
  if (bytes.size() > file_.cap - used_) {
    VELMORA_RETURN_IF_ERROR(write_all(file_.buf.get(), used_));
    used_ = 0;
    if (bytes.size() > file_.cap) return write_all(bytes.data(), bytes.size());
  }
  std::memcpy(file_.buf.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return ok_status();
}

Status RunWriter::finish() {
  VELMORA_RETURN_IF_ERROR(write_all(file_.buf.get(), used_));
  used_ = 0;
  // The descriptor is taken out first, so the destructor never closes it a second time, even when
  // close fails.
  const int fd = std::exchange(file_.fd, -1);
  if (::close(fd) != 0) return Err(io_error("cannot write run file", file_.path, errno));
  return ok_status();
}

Result<RunReader> RunReader::open(const std::filesystem::path& path, size_t buffer_size) {
  VELMORA_ASSIGN_OR_RETURN(const int fd, open_file(path, O_RDONLY, "cannot open run file"));
  return RunReader(BufferedFile(fd, path, buffer_size));
}

Result<bool> RunReader::refill(size_t want) {
  // Once the end was seen nothing more is read, so next() can tell a clean end from a record cut
  // short.
  if (eof_) return false;
  const size_t kept = end_ - pos_;
  if (want > file_.cap) {
    size_t cap = file_.cap;
    while (cap < want) cap *= 2;
    std::unique_ptr<char[]> grown(new char[cap]);
    std::memcpy(grown.get(), file_.buf.get() + pos_, kept);
    file_.buf = std::move(grown);
    file_.cap = cap;
  } else {
    std::memmove(file_.buf.get(), file_.buf.get() + pos_, kept);
  }
  pos_ = 0;
  end_ = kept;
  while (end_ < file_.cap) {
    const ssize_t n = ::read(file_.fd, file_.buf.get() + end_, file_.cap - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io_error("cannot read run file", file_.path, errno));
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    end_ += static_cast<size_t>(n);
  }
  // True only when this call added bytes behind the kept ones.
  return end_ > kept;
}

Result<bool> RunReader::next() {
  for (;;) {
    const std::string_view avail(file_.buf.get() + pos_, end_ - pos_);
    size_t needed = 0;
    switch (parse_packed(avail, &current_, &needed)) {
      case PackedParse::kOk:
        // current_ points into buf, which the next refill moves or replaces; hence it holds only
        // until the next call.
        pos_ += current_.whole.size();
        return true;
      case PackedParse::kCorrupt:
        return Err(ErrorCode::DecodeFail(fmt::format("run file {} holds bytes that are no record",
                                                     text::quoted(file_.path.native()))));
      case PackedParse::kNeedMore:
        break;
    }
    // With the record's size still unknown, a full buffer must grow.
    const size_t kept = end_ - pos_;
    // Example: cap 16 and a record known to take 100 bytes: refill doubles to 128. With the size
    // unknown, a half-filled buffer is just filled up, and a full one is doubled.
    const size_t want = needed != 0 ? needed : (kept < file_.cap ? file_.cap : 2 * file_.cap);
    VELMORA_ASSIGN_OR_RETURN(const bool more, refill(want));
    if (!more) {
      // A clean end only when no bytes are left over; any leftover is a truncated record.
      if (end_ == pos_) return false;
      return Err(ErrorCode::DecodeFail(fmt::format("run file {} ends inside a record",
                                                   text::quoted(file_.path.native()))));
    }
  }
}

}  // namespace velmora::zarn_sort
