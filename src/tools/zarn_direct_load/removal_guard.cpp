#include "tools/zarn_direct_load/removal_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/util/unique_fd.h"
#include "tools/zarn_direct_load/run_lock.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"
#include "tools/zarn_direct_load/test_point.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;

// Drops a trailing separator, so that "/a/b/" and "/a/b" compare equal
// element by element.
fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Absolute and weakly canonical (symbolic links of the existing part
// resolved, "." and ".." folded).
fs::path resolve(const fs::path& path, std::error_code& ec) {
  fs::path abs = fs::absolute(path, ec);
  if (ec) return {};
  fs::path canonical = fs::weakly_canonical(abs, ec);
  if (ec) return {};
  return without_trailing_separator(std::move(canonical));
}

// A kept folder resolved as far as this host lets us: where a part of its
// path cannot be read (a folder of another user's, as /root/... on a server
// path, or a file on the way), the longest prefix that resolves is taken
// resolved and the rest lexically. A kept folder need not be readable here:
// it may name a folder on the servers.
fs::path resolve_kept(const fs::path& path, std::error_code& ec) {
  fs::path resolved = resolve(path, ec);
  if (!ec) return resolved;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return {};
  ec.clear();
  fs::path prefix = abs.lexically_normal();
  while (prefix.has_relative_path()) {
    prefix = without_trailing_separator(prefix).parent_path();
    std::error_code prefix_ec;
    const fs::path canonical = fs::canonical(prefix, prefix_ec);
    if (!prefix_ec) return without_trailing_separator((canonical / abs.lexically_relative(prefix)).lexically_normal());
  }
  return without_trailing_separator(abs.lexically_normal());
}

// True when `outer` is `inner` or a folder holding it; both resolved.
bool holds(const fs::path& outer, const fs::path& inner) {
  auto in = inner.begin();
  for (const fs::path& element : outer) {
    if (in == inner.end() || *in != element) return false;
    ++in;
  }
  return true;
}

// True when `inner` lies strictly inside `outer`; both relative and normal.
bool strictly_inside(const fs::path& outer, const fs::path& inner) { return outer != inner && holds(outer, inner); }

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

// A folder the guard keeps: its resolved path, what it is (its device and
// inode, when it can be read here), whether folders inside it are kept too,
// and how a refusal names it ("the home folder", "the folder of config k
// (\"/p\")").
struct Protected {
  fs::path resolved;
  std::optional<Identity> identity;
  std::string what;
  bool whole = false;
};

// A folder as statx sees it, links not followed.
struct EntryKind {
  bool folder = false;
  bool mount_root = false;
  Identity identity;
};

// `name` of `dir_fd` (or `dir_fd` itself, with an empty name); fails with
// the errno of statx, ENOENT for an entry gone meanwhile.
int entry_kind(int dir_fd, const char* name, bool follow, EntryKind& kind) {
  struct statx stx;
  int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (*name == '\0') flags |= AT_EMPTY_PATH;
  if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_INO, &stx) != 0) return errno;
  kind.folder = S_ISDIR(stx.stx_mode);
  kind.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  kind.identity = Identity{::makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino};
  return 0;
}

// What the folder at `path` is (links followed); nothing when it is none or
// cannot be read here.
std::optional<Identity> folder_identity(const fs::path& path) {
  EntryKind kind;
  if (entry_kind(AT_FDCWD, path.c_str(), true, kind) != 0 || !kind.folder) return std::nullopt;
  return kind.identity;
}

// Whether the folder `named` (a path naming the entry itself) is a mount
// point: the kernel says so, or it lies on another device than the folder
// that holds it.
bool is_mount_point(const fs::path& named, const EntryKind& kind) {
  if (kind.mount_root) return true;
  // ".." of a mount's root is the folder that holds the mount point.
  EntryKind above;
  return entry_kind(AT_FDCWD, (named / "..").c_str(), true, above) == 0 && above.identity.dev != kind.identity.dev;
}

// An entry of a folder, as the listing gives it.
struct Listed {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, ... or DT_UNKNOWN
};

// The entries of the folder open as `dir_fd`, but "." and "..". Listed
// through a descriptor of its own, so `dir_fd` keeps no offset of the
// listing.
Status list_entries(int dir_fd, std::vector<Listed>& out) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return Err(from_io_error(errno));
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return Err(from_io_error(err));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Listed{std::string(name), entry->d_type});
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Err(from_io_error(err));
  return ok_status();
}

