#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/result.h"
#include "common/proto/common.pb.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

// The index row encoders: for one vertex CSV file and one index of its vertex
// type, write the encoded index CSV file that the sort step orders and the
// index SST builders (index_csv.h) turn into SST files.
//
// Output: <import_tmp_dir>/indexes/<index_name>/<stem>_<index_name>.csv,
// where <stem> is the input file's last path component up to its first "."
// (part-00003.csv and part-00003.x.csv both give part-00003). No header row;
// one record per converted vertex row, in input order, in the configured CSV
// dialect. A key field holds the key bytes in decimal joined by ", ":
//   primary-key index: one key field per index property (graph id, partition
//                      0, key kind 7, index id, the property's value typed by
//                      the vertex schema's key_type), then the _oid cell as is
//   normal index:      one key field (graph id, partition 0, key kind 5,
//                      index id, every index property's value, then the
//                      complemented vid, 8 bytes big-endian)
//
// Both return success once the whole input was read, whether or not records
// were skipped (a record the CSV reader rejects, or one the writer cannot
// take for a reason other than an I/O failure); each file gets one INFO
// summary line with the counts. An input without data rows gives an empty
// file, which the sort step turns into a header alone. They fail, writing nothing or removing the
// half-written output, with:
//   IoError <quoted path>            the input file does not exist
//   InvalidSchemaInfo                index_name cannot name a folder (empty,
//                                    ".", "..", holding "/" or NUL)
//   SchemaNotMatch                   the header lacks a column for an index
//                                    property or for "_oid"
//   ConfigNotFound / ConfigFileError import_tmp_dir is absent / not a text
//   IoError                          the folder cannot be created, a file
//                                    cannot be opened, written or flushed
//   ValueTransformError and the      a cell does not convert (primary key
//   other conversion errors          "int64" text, normal index property,
//                                    normal index _oid), or a value kind the
//                                    index binary cannot encode; the whole
//                                    file fails
// A primary-key key_type other than "int64" and "string" stops the process
// at the first data row. Arguments are only read; safe to run for many files
// at once (each call owns its files).
namespace VertexCSV {

Status encode_pkoid_index(const std::filesystem::path& csv_path, const ConfigManager& config, uint32_t id,
                          const common::VertexSchemaMsg& vertex_schema, const common::IndexSchemaMsg& index_schema);
Status encode_normal_index(const std::filesystem::path& csv_path, const ConfigManager& config, uint32_t id,
                           const common::VertexSchemaMsg& vertex_schema, const common::IndexSchemaMsg& index_schema);

}  // namespace VertexCSV

// The encoded file name for an input path: "<stem>_<index_name>.csv", the
// stem being the last component up to its first "."; nullopt for a path
// without a last component (CodeUtil::last_component).
std::optional<std::string> encoded_index_file_name(const std::filesystem::path& csv_path,
                                                   std::string_view index_name);

// Whether a server-given index name can serve as the name of one folder: not
// empty, not "." or "..", no "/" and no NUL byte.
bool is_safe_folder_name(std::string_view name);

}  // namespace velmora::zarn_direct_load
