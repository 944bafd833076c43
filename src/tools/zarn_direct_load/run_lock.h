#pragma once

// The lock that keeps two loads off one work folder: a run that shares S or
// T with a load still running would empty or fill the folders under it.

#include <sys/types.h>

#include <filesystem>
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

  bool locked_exclusively() const { return written || exclusive; }
};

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
  // regular file: a link (dangling or not), a folder or anything else at its
  // place stops the process with "the lock file <file> of <folder> (config
  // <key>) is a symbolic link|a directory|not a regular file; ...", before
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