// One pass over the tree of a removal, by directory descriptors: every
// folder in it is opened from the one holding it without following a link,
// and looked at before anything under it is touched. The pass ends at a
// folder that is a mount point or of another file system (a removal, like
// rm --one-file-system, never goes there), at a folder that is a kept
// folder by what it is (reached through a bind mount, it has another name),
// and at a lock file that another run holds. With `remove` the pass removes
// every entry but the kept names (relative to the root) and the folders
// leading to them; without, it only looks.
class TreeWalk {
 public:
  TreeWalk(const std::vector<Protected>& protect, const std::vector<fs::path>& own_lock_files, dev_t root_dev,
           const std::vector<fs::path>& kept, bool remove)
      : protect_(protect), root_dev_(root_dev), kept_(kept), remove_(remove) {
    for (const fs::path& file : own_lock_files) {
      struct stat st;
      if (::lstat(file.c_str(), &st) == 0) own_locks_.push_back(identity_of(st));
    }
  }

  // The entries of the folder open as `dir_fd` (shown as `folder`, at
  // `relative` from the root) and below. A reason to stop fills `refused`
  // and ends the walk.
  Status walk(int dir_fd, const fs::path& folder, const fs::path& relative) {
    std::vector<Listed> entries;
    VELMORA_RETURN_IF_ERROR(list_entries(dir_fd, entries));
    for (const Listed& listed : entries) {
      const fs::path entry_relative = relative / listed.name;
      if (std::find(kept_.begin(), kept_.end(), entry_relative) != kept_.end()) continue;
      const fs::path entry = folder / listed.name;
      bool is_folder = listed.type == DT_DIR;
      if (listed.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return Err(from_io_error(errno));
        }
        is_folder = S_ISDIR(st.st_mode);
      }
      if (is_folder) {
        test_point::reach("removal walk: folder", entry);
        UniqueFd child = open_folder(dir_fd, listed.name);
        if (child.get() < 0) {
          if (errno == ENOENT) continue;
          // A link or a file in the folder's place since the listing: it is
          // no folder to go into, and goes as any such entry.
          if (errno != ELOOP && errno != ENOTDIR) return Err(from_io_error(errno));
          VELMORA_RETURN_IF_ERROR(remove_entry(dir_fd, listed.name, 0, entry));
          continue;
        }
        VELMORA_RETURN_IF_ERROR(enter(child.get(), entry, entry_relative));
        if (refused) return ok_status();
        const auto leads = [&](const fs::path& k) { return strictly_inside(entry_relative, k); };
        if (std::any_of(kept_.begin(), kept_.end(), leads)) continue;
        VELMORA_RETURN_IF_ERROR(remove_entry(dir_fd, listed.name, AT_REMOVEDIR, entry));
      } else {
        if (listed.name == work_paths::kLockFile) {
          check_lock_file(dir_fd, listed.name, entry, folder);
          if (refused) return ok_status();
        }
        VELMORA_RETURN_IF_ERROR(remove_entry(dir_fd, listed.name, 0, entry));
      }
    }
    return ok_status();
  }

  const Protected* protected_as(const Identity& identity) const {
    for (const Protected& p : protect_) {
      if (p.identity == identity) return &p;
    }
    return nullptr;
  }

  std::optional<std::string> refused;

 private:
  // The folder open as `fd`, met in the tree: refused when it is a mount
  // point or a kept folder, else walked.
  Status enter(int fd, const fs::path& entry, const fs::path& entry_relative) {
    EntryKind kind;
    if (const int err = entry_kind(fd, "", false, kind)) return Err(from_io_error(err));
    if (kind.mount_root || kind.identity.dev != root_dev_) {
      refused = fmt::format("{} in it is a mount point, and a removal never goes into another file system",
                            text::quoted(entry.native()));
      return ok_status();
    }
    if (const Protected* p = protected_as(kind.identity)) {
      refused = fmt::format("{} in it is {}", text::quoted(entry.native()), p->what);
      return ok_status();
    }
    return walk(fd, entry, entry_relative);
  }

  Status remove_entry(int dir_fd, const std::string& name, int flags, const fs::path& entry) const {
    if (!remove_) return ok_status();
    if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) return Err(from_io_error(errno));
    test_point::reach("removal walk: removed", entry);
    return ok_status();
  }

  // A lock file in the tree that another live run holds: its folder is that
  // run's, whose work the removal would take. A lock file of the run's own
  // work folders is its lock's business; one that cannot be opened here (of
  // another user's) tells nothing.
  void check_lock_file(int dir_fd, const std::string& name, const fs::path& entry, const fs::path& folder) {
    int fd;
    do {
      fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    const UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (std::find(own_locks_.begin(), own_locks_.end(), identity_of(st)) != own_locks_.end()) return;
    if (const std::optional<LockHolder> holder = lock_holder(fd)) {
      const std::string pid = holder->pid ? fmt::format(" (process {})", *holder->pid) : std::string();
      refused = fmt::format("{} in it is the lock file of another zarn_direct_load run{}, which is using {}",
                            text::quoted(entry.native()), pid, text::quoted(folder.native()));
    }
  }

  const std::vector<Protected>& protect_;
  std::vector<Identity> own_locks_;
  const dev_t root_dev_;
  const std::vector<fs::path>& kept_;
  const bool remove_;
};

