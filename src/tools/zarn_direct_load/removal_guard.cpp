#include "tools/zarn_direct_load/removal_guard.h"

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

// A folder the guard keeps: its resolved path, what it is (its device and
// inode, when it can be read here), and how a refusal names it ("the home
// folder", "the folder of config k (\"/p\")").
struct Protected {
  fs::path resolved;
  std::optional<Identity> identity;
  std::string what;
};

// An entry of a tree, as lstat and statx see it.
struct EntryKind {
  bool folder = false;
  bool link = false;
  bool mount_root = false;
  Identity identity;
};

// Fails with the errno of statx; ENOENT for an entry gone meanwhile.
int entry_kind(const fs::path& path, bool follow, EntryKind& kind) {
  struct statx stx;
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_INO, &stx) != 0) return errno;
  kind.folder = S_ISDIR(stx.stx_mode);
  kind.link = S_ISLNK(stx.stx_mode);
  kind.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  kind.identity = Identity{::makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino};
  return 0;
}

// What the folder at `path` is (links followed); nothing when it is none or
// cannot be read here.
std::optional<Identity> identity_of(const fs::path& path) {
  EntryKind kind;
  if (entry_kind(path, true, kind) != 0 || !kind.folder) return std::nullopt;
  return kind.identity;
}

// One pass over the tree of a removal: every folder in it is looked at
// before anything under it is touched, and the pass ends at a folder that
// is a mount point or of another file system (a removal, like rm
// --one-file-system, never goes there) or that is a kept folder by what it
// is (reached through a bind mount, it has another name). With `remove`
// the pass removes every entry but the kept names (relative to the root)
// and the folders leading to them; without, it only looks.
class TreeWalk {
 public:
  TreeWalk(const std::vector<Protected>& protect, dev_t root_dev, const std::vector<fs::path>& kept, bool remove)
      : protect_(protect), root_dev_(root_dev), kept_(kept), remove_(remove) {}

  // The entries of `folder` (at `relative` from the root) and below. A
  // reason to stop fills `refused` and ends the walk.
  Status walk(const fs::path& folder, const fs::path& relative) {
    std::error_code ec;
    std::vector<fs::path> names;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
    if (ec) return Err(from_io_error(ec));

    for (const fs::path& name : names) {
      const fs::path entry_relative = relative / name;
      if (std::find(kept_.begin(), kept_.end(), entry_relative) != kept_.end()) continue;
      const fs::path entry = folder / name;
      EntryKind kind;
      if (const int err = entry_kind(entry, false, kind)) {
        if (err == ENOENT) continue;
        return Err(from_io_error(err));
      }
      if (kind.folder) {
        if (kind.mount_root || kind.identity.dev != root_dev_) {
          refused = fmt::format("{} in it is a mount point, and a removal never goes into another file system",
                                text::quoted(entry.native()));
          return ok_status();
        }
        if (const Protected* p = protected_as(kind.identity)) {
          refused = fmt::format("{} in it is {}", text::quoted(entry.native()), p->what);
          return ok_status();
        }
        VELMORA_RETURN_IF_ERROR(walk(entry, entry_relative));
        if (refused) return ok_status();
        const auto leads = [&](const fs::path& k) { return strictly_inside(entry_relative, k); };
        if (!remove_ || std::any_of(kept_.begin(), kept_.end(), leads)) continue;
        if (::rmdir(entry.c_str()) != 0 && errno != ENOENT) return Err(from_io_error(errno));
      } else if (remove_ && ::unlink(entry.c_str()) != 0 && errno != ENOENT) {
        return Err(from_io_error(errno));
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
  const std::vector<Protected>& protect_;
  const dev_t root_dev_;
  const std::vector<fs::path>& kept_;
  const bool remove_;
};

std::string refusal_text(std::string_view key, const fs::path& path, std::string_view reason) {
  return fmt::format("refusing to remove {} (config {}): {}", text::quoted(path.native()), key, reason);
}

}  // namespace

RemovalGuard::RemovalGuard(fs::path config_path, std::vector<KeptFolder> kept)
    : config_path_(std::move(config_path)), kept_(std::move(kept)) {}

// The folders a removal must neither be nor hold, or the reason why the
// check cannot be made.
struct RemovalGuard::Protection {
  std::optional<std::string> failure;
  std::vector<Protected> folders;
};

RemovalGuard::Protection RemovalGuard::protection() const {
  Protection out;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) cwd = resolve(cwd, ec);
  if (ec) {
    out.failure = fmt::format("the working directory cannot be read: {}", from_io_error(ec).message());
    return out;
  }
  out.folders.push_back({cwd, identity_of(cwd), "the working directory"});

  fs::path config_dir = config_path_.parent_path();
  if (config_dir.empty()) config_dir = ".";
  const fs::path resolved_config_dir = resolve(config_dir, ec);
  if (ec) {
    out.failure = fmt::format("the configuration file's folder cannot be resolved: {}", from_io_error(ec).message());
    return out;
  }
  out.folders.push_back({resolved_config_dir, identity_of(resolved_config_dir), "the configuration file's folder"});

  for (const KeptFolder& kept : kept_) {
    // An empty setting names no folder.
    if (kept.path.empty()) continue;
    const fs::path resolved = resolve_kept(kept.path, ec);
    if (ec) {
      out.failure =
          fmt::format("the folder of config {} cannot be resolved: {}", kept.key, from_io_error(ec).message());
      return out;
    }
    out.folders.push_back({resolved, identity_of(kept.path),
                           fmt::format("the folder of config {} ({})", kept.key, text::quoted(kept.path.native()))});
  }

  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    // A home setting that does not resolve names no folder to protect.
    const fs::path resolved_home = resolve(home, ec);
    if (!ec) out.folders.push_back({resolved_home, identity_of(resolved_home), "the home folder"});
  }
  return out;
}

