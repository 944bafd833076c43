#pragma once

// The configuration keys the loader reads, and the folders of a run that
// derive from them. Every part of the loader names a key or one of these
// folders through this header, so that a folder is spelled in one place.

#include <filesystem>
#include <string_view>

#include "common/error/result.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

// The flattened names (section, "_", key) of every key the loader reads. The
// log_ keys are read by LogInitializer, which lives below the loader and
// spells them itself.
namespace config_key {

inline constexpr std::string_view kPerformancePoolSize = "performance_pool_size";
inline constexpr std::string_view kServerEndpoints = "server_endpoints";
inline constexpr std::string_view kServerUser = "server_user";
inline constexpr std::string_view kServerPassword = "server_password";
inline constexpr std::string_view kServerConnectionBatchSize = "server_connection_batch_size";
inline constexpr std::string_view kServerConnectionTimeout = "server_connection_timeout";
inline constexpr std::string_view kImportGraphName = "import_graph_name";
inline constexpr std::string_view kImportSortedCsvDir = "import_sorted_csv_dir";
inline constexpr std::string_view kImportTmpDir = "import_tmp_dir";
inline constexpr std::string_view kImportPythonPath = "import_python_path";
inline constexpr std::string_view kImportDoSortCsv = "import_do_sort_csv";
inline constexpr std::string_view kImportDoEncodeKv = "import_do_encode_kv";
inline constexpr std::string_view kImportDoGenIndex = "import_do_gen_index";
inline constexpr std::string_view kImportReverseEdge = "import_reverse_edge";
inline constexpr std::string_view kImportDoUploadAndBulkload = "import_do_upload_and_bulkload";
inline constexpr std::string_view kImportServerImportPath = "import_server_import_path";
inline constexpr std::string_view kImportBackend = "import_backend";
inline constexpr std::string_view kImportChownOwner = "import_chown_owner";
inline constexpr std::string_view kImportRemoveTmpDir = "import_remove_tmp_dir";
inline constexpr std::string_view kImportCsvDelimiter = "import_csv_delimiter";
inline constexpr std::string_view kImportCsvQuote = "import_csv_quote";
inline constexpr std::string_view kImportCsvEscape = "import_csv_escape";
// Read by the sort script; the driver only keeps its removals away from it.
inline constexpr std::string_view kSortRawCsvDir = "sort_raw_csv_dir";
inline constexpr std::string_view kLogFilePath = "log_file_path";
inline constexpr std::string_view kLogFileName = "log_file_name";
inline constexpr std::string_view kLogEnv = "log_env";
inline constexpr std::string_view kLogEnableConsole = "log_enable_console";
inline constexpr std::string_view kLogEnableFile = "log_enable_file";
inline constexpr std::string_view kLogEnableAnsi = "log_enable_ansi";

}  // namespace config_key

// The folders of a run, with S the sorted CSV folder (import_sorted_csv_dir)
// and T the temporary folder (import_tmp_dir):
//
//   S              the sorted input CSV files, a folder per type
//   S/indexes      the sorted encoded index files
//   T              everything the run writes for itself
//   T/sst          the SST files
//   T/indexes      the encoded index CSV files, a folder per index
//   T/schema       the schema files
//   S/.zarn_direct_load.lock, T/.zarn_direct_load.lock
//                  held by the run that uses the folder (kLockFile)
//   S/.zarn_direct_load.unfinished_sort
//                  there while a sort into S runs (kUnfinishedSortMark)
//   T/.zarn_direct_load.unfinished_conversion
//                  there while the conversion fills T/sst
//                  (kUnfinishedConversionMark)
//   T/.zarn_direct_load.unfinished_upload
//                  there while the local upload moves the files of T/sst
//                  into the server's import folder (kUnfinishedUploadMark)
//
// Each function only builds the path; nothing is created or looked at on
// disk. Each fails with ConfigNotFound "config <key> not found; the <files>
// have no folder" when the key is absent (ConfigManager::get has printed its
// not-found line), and with ConfigFileError "config <key> must be a text"
// when the value is not a string.
namespace work_paths {

inline constexpr std::string_view kSstFolder = "sst";
inline constexpr std::string_view kIndexesFolder = "indexes";
inline constexpr std::string_view kSchemaFolder = "schema";
// The lock file of a running load, in T and in S (run_lock.h); nothing that
// reads S or T as input takes it, since every reader walks their folders.
inline constexpr std::string_view kLockFile = ".zarn_direct_load.lock";
// Left while a stage fills a folder and removed when it has succeeded, so
// that a later run which only reads the folder knows a stage that was
// killed or failed from one that finished.
inline constexpr std::string_view kUnfinishedSortMark = ".zarn_direct_load.unfinished_sort";
inline constexpr std::string_view kUnfinishedConversionMark = ".zarn_direct_load.unfinished_conversion";
inline constexpr std::string_view kUnfinishedUploadMark = ".zarn_direct_load.unfinished_upload";

Result<std::filesystem::path> sorted_csv_dir(const ConfigManager& config);
Result<std::filesystem::path> sorted_index_dir(const ConfigManager& config);
Result<std::filesystem::path> tmp_dir(const ConfigManager& config);
Result<std::filesystem::path> sst_dir(const ConfigManager& config);
Result<std::filesystem::path> index_csv_dir(const ConfigManager& config);
Result<std::filesystem::path> schema_dir(const ConfigManager& config);

}  // namespace work_paths

}  // namespace velmora::zarn_direct_load
