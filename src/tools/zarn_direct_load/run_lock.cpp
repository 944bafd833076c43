#include "tools/zarn_direct_load/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/driver_settings.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tools";

// A lock file is opened as itself: a link in its place is never followed (it
// could make the run write its pid into a file of the user's, or create
// one elsewhere), and a FIFO does not block the open.
int open_retry(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What an entry at a lock file's place is, when it is no regular file and
// its open failed with `err`; nothing for other errors.
std::optional<std::string_view> not_a_file_by_error(int err) {
  switch (err) {
    case ELOOP:
      return "a symbolic link";
    case EISDIR:
      return "a directory";
    case ENXIO:  // a socket
      return "not a regular file";
    default:
      return std::nullopt;
  }
}

[[noreturn]] void stop_not_a_file(const LockedFolder& f, std::string_view kind) {
  stop_process(fmt::format("the lock file {} of {} (config {}) is {}; only a regular file can hold the lock of a "
                           "run: remove it and run again",
                           text::quoted(join_path(f.folder, work_paths::kLockFile).native()),
                           text::quoted(f.folder.native()), f.key, kind));
}

// Stops when the entry at the lock file's place is no regular file.
void require_lock_file(const LockedFolder& f, int open_error) {
  if (const std::optional<std::string_view> kind = not_a_file_by_error(open_error)) stop_not_a_file(f, *kind);
}

// Errors of a lock file that a folder the run only reads may have: it cannot
// be written there.
bool cannot_write(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Errors of a file system that keeps no locks.
bool no_locks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

// The process id that the holder of `fd`'s lock wrote, when it did.
std::optional<long> holder_pid(int fd) {
  char buf[24];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != buf + n && *end != '\n')) return std::nullopt;
  return pid;
}

[[noreturn]] void stop_in_use(const LockedFolder& f, int fd) {
  const std::optional<long> pid = holder_pid(fd);
  const std::string holder = pid ? fmt::format(" (process {})", *pid) : std::string();
  stop_process(fmt::format("another zarn_direct_load run{} is using {} (config {})", holder,
                           text::quoted(f.folder.native()), f.key));
}

void warn_unlocked(const LockedFolder& f, int err) {
  VLOG_WARN(kTarget, "{} (config {}) is not locked against other runs, its lock file cannot be used: {}",
            text::quoted(f.folder.native()), f.key, from_io_error(err).message());
}

}  // namespace

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    for (int fd : fds_) ::close(fd);
    fds_ = std::exchange(other.fds_, {});
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

RunLock::~RunLock() {
  for (int fd : fds_) ::close(fd);
}

Result<RunLock> RunLock::acquire(const std::vector<LockedFolder>& folders) {
  RunLock lock;
  VELMORA_RETURN_IF_ERROR(lock.add(folders));
  return lock;
}

Status RunLock::add(const std::vector<LockedFolder>& folders) {
  // Takes the lock of `fd`, the open lock file of `f`; owns `fd` from here.
  const auto take = [this](const LockedFolder& f, int fd, bool writable) -> Status {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Err(from_io_error(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      stop_not_a_file(f, S_ISDIR(st.st_mode) ? "a directory" : "not a regular file");
    }
    for (const auto& [dev, ino] : files_) {
      if (dev == st.st_dev && ino == st.st_ino) {
        // The same file again: a second open file description of it would
        // conflict with the lock this process holds already.
        ::close(fd);
        return ok_status();
      }
    }
    int rc;
    do {
      rc = ::flock(fd, (f.locked_exclusively() ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) stop_in_use(f, fd);
      ::close(fd);
      if (no_locks(err) || !f.written) {
        warn_unlocked(f, err);
        return ok_status();
      }
      return Err(from_io_error(err));
    }
    fds_.push_back(fd);
    files_.emplace_back(st.st_dev, st.st_ino);
    if (writable) {
      // Best effort: the id only serves the message of a refused run, and a
      // lock file that takes no id still holds the lock.
      const std::string pid = fmt::format("{}\n", static_cast<long>(::getpid()));
      if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return ok_status();
  };

  // Exclusive locks first, so that a lock file reached twice is locked in
  // the stronger mode.
  std::vector<const LockedFolder*> order;
  for (const LockedFolder& f : folders) {
    if (f.locked_exclusively()) order.push_back(&f);
  }
  for (const LockedFolder& f : folders) {
    if (!f.locked_exclusively()) order.push_back(&f);
  }

  // First pass: lock files that exist; nothing is created.
  std::vector<bool> done(order.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    const LockedFolder& f = *order[i];
    const fs::path file = join_path(f.folder, work_paths::kLockFile);
    int fd = open_retry(file, O_RDWR);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;  // nothing there yet
    if (fd < 0) require_lock_file(f, errno);
    const bool writable = fd >= 0;
    if (fd < 0 && cannot_write(errno)) fd = open_retry(file, O_RDONLY);  // flock needs no write access
    if (fd < 0) {
      const int err = errno;
      require_lock_file(f, err);
      if (f.written) return Err(from_io_error(err));
      warn_unlocked(f, err);
    } else {
      VELMORA_RETURN_IF_ERROR(take(f, fd, writable));
    }
    done[i] = true;
  }

  // Second pass: the rest, with their folders and lock files created.
  for (size_t i = 0; i < order.size(); ++i) {
    if (done[i]) continue;
    const LockedFolder& f = *order[i];
    // An empty folder text names the working directory, as in join_path.
    const fs::path folder = f.folder.empty() ? fs::path(".") : f.folder;
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        if (f.written) return Err(from_io_error(ENOTDIR));
        continue;
      }
    } else {
      if (!f.written) continue;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return Err(from_io_error(ec));
    }
    const int fd = open_retry(join_path(f.folder, work_paths::kLockFile), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
      const int err = errno;
      // A dangling link at the lock file's place: never followed to make
      // the file it names.
      require_lock_file(f, err);
      if (f.written) return Err(from_io_error(err));
      warn_unlocked(f, err);
      continue;
    }
    VELMORA_RETURN_IF_ERROR(take(f, fd, true));
  }
  return ok_status();
}

}  // namespace velmora::zarn_direct_load
