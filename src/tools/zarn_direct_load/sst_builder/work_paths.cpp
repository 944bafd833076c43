/*
 * Turns configuration keys into the folders of a run: each public function reads one text key
 * through folder_of, and the subfolder ones append a fixed folder name through sub_folder. Nothing
 * is created or checked on disk. An absent key gives ConfigNotFound and a value that is not a
 * string gives ConfigFileError, and either error reaches the caller unchanged.
 */
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

#include <optional>
#include <string>

namespace velmora::zarn_direct_load::work_paths {

namespace {

// The folder named by the text under `key`; `files` says what would go there,
// for the message when there is none.
Result<std::filesystem::path> folder_of(const ConfigManager& config, std::string_view key,
                                        std::string_view files) {
  const ConfigValue value = config.get(key);
  // A falsy value means the key is absent, and the message names both the key and the files that
  // lose their folder, e.g. "config import_tmp_dir not found; the sst files have no folder".
  if (!value) {
    std::string message = "config ";
    message.append(key).append(" not found; the ").append(files).append(" have no folder");
    return Err(ErrorCode::ConfigNotFound(std::move(message)));
  }
  // as_string gives nullopt for a value that is present but not a string, such as a number under
  // the key.
  const std::optional<std::string_view> dir = value.as_string();
  if (!dir.has_value()) {
    std::string message = "config ";
    message.append(key).append(" must be a text");
    return Err(ErrorCode::ConfigFileError(std::move(message)));
  }
  // The text becomes the path as it stands, with no normalisation and no existence check.
  return std::filesystem::path(*dir);
}

Result<std::filesystem::path> sub_folder(const ConfigManager& config, std::string_view key,
                                         std::string_view files, std::string_view name) {
  // A failed lookup returns before the join, and its message names the subfolder's files (e.g.
  // "schema files") rather than those of the parent folder.
  VELMORA_ASSIGN_OR_RETURN(std::filesystem::path dir, folder_of(config, key, files));
  return dir / name;
}

}  // namespace

Result<std::filesystem::path> sorted_csv_dir(const ConfigManager& config) {
  return folder_of(config, config_key::kImportSortedCsvDir, "sorted csv files");
}

Result<std::filesystem::path> sorted_index_dir(const ConfigManager& config) {
  // This uses the same "indexes" name as index_csv_dir but sits under the sorted folder S rather
  // than under T.
  return sub_folder(config, config_key::kImportSortedCsvDir, "sorted index files", kIndexesFolder);
}

Result<std::filesystem::path> tmp_dir(const ConfigManager& config) {
  return folder_of(config, config_key::kImportTmpDir, "temporary files");
}

Result<std::filesystem::path> sst_dir(const ConfigManager& config) {
  return sub_folder(config, config_key::kImportTmpDir, "sst files", kSstFolder);
}

Result<std::filesystem::path> index_csv_dir(const ConfigManager& config) {
  return sub_folder(config, config_key::kImportTmpDir, "index files", kIndexesFolder);
}

Result<std::filesystem::path> schema_dir(const ConfigManager& config) {
  return sub_folder(config, config_key::kImportTmpDir, "schema files", kSchemaFolder);
}

}  // namespace velmora::zarn_direct_load::work_paths
