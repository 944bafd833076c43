#pragma once

// An owned file descriptor, closed when its owner goes, and the plain read
// of a descriptor to its end. Header-only.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace velmora {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the descriptor stays open.
  int release() { return std::exchange(fd_, -1); }

  void reset() {
    // close() is not retried on EINTR: on Linux the descriptor is released
    // even then, and a retry could close one that another thread just got.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What `fd` holds from its offset to its end, read with plain reads (a
// stream would throw where a read fails, as one of a /proc file of a process
// that ended meanwhile, with ESRCH). Stops at the first failed read, and
// once more than `limit` bytes are in. Interrupted reads are restarted.
inline std::string read_to_end(int fd, size_t limit = static_cast<size_t>(-1)) {
  std::string text;
  char buf[4096];
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace velmora
