#pragma once

// The one way the driver removes a folder with everything in it, behind a
// check that a mistyped setting cannot make it delete a tree the user did not
// hand to the loader.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/result.h"

namespace velmora::zarn_direct_load {

// A folder of the user's that the loader reads or writes into but never
// removes, with the setting that names it (such as the sort script's raw
// input folder, the scripts' folder or the log folder).
struct KeptFolder {
  std::string key;
  std::filesystem::path path;
};

// Refuses to remove, recursively, a path that is
//   - empty,
//   - a file-system root,
//   - the home folder ($HOME) or a folder holding it,
//   - the working directory or a folder holding it,
//   - the configuration file's folder or a folder holding it,
//   - one of the kept folders or a folder holding it,
// and a folder whose tree holds a mount point (a removal never goes into
// another file system) or one of these folders by what it is (its device
// and inode, as through a bind mount).
// Paths are compared in absolute, weakly canonical form (symbolic links of
// the existing part resolved, "." and ".." folded), so a link to one of
// these is refused too. A path that cannot be resolved is refused. A kept
// folder is resolved as far as this host allows (it may name a folder of the
// servers that this host cannot read): where a part of its path cannot be
// read, the rest is taken lexically. An empty kept folder names none.
//
// The working directory, $HOME and the kept folders are read at each check.
// Read-only after construction.
class RemovalGuard {
 public:
  // `config_path`: the configuration file's path as the driver uses it
  // (relative to the working directory when relative); `kept`: further
  // folders to protect, relative ones to the working directory at each check.
  explicit RemovalGuard(std::filesystem::path config_path, std::vector<KeptFolder> kept = {});

  // Nothing when `path` may be removed as remove_tree removes it (a link
  // goes itself, a folder with its whole tree, which is looked through);
  // otherwise the stop message, which names `key` (the setting the path
  // comes from), the path and, for what its tree holds, the entry.
  std::optional<std::string> refusal(std::string_view key, const std::filesystem::path& path) const;

 private:
  struct Protection;
  Protection protection() const;
  // refusal, for a removal that leaves the entries at `kept` (relative to
  // `path`) and enters `path` when it is a link (`enter_link`).
  std::optional<std::string> refusal_of(std::string_view key, const std::filesystem::path& path,
                                        const std::vector<std::filesystem::path>& kept, bool enter_link) const;
  // Removes everything in the folder `path` but the entries at `kept`,
  // looking at every folder before it goes into it; stops the process on a
  // mount point or a kept folder met meanwhile.
  Status remove_within(std::string_view key, const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& kept) const;

  friend Status remove_tree(const RemovalGuard&, std::string_view, const std::filesystem::path&);
  friend Status remove_contents(const RemovalGuard&, std::string_view, const std::filesystem::path&,
                                const std::vector<std::filesystem::path>&);

  std::filesystem::path config_path_;
  std::vector<KeptFolder> kept_;
};

// `path` in the form the guard compares: absolute and weakly canonical,
// without a trailing separator. Nothing when it cannot be resolved.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// Removes the folder `path` with everything in it; a symbolic link is
// removed itself, not what it points to. First stops the process with the
// guard's message when the guard refuses the path; also when the removal
// meets a mount point or a kept folder that came after the check (what was
// removed before it stays removed). Returns the IoError of the
// I/O error when the removal fails, and the one of ENOTDIR, removing nothing,
// when `path` is neither a folder nor a link. A path that does not exist is
// no error (callers test existence first).
Status remove_tree(const RemovalGuard& guard, std::string_view key, const std::filesystem::path& path);

// Removes everything in the folder `path` (through a link to one) except the
// entries at `kept`, paths relative to `path` ("a.lock", "t/a.lock"): a
// folder on the way to a kept entry stays, with everything else in it
// removed; a link is removed itself, never entered. First stops the process
// with the guard's message when the guard refuses `path` (or later, as
// remove_tree). Returns the IoError
// of the first failed listing or removal (what was removed before it stays
// removed), and the one of ENOTDIR, removing nothing, when `path` is not a
// folder. A path that does not exist is no error.
Status remove_contents(const RemovalGuard& guard, std::string_view key, const std::filesystem::path& path,
                       const std::vector<std::filesystem::path>& kept);

}  // namespace velmora::zarn_direct_load
