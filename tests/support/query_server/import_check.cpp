/*
 * Checks the files an import task lists before they are loaded. The task id and every file name
 * must be plain names, and each file must appear once, as a regular file in the task folder with
 * the listed size and CRC-32. check_import_files walks the list in order and gathers every problem
 * instead of stopping at the first. It then fails with all of them joined by "; ", while
 * file_problem does the per-file filesystem and checksum checks.
 */
#include "support/query_server/import_check.h"

#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/file_system/checksum.h"
#include "common/util/text.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/vertex_index.h"

namespace velmora::testing {
namespace {

// What is wrong with one listed file, or nothing.
std::string file_problem(const std::filesystem::path& path, const query::ImportFileMeta& meta) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink is reported as not a regular file even when
  // its target is one. The error_code form keeps a vanished file from throwing.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return "is missing";
  if (!std::filesystem::is_regular_file(status)) return "is not a regular file";
  const Result<file_system::ChecksumAndSize> actual = file_system::calc_checksum_and_size(path);
  if (!actual.ok()) return "cannot be read: " + actual.error().message();
  // Size is compared before the CRC-32, so a file with both wrong reports only its size.
  if (actual->size != meta.file_size()) {
    return fmt::format("has {} bytes, {} listed", actual->size, meta.file_size());
  }
  if (actual->crc32 != meta.checksum()) {
    return fmt::format("has CRC-32 {}, {} listed", actual->crc32, meta.checksum());
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> task_folder(const std::filesystem::path& import_dir, std::string_view task_id) {
  // The id is checked before it is joined to import_dir, so a bad id never becomes a path.
  if (!zarn_direct_load::is_safe_folder_name(task_id)) {
    return Err(ErrorCode::InvalidRequestError("task id " + text::quoted(task_id) +
                                              " is not a plain folder name"));
  }
  return import_dir / std::string(task_id);
}

Result<std::vector<std::filesystem::path>> check_import_files(const std::filesystem::path& import_dir,
                                                              std::string_view task_id,
                                                              const ImportFileList& files) {
  VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path folder, task_folder(import_dir, task_id));
  std::error_code ec;
  // With the error_code overload, a folder that cannot be examined is reported the same way as a
  // missing one.
  if (!std::filesystem::is_directory(folder, ec)) {
    return Err(ErrorCode::IoError("the folder of task " + text::quoted(task_id) + " does not exist"));
  }
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> seen;
  for (const query::ImportFileMeta& meta : files) {
    // The suffixed name is built before the name check because it is also the key for duplicate
    // detection.
    const std::string name = meta.file_name() + std::string(zarn_direct_load::SST_SUFFIX);
    if (!zarn_direct_load::is_safe_folder_name(meta.file_name())) {
      problems.push_back("file name " + text::quoted(meta.file_name()) + " is not a plain file name");
      continue;
    }
    // The first listing of a name stays valid; each later listing of the same name is reported and
    // skipped.
    if (!seen.insert(name).second) {
      problems.push_back("file " + text::quoted(name) + " is listed twice");
      continue;
    }
    const std::filesystem::path path = folder / name;
    if (std::string problem = file_problem(path, meta); !problem.empty()) {
      problems.push_back("file " + text::quoted(name) + " of task " + text::quoted(task_id) + " " + problem);
      continue;
    }
    // Only files without problems reach paths, and paths is returned only when no problem was
    // found, so it then holds every listed file in list order.
    paths.push_back(path);
  }
  if (!problems.empty()) {
    std::string message;
    for (const std::string& p : problems) {
      if (!message.empty()) message += "; ";
      message += p;
    }
    return Err(ErrorCode::SstFileCorruptedError(std::move(message)));
  }
  return paths;
}

}  // namespace velmora::testing
