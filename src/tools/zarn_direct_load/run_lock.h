#pragma once

// The lock that keeps two loads off one work folder: a run that shares S or
// T with a load still running would empty or fill the folders under it.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/result.h"

namespace velmora::zarn_direct_load {

// A work folder of the run (S or T) and the key that names it.
struct LockedFolder {
  std::string_view key;
  std::filesystem::path folder;
  // The run makes the folder its own (T; S when it sorts): it takes the
  // folder's lock exclusively; the folder is created (with its missing
  // parents, mode 0777 before the umask) when absent; and a lock file that
  // cannot be opened is an error. Any other folder is never created: absent,
  // or not a folder, it has nothing to lock; and when its lock file cannot be
  // made or opened (a read-only folder, say) the run goes on without that
  // lock, after a WARN line.
  bool written = false;
  // Whether a folder that is not `written` is still locked exclusively: S
  // when the run converts, since the index sort writes S/indexes. Otherwise
  // it is locked shared, so that runs which only read it go on side by side
  // while none may write into it.
  bool exclusive = false;

  // The folder as a descriptor the caller opened, when it made the folder
  // itself (S in place of a link): the lock file is then opened in it,
  // never through the folder's path, which may name something else by now;
  // and the folder is never created. -1: the folder is reached by `folder`.
  int dir_fd = -1;

  bool locked_exclusively() const { return written || exclusive; }
};

// Why an entry cannot serve the run as a file of its own (a lock file, a
// mark): a symbolic link, a directory, another kind of entry than a regular
// file, or a regular file that has other names (hard links), which every
// write of the run would reach too.
enum class FileFault { kNone, kSymbolicLink, kDirectory, kNotRegular, kHardLinked };

// A lock file or a mark opened as a file of its own.
struct OwnFile {
  int fd = -1;                         // owned by the caller; -1 when not opened
  int error = 0;                       // errno of a failed open
  FileFault fault = FileFault::kNone;  // the entry is there but cannot serve (fd -1)
  struct stat st = {};                 // of the file opened
  nlink_t links = 0;                   // of a kHardLinked file
};

// Opens `path` (relative to `dir_fd`, or to the working directory with
// AT_FDCWD) with `flags` and, for a file it creates, `mode`: never through
// a symbolic link at its place (O_NOFOLLOW), without blocking on a FIFO or
// device (O_NONBLOCK), close-on-exec; then requires a regular file with one
// name. A fault found by the open itself (ELOOP, EISDIR, ENXIO) or by its
// status after it is reported as `fault`, with nothing left open; nothing
// is written. Interrupted opens are restarted.
OwnFile open_own_file(int dir_fd, const std::filesystem::path& path, int flags, mode_t mode = 0);

// "is a symbolic link", "is a directory", "is not a regular file", "has 2
// hard links": the fault of `file` as the end of a sentence naming it.
std::string fault_text(const OwnFile& file);

// Whether a process holds a lock of either kind on the open lock file `fd`
// (which this process does not hold): the probe takes an exclusive lock
// without waiting and drops it at once. The holder's process id when it
// wrote one.
struct LockHolder {
  std::optional<long> pid;
};
std::optional<LockHolder> lock_holder(int fd);

// Advisory locks (flock, LOCK_NB; LOCK_EX for a folder the run writes into,
// LOCK_SH for one it only reads) on the lock file
// <folder>/.zarn_direct_load.lock of each folder, held as long as this
// object lives. The kernel drops them when the process ends, however it
// ends, so a killed run never blocks the next. The descriptors are
// close-on-exec: no script inherits them. Move-only.
class RunLock {
 public:
  RunLock() = default;
  RunLock(RunLock&& other) noexcept
      : fds_(std::exchange(other.fds_, {})), files_(std::exchange(other.files_, {})) {}
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

  // Locks every folder of `folders`, in two passes: first the lock files that
  // exist already, then, creating what is missing, the others; so a run
  // refused because a folder is in use has created nothing (unless another
  // run makes that folder's lock file between the two passes). A lock file
  // reached twice (S and T the same folder, or one a link to the other) is
  // locked once, exclusively when either folder asks for that. This process's
  // id is written into every lock file it holds (best effort: it only serves
  // the message of a refused run; of several readers the last one's stays).
  //
  // A lock file is opened as itself, never through a link, and must be a
  // regular file with no other name (open_own_file): a link (dangling or
  // not), a folder or anything else at its place stops the process with
  // "the lock file <file> of <folder> (config <key>) is a symbolic link|is a
  // directory|is not a regular file|has <n> hard links; ...", before
  // anything is written.
  //
  // A lock file that another process holds in a conflicting mode stops the
  // process (stop_process):
  //   another zarn_direct_load run (process <pid>) is using "<folder>" (config <key>)
  // with "(process <pid>)" only when the lock file holds a process id, and
  // <folder> as configured. A failure to create a folder or to open or lock a
  // lock file of a folder the run writes is the IoError of its I/O error
  // (file systems without locks only get the WARN line). The locks taken up
  // to a failure are released with the result.
  static Result<RunLock> acquire(const std::vector<LockedFolder>& folders);

  // Locks `folders` too, as acquire does, beside the locks held already (a
  // folder made later in the run, such as S in place of a link). A failure
  // leaves the locks held before it.
  Status add(const std::vector<LockedFolder>& folders);

  // How many distinct lock files are held.
  size_t held() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::vector<std::pair<dev_t, ino_t>> files_;  // of fds_, element by element
};

}  // namespace velmora::zarn_direct_load
