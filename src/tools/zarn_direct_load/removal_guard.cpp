#include "tools/zarn_direct_load/removal_guard.h"

#include <sys/stat.h>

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

// Absolute and weakly canonical, without a trailing separator, so that
// "/a/b/" and "/a/b" compare equal element by element.
fs::path resolve(const fs::path& path, std::error_code& ec) {
  fs::path abs = fs::absolute(path, ec);
  if (ec) return {};
  fs::path canonical = fs::weakly_canonical(abs, ec);
  if (ec) return {};
  while (!canonical.has_filename() && canonical.has_relative_path()) canonical = canonical.parent_path();
  return canonical;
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

// The entries of `folder` at `relative` (a path relative to the emptied
// folder) and below, but the kept ones and the folders leading to them.
Status remove_entries(const fs::path& folder, const fs::path& relative, const std::vector<fs::path>& kept) {
  std::error_code ec;
  std::vector<fs::path> names;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return Err(from_io_error(ec));

  for (const fs::path& name : names) {
    const fs::path entry_relative = relative / name;
    const auto is = [&](const fs::path& k) { return k == entry_relative; };
    if (std::any_of(kept.begin(), kept.end(), is)) continue;
    const fs::path entry = folder / name;
    const auto leads = [&](const fs::path& k) { return strictly_inside(entry_relative, k); };
    struct stat st;
    if (std::any_of(kept.begin(), kept.end(), leads) && ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      VELMORA_RETURN_IF_ERROR(remove_entries(entry, entry_relative, kept));
      continue;
    }
    fs::remove_all(entry, ec);
    if (ec) return Err(from_io_error(ec));
  }
  return ok_status();
}

}  // namespace

RemovalGuard::RemovalGuard(fs::path config_path, std::vector<KeptFolder> kept)
    : config_path_(std::move(config_path)), kept_(std::move(kept)) {}

std::optional<std::string> RemovalGuard::refusal(std::string_view key, const fs::path& path) const {
  const auto refuse = [&](std::string_view reason) {
    return fmt::format("refusing to remove {} (config {}): {}", text::quoted(path.native()), key, reason);
  };
  if (path.empty()) return refuse("the path is empty");

  std::error_code ec;
  const fs::path target = resolve(path, ec);
  if (ec) return refuse(fmt::format("it cannot be resolved: {}", from_io_error(ec).message()));
  if (target == target.root_path()) return refuse("it is a file-system root");

  fs::path cwd = fs::current_path(ec);
  if (!ec) cwd = resolve(cwd, ec);
  if (ec) return refuse(fmt::format("the working directory cannot be read: {}", from_io_error(ec).message()));
  if (holds(target, cwd)) return refuse("it is the working directory or holds it");

  fs::path config_dir = config_path_.parent_path();
  if (config_dir.empty()) config_dir = ".";
  const fs::path resolved_config_dir = resolve(config_dir, ec);
  if (ec) return refuse(fmt::format("the configuration file's folder cannot be resolved: {}",
                                    from_io_error(ec).message()));
  if (holds(target, resolved_config_dir)) return refuse("it is the configuration file's folder or holds it");

  for (const KeptFolder& kept : kept_) {
    const fs::path resolved = resolve(kept.path, ec);
    if (ec) {
      return refuse(fmt::format("the folder of config {} cannot be resolved: {}", kept.key,
                                from_io_error(ec).message()));
    }
    if (holds(target, resolved)) {
      return refuse(fmt::format("it is the folder of config {} ({}) or holds it", kept.key,
                                text::quoted(kept.path.native())));
    }
  }

  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    // A home setting that does not resolve names no folder to protect.
    const fs::path resolved_home = resolve(home, ec);
    if (!ec && holds(target, resolved_home)) return refuse("it is the home folder or holds it");
  }
  return std::nullopt;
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
  // Folders only: a setting that names a file by mistake must not cost it.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return Err(from_io_error(ENOTDIR));

  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Err(from_io_error(ec));
  return ok_status();
}

Status remove_contents(const RemovalGuard& guard, std::string_view key, const fs::path& path,
                       const std::vector<fs::path>& kept) {
  if (std::optional<std::string> refused = guard.refusal(key, path)) stop_process(*refused);

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok_status();
    return Err(from_io_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Err(from_io_error(ENOTDIR));

  std::vector<fs::path> normal_kept;
  normal_kept.reserve(kept.size());
  for (const fs::path& k : kept) normal_kept.push_back(k.lexically_normal());
  return remove_entries(path, fs::path(), normal_kept);
}

}  // namespace velmora::zarn_direct_load