std::optional<std::string> RemovalGuard::refusal(std::string_view key, const fs::path& path) const {
  return refusal_of(key, path, {}, false);
}

std::optional<std::string> RemovalGuard::refusal_of(std::string_view key, const fs::path& path,
                                                    const std::vector<fs::path>& kept, bool enter_link) const {
  const auto refuse = [&](std::string_view reason) { return refusal_text(key, path, reason); };
  if (path.empty()) return refuse("the path is empty");

  std::error_code ec;
  const fs::path target = resolve(path, ec);
  if (ec) return refuse(fmt::format("it cannot be resolved: {}", from_io_error(ec).message()));
  if (target == target.root_path()) return refuse("it is a file-system root");

  const Protection protection = this->protection();
  if (protection.failure) return refuse(*protection.failure);
  for (const Protected& p : protection.folders) {
    if (holds(target, p.resolved)) return refuse(fmt::format("it is {} or holds it", p.what));
  }

  // What the removal goes through: a folder whole, and a link only where it
  // is emptied through; a link that is removed itself is never entered.
  EntryKind root;
  if (entry_kind(path, enter_link, root) != 0 || !root.folder) return std::nullopt;
  TreeWalk walk(protection.folders, root.identity.dev, kept, false);
  if (const Protected* p = walk.protected_as(root.identity)) return refuse(fmt::format("it is {}", p->what));
  if (Status walked = walk.walk(path, fs::path()); !walked.ok()) {
    return refuse(fmt::format("it cannot be looked through: {}", walked.error().message()));
  }
  if (walk.refused) return refuse(*walk.refused);
  return std::nullopt;
}

Status RemovalGuard::remove_within(std::string_view key, const fs::path& path, const std::vector<fs::path>& kept) const {
  const Protection protection = this->protection();
  if (protection.failure) stop_process(refusal_text(key, path, *protection.failure));
  EntryKind root;
  if (const int err = entry_kind(path, true, root)) return Err(from_io_error(err));
  TreeWalk walk(protection.folders, root.identity.dev, kept, true);
  VELMORA_RETURN_IF_ERROR(walk.walk(path, fs::path()));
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
  if (std::optional<std::string> refused = guard.refusal(key, path)) stop_process(*refused);

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return Err(from_io_error(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(from_io_error(errno));
    return ok_status();
  }
  // Folders only: a setting that names a file by mistake must not cost it.
  if (!S_ISDIR(st.st_mode)) return Err(from_io_error(ENOTDIR));

  VELMORA_RETURN_IF_ERROR(guard.remove_within(key, path, {}));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err(from_io_error(errno));
  return ok_status();
}

Status remove_contents(const RemovalGuard& guard, std::string_view key, const fs::path& path,
                       const std::vector<fs::path>& kept) {
  std::vector<fs::path> normal_kept;
  normal_kept.reserve(kept.size());
  for (const fs::path& k : kept) normal_kept.push_back(k.lexically_normal());
  if (std::optional<std::string> refused = guard.refusal_of(key, path, normal_kept, true)) stop_process(*refused);

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return Err(from_io_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Err(from_io_error(ENOTDIR));
  return guard.remove_within(key, path, normal_kept);
}

}  // namespace velmora::zarn_direct_load
