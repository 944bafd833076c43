/*
 * Computes a file's CRC-32 and size from one open descriptor. The file is opened read-only with a
 * retry on EINTR and streamed through one heap buffer into zlib's crc32. fstat on that same
 * descriptor then gives the size. FdCloser ties the descriptor to the function's scope, so each
 * early return after a successful open still closes it.
 */
#include "common/file_system/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "common/error/error_into.h"

namespace velmora::file_system {

namespace {

// One heap buffer of this size is reused for every read, so memory use stays fixed whatever the
// file's size.
constexpr size_t kBufferSize = 1 << 20;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    // Opened read-only: nothing was written that a failed close could lose.
    (void)::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<ChecksumAndSize> calc_checksum_and_size(const std::filesystem::path& path) {
  // open() would stop at an embedded NUL and read some other file.
  if (path.native().find('\0') != std::string::npos) {
    return Err(io_error(IoKind::kInvalidInput, "file name contained an unexpected NUL byte"));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(from_io_error(errno));
  FdCloser closer(fd);

  // The buffer is left uninitialised, because only the n bytes that each read fills are ever
  // passed to crc32.
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  // crc32 with a null buffer returns the starting CRC, 0. If the first read returns 0, the loop
  // ends at once and the CRC stays 0.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(from_io_error(errno));
    }
    if (n == 0) break;
    crc = ::crc32(crc, buffer.get(), static_cast<uInt>(n));
  }

  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(from_io_error(errno));
  return ChecksumAndSize{static_cast<uint32_t>(crc), static_cast<uint64_t>(st.st_size)};
}

}  // namespace velmora::file_system