std::string refusal_text(std::string_view key, const fs::path& path, std::string_view reason) {
  return fmt::format("refusing to remove {} (config {}): {}", text::quoted(path.native()), key, reason);
}

}  // namespace

UniqueFd open_folder(int dir_fd, const fs::path& name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOTDIR) {
    // With O_DIRECTORY the kernel reports a link at the place as no folder.
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return UniqueFd(fd);
}

fs::path entry_name(const fs::path& path) {
  fs::path named = path;
  while (named.has_relative_path()) {
    const fs::path last = named.filename();
    if (!last.empty() && last != ".") return named;
    fs::path parent = named.parent_path();
    // "." and "./" name no entry but the working directory.
    if (!parent.has_relative_path()) break;
    named = std::move(parent);
  }
  return path;
}

RemovalGuard::RemovalGuard(fs::path config_path, std::vector<KeptFolder> kept, std::vector<fs::path> own_lock_files)
    : config_path_(std::move(config_path)), kept_(std::move(kept)), own_lock_files_(std::move(own_lock_files)) {}

// The folders a removal must neither be nor hold, or the reason why the
// check cannot be made.
struct RemovalGuard::Protection {
  std::optional<std::string> failure;
  std::vector<Protected> folders;
};

RemovalGuard::Protection RemovalGuard::protection(std::string_view key) const {
  Protection out;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) cwd = resolve(cwd, ec);
  if (ec) {
    out.failure = fmt::format("the working directory cannot be read: {}", from_io_error(ec).message());
    return out;
  }
  out.folders.push_back({cwd, folder_identity(cwd), "the working directory"});

  fs::path config_dir = config_path_.parent_path();
  if (config_dir.empty()) config_dir = ".";
  const fs::path resolved_config_dir = resolve(config_dir, ec);
  if (ec) {
    out.failure = fmt::format("the configuration file's folder cannot be resolved: {}", from_io_error(ec).message());
    return out;
  }
  out.folders.push_back(
      {resolved_config_dir, folder_identity(resolved_config_dir), "the configuration file's folder"});

  for (const KeptFolder& kept : kept_) {
    // An empty setting names no folder.
    if (kept.path.empty() || (!kept.only_for_key.empty() && kept.only_for_key != key)) continue;
    const fs::path resolved = resolve_kept(kept.path, ec);
    if (ec) {
      out.failure =
          fmt::format("the folder of config {} cannot be resolved: {}", kept.key, from_io_error(ec).message());
      return out;
    }
    std::string what = kept.description.empty()
                           ? fmt::format("the folder of config {} ({})", kept.key, text::quoted(kept.path.native()))
                           : kept.description;
    out.folders.push_back({resolved, folder_identity(kept.path), std::move(what), kept.whole});
  }

  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    // A home setting that does not resolve names no folder to protect.
    const fs::path resolved_home = resolve(home, ec);
    if (!ec) out.folders.push_back({resolved_home, folder_identity(resolved_home), "the home folder"});
  }
  return out;
}

std::optional<std::string> RemovalGuard::refusal(std::string_view key, const fs::path& path, Removal removal) const {
  return refusal_of(key, path, {}, removal);
}

