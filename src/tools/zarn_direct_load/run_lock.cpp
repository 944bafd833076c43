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

// What an entry at a lock file's place is, when it is no regular file and
// its open failed with `err`.
FileFault fault_by_error(int err) {
  switch (err) {
    case ELOOP:
      return FileFault::kSymbolicLink;
    case EISDIR:
      return FileFault::kDirectory;
    case ENXIO:  // a FIFO without a reader, a socket
      return FileFault::kNotRegular;
    default:
      return FileFault::kNone;
  }
}

[[noreturn]] void stop_not_a_file(const LockedFolder& f, const OwnFile& file) {
  const std::string_view only = file.fault == FileFault::kHardLinked ? "only a file with no other name"
                                                                    : "only a regular file";
  stop_process(fmt::format("the lock file {} of {} (config {}) {}; {} can hold the lock of a run: remove it and "
                           "run again",
                           text::quoted(join_path(f.folder, work_paths::kLockFile).native()),
                           text::quoted(f.folder.native()), f.key, fault_text(file), only));
}

// Stops when the entry at the lock file's place cannot serve.
void require_lock_file(const LockedFolder& f, const OwnFile& file) {
  if (file.fault != FileFault::kNone) stop_not_a_file(f, file);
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

// The lock file of `f`, for open_own_file: its name in the descriptor the
// caller made, or its path.
int lock_dir_fd(const LockedFolder& f) { return f.dir_fd >= 0 ? f.dir_fd : AT_FDCWD; }
fs::path lock_path(const LockedFolder& f) {
  return f.dir_fd >= 0 ? fs::path(work_paths::kLockFile) : join_path(f.folder, work_paths::kLockFile);
}

}  // namespace

OwnFile open_own_file(int dir_fd, const fs::path& path, int flags, mode_t mode) {
  OwnFile file;
  int fd;
  do {
    fd = ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    file.error = errno;
    file.fault = fault_by_error(file.error);
    return file;
  }
  if (::fstat(fd, &file.st) != 0) {
    file.error = errno;
    ::close(fd);
    return file;
  }
  if (!S_ISREG(file.st.st_mode)) {
    file.fault = S_ISDIR(file.st.st_mode) ? FileFault::kDirectory : FileFault::kNotRegular;
  } else if (file.st.st_nlink > 1) {
    file.fault = FileFault::kHardLinked;
    file.links = file.st.st_nlink;
  }
  if (file.fault != FileFault::kNone) {
    ::close(fd);
    return file;
  }
  file.fd = fd;
  return file;
}

std::string fault_text(const OwnFile& file) {
  switch (file.fault) {
    case FileFault::kSymbolicLink:
      return "is a symbolic link";
    case FileFault::kDirectory:
      return "is a directory";
    case FileFault::kNotRegular:
      return "is not a regular file";
    case FileFault::kHardLinked:
      return fmt::format("has {} hard links", static_cast<unsigned long>(file.links));
    case FileFault::kNone:
      break;
  }
  return "can be used";
}

std::optional<LockHolder> lock_holder(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return std::nullopt;  // no locks here: nobody can hold one
    return LockHolder{holder_pid(fd)};
  }
  (void)::flock(fd, LOCK_UN);
  return std::nullopt;
}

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
  // Takes the lock of `file`, the open lock file of `f`; owns its descriptor
  // from here.
  const auto take = [this](const LockedFolder& f, const OwnFile& file, bool writable) -> Status {
    const int fd = file.fd;
    for (const auto& [dev, ino] : files_) {
      if (dev == file.st.st_dev && ino == file.st.st_ino) {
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
    files_.emplace_back(file.st.st_dev, file.st.st_ino);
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
    OwnFile file = open_own_file(lock_dir_fd(f), lock_path(f), O_RDWR);
    if (file.fd < 0 && (file.error == ENOENT || file.error == ENOTDIR)) continue;  // nothing there yet
    require_lock_file(f, file);
    const bool writable = file.fd >= 0;
    // flock needs no write access.
    if (file.fd < 0 && cannot_write(file.error)) file = open_own_file(lock_dir_fd(f), lock_path(f), O_RDONLY);
    require_lock_file(f, file);
    if (file.fd < 0) {
      if (f.written) return Err(from_io_error(file.error));
      warn_unlocked(f, file.error);
    } else {
      VELMORA_RETURN_IF_ERROR(take(f, file, writable));
    }
    done[i] = true;
  }

  // Second pass: the rest, with their folders and lock files created.
  for (size_t i = 0; i < order.size(); ++i) {
    if (done[i]) continue;
    const LockedFolder& f = *order[i];
    if (f.dir_fd < 0) {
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
    }
    const OwnFile file = open_own_file(lock_dir_fd(f), lock_path(f), O_RDWR | O_CREAT, 0666);
    // A dangling link at the lock file's place is never followed to make the
    // file it names.
    require_lock_file(f, file);
    if (file.fd < 0) {
      if (f.written) return Err(from_io_error(file.error));
      warn_unlocked(f, file.error);
      continue;
    }
    VELMORA_RETURN_IF_ERROR(take(f, file, true));
  }
  return ok_status();
}

}  // namespace velmora::zarn_direct_load
