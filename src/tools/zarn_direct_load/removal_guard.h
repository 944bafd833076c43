#pragma once

// The one way the driver removes a folder with everything in it, behind a
// check that a mistyped setting cannot make it delete a tree the user did not
// hand to the loader.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/result.h"
#include "common/util/unique_fd.h"

namespace velmora::zarn_direct_load {

// A folder of the user's that the loader reads or writes into but never
// removes, with the setting that names it (such as the sort script's raw
// input folder, the scripts' folder or the log folder).
struct KeptFolder {
  KeptFolder(std::string key, std::filesystem::path path) : key(std::move(key)), path(std::move(path)) {}
  KeptFolder(std::string key, std::filesystem::path path, bool whole, std::string_view only_for_key,
             std::string description)
      : key(std::move(key)),
        path(std::move(path)),
        whole(whole),
        only_for_key(only_for_key),
        description(std::move(description)) {}

  std::string key;
  std::filesystem::path path;
  // Input that the run reads, whose every part is kept: no removal may lie
  // inside it either (a folder of the raw input that the sort reads).
  bool whole = false;
  // Kept only from the removals of this setting, when not empty.
  std::string_view only_for_key;
  // How a refusal names the folder; empty: "the folder of config <key>
  // (<path>)".
  std::string description;
};

// Whether a removal takes the folder itself or only what it holds.
enum class Removal {
  kFolder,    // the folder goes with its tree (remove_tree)
  kContents,  // the folder stays, emptied (remove_contents)
};

// Refuses to remove, recursively, a path that is
//   - empty,
//   - a file-system root,
//   - the home folder ($HOME) or a folder holding it,
//   - the working directory or a folder holding it,
//   - the configuration file's folder or a folder holding it,
//   - one of the kept folders or a folder holding it (or, for a `whole`
//     kept folder, a folder inside it),
//   - for the removal of a folder itself, a mount point (it can be emptied
//     but not removed),
// and a folder whose tree holds a mount point (a removal never goes into
// another file system), one of these folders by what it is (its device and
// inode, as through a bind mount), or a lock file that another live
// zarn_direct_load run holds (of either kind), unless it is the lock file
// of one of the run's own work folders (`own_lock_files`), which the run's
// lock (run_lock.h) looks after.
// Paths are compared in absolute, weakly canonical form (symbolic links of
// the existing part resolved, "." and ".." folded), so a link to one of
// these is refused too. A path that cannot be resolved is refused. A kept
// folder is resolved as far as this host allows (it may name a folder of the
// servers that this host cannot read): where a part of its path cannot be
// read, the rest is taken lexically. An empty kept folder names none.
//
// The tree of a removal is walked by directory descriptors: every folder is
// opened from the one holding it without following a link, so a folder
// swapped for a link meanwhile is never entered. A path written with a
// final separator or "." ("link/", "link/.") names the entry itself, as
// without them: a link so named is a link.
//
// The working directory, $HOME and the kept folders are read at each check.
// Read-only after construction.
class RemovalGuard {
 public:
  // `config_path`: the configuration file's path as the driver uses it
  // (relative to the working directory when relative); `kept`: further
  // folders to protect, relative ones to the working directory at each check;
  // `own_lock_files`: the lock files of the run's work folders.
  explicit RemovalGuard(std::filesystem::path config_path, std::vector<KeptFolder> kept = {},
                        std::vector<std::filesystem::path> own_lock_files = {});

  // Nothing when `path` may be removed as remove_tree (kFolder) or
  // remove_contents (kContents) removes it (a link goes itself, a folder
  // with its whole tree, which is looked through); otherwise the stop
  // message, which names `key` (the setting the path comes from), the path
  // and, for what its tree holds, the entry.
  std::optional<std::string> refusal(std::string_view key, const std::filesystem::path& path,
                                     Removal removal = Removal::kFolder) const;

 private:
  struct Protection;
  Protection protection(std::string_view key) const;
  // refusal, for a removal that leaves the entries at `kept` (relative to
  // `path`).
  std::optional<std::string> refusal_of(std::string_view key, const std::filesystem::path& path,
                                        const std::vector<std::filesystem::path>& kept, Removal removal) const;
  // Removes everything in the folder open as `dir_fd` (`path`) but the
  // entries at `kept`, looking at every folder before it goes into it; stops
  // the process on what the guard refuses, met meanwhile.
  Status remove_within(std::string_view key, const std::filesystem::path& path, int dir_fd,
                       const std::vector<std::filesystem::path>& kept) const;

  friend Status remove_tree(const RemovalGuard&, std::string_view, const std::filesystem::path&);
  friend Status remove_contents(const RemovalGuard&, std::string_view, const std::filesystem::path&,
                                const std::vector<std::filesystem::path>&, int);

  std::filesystem::path config_path_;
  std::vector<KeptFolder> kept_;
  std::vector<std::filesystem::path> own_lock_files_;
};

// `path` in the form the guard compares: absolute and weakly canonical,
// without a trailing separator. Nothing when it cannot be resolved.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// The folder `name` of the folder open as `dir_fd` (AT_FDCWD: of the
// working directory), opened as itself: a link at its place is not followed
// (ELOOP), anything but a folder fails (ENOTDIR); errno tells, and the
// result holds no descriptor. Interrupted opens are restarted.
UniqueFd open_folder(int dir_fd, const std::filesystem::path& name);

// `path` without a final separator or final "." elements ("a/", "a/.",
// "a//" give "a"), so that it names the entry itself, even a link; a path
// that would be left empty ("." or "./") stays as it is.
std::filesystem::path entry_name(const std::filesystem::path& path);

// Removes the folder `path` with everything in it; a symbolic link is
// removed itself, not what it points to. First stops the process with the
// guard's message when the guard refuses the path; also when the removal
// meets what the guard refuses that came after the check (what was removed
// before it stays removed). Returns the IoError of the I/O error when the
// removal fails, and the one of ENOTDIR, removing nothing, when `path` is
// neither a folder nor a link. A path that does not exist is no error
// (callers test existence first).
Status remove_tree(const RemovalGuard& guard, std::string_view key, const std::filesystem::path& path);

// Removes everything in the folder `path` except the entries at `kept`,
// paths relative to `path` ("a.lock", "t/a.lock"): a folder on the way to a
// kept entry stays, with everything else in it removed; a link is removed
// itself, never entered. `path` itself is never gone through as a link: a
// link there stops the process (it was a folder when the run checked it).
// With `dir_fd` (not -1) the folder is the one open there, `path` naming it
// in the checks and messages. First stops the process with the guard's
// message when the guard refuses `path` (or later, as remove_tree). Returns
// the IoError of the first failed listing or removal (what was removed
// before it stays removed), and the one of ENOTDIR, removing nothing, when
// `path` is not a folder. A path that does not exist is no error.
Status remove_contents(const RemovalGuard& guard, std::string_view key, const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& kept, int dir_fd = -1);

}  // namespace velmora::zarn_direct_load