std::optional<std::string> RemovalGuard::refusal_of(std::string_view key, const fs::path& path,
                                                    const std::vector<fs::path>& kept, Removal removal) const {
  const auto refuse = [&](std::string_view reason) { return refusal_text(key, path, reason); };
  if (path.empty()) return refuse("the path is empty");

  std::error_code ec;
  const fs::path target = resolve(path, ec);
  if (ec) return refuse(fmt::format("it cannot be resolved: {}", from_io_error(ec).message()));
  if (target == target.root_path()) return refuse("it is a file-system root");

  const Protection protection = this->protection(key);
  if (protection.failure) return refuse(*protection.failure);
  for (const Protected& p : protection.folders) {
    if (holds(target, p.resolved)) return refuse(fmt::format("it is {} or holds it", p.what));
    if (p.whole && holds(p.resolved, target)) return refuse(fmt::format("it lies inside {}", p.what));
  }

  // What the removal goes through: a folder, never a link at its place
  // (which goes itself, or stops an emptying).
  const fs::path named = entry_name(path);
  EntryKind root;
  if (entry_kind(AT_FDCWD, named.c_str(), false, root) != 0 || !root.folder) return std::nullopt;
  TreeWalk walk(protection.folders, own_lock_files_, root.identity.dev, kept, false);
  if (const Protected* p = walk.protected_as(root.identity)) return refuse(fmt::format("it is {}", p->what));
  if (removal == Removal::kFolder && is_mount_point(named, root)) {
    return refuse("it is a mount point, which a removal may empty but never remove");
  }
  const UniqueFd root_fd = open_folder(AT_FDCWD, named);
  if (root_fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;  // changed since
    return refuse(fmt::format("it cannot be looked through: {}", from_io_error(errno).message()));
  }
  if (Status walked = walk.walk(root_fd.get(), path, fs::path()); !walked.ok()) {
    return refuse(fmt::format("it cannot be looked through: {}", walked.error().message()));
  }
  if (walk.refused) return refuse(*walk.refused);
  return std::nullopt;
}

Status RemovalGuard::remove_within(std::string_view key, const fs::path& path, int dir_fd,
                                   const std::vector<fs::path>& kept) const {
  const Protection protection = this->protection(key);
  if (protection.failure) stop_process(refusal_text(key, path, *protection.failure));
  EntryKind root;
  if (const int err = entry_kind(dir_fd, "", false, root)) return Err(from_io_error(err));
  TreeWalk walk(protection.folders, own_lock_files_, root.identity.dev, kept, true);
  VELMORA_RETURN_IF_ERROR(walk.walk(dir_fd, path, fs::path()));
  // Met between the check and the removal: what was removed before it stays
  // removed, nothing under it is touched.
  if (walk.refused) stop_process(refusal_text(key, path, *walk.refused));
  return ok_status();
}

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = resolve(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

Status remove_tree(const RemovalGuard& guard, std::string_view key, const fs::path& path) {
  if (std::optional<std::string> refused = guard.refusal(key, path, Removal::kFolder)) stop_process(*refused);

  const fs::path named = entry_name(path);
  struct stat st;
  if (::lstat(named.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return Err(from_io_error(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(named.c_str()) != 0 && errno != ENOENT) return Err(from_io_error(errno));
    return ok_status();
  }
  // Folders only: a setting that names a file by mistake must not cost it.
  if (!S_ISDIR(st.st_mode)) return Err(from_io_error(ENOTDIR));

  {
    const UniqueFd fd = open_folder(AT_FDCWD, named);
    if (fd.get() < 0) return Err(from_io_error(errno));
    VELMORA_RETURN_IF_ERROR(guard.remove_within(key, path, fd.get(), {}));
  }
  if (::rmdir(named.c_str()) != 0 && errno != ENOENT) return Err(from_io_error(errno));
  return ok_status();
}

Status remove_contents(const RemovalGuard& guard, std::string_view key, const fs::path& path,
                       const std::vector<fs::path>& kept, int dir_fd) {
  std::vector<fs::path> normal_kept;
  normal_kept.reserve(kept.size());
  for (const fs::path& k : kept) normal_kept.push_back(k.lexically_normal());
  if (std::optional<std::string> refused = guard.refusal_of(key, path, normal_kept, Removal::kContents)) {
    stop_process(*refused);
  }
  if (dir_fd >= 0) return guard.remove_within(key, path, dir_fd, normal_kept);

  const UniqueFd fd = open_folder(AT_FDCWD, entry_name(path));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ok_status();
    if (errno == ELOOP) {
      stop_process(refusal_text(key, path, "it is a symbolic link now, and a removal never goes through one"));
    }
    return Err(from_io_error(errno));
  }
  return guard.remove_within(key, path, fd.get(), normal_kept);
}

}  // namespace velmora::zarn_direct_load
