#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/data_type/value.h"
#include "common/error/result.h"
#include "common/proto/common.pb.h"
#include "common/proto/query.pb.h"
#include "store/kv/utils/null_index_map.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/sst_builder/csv_reader.h"
#include "tools/zarn_direct_load/sst_builder/csv_writer.h"

namespace velmora::zarn_direct_load {

// The text that ends every SST file name the builders create.
inline constexpr std::string_view SST_SUFFIX = ".sst";

// For each property position of a property list (0-based), the header column
// (0-based) whose text equals the property's name, or nullopt when no header
// text does. Indexed by property position; one slot per property.
using ColumnMapping = std::vector<std::optional<size_t>>;

// Hash that lets a string-keyed map be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Header text -> column, for the header texts that equal a property name
// (the first column of each). Searchable by string_view without a copy.
using ColumnNameMapping = std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>;

// Index property name -> declared type of the vertex property of that name.
using PropertyTypeNameMapping = std::unordered_map<std::string, ValueType, TextHash, std::equal_to<>>;

using PropertyList = google::protobuf::RepeatedPtrField<common::PropertyMsg>;
using IndexPropertyList = google::protobuf::RepeatedPtrField<common::IndexPropertyMsg>;

// The operations the SST builders and the loader driver share. No state; every
// call builds its result afresh and all of them are safe to call from many
// tasks at once.
//
// The CSV dialect is read from the configuration keys import_csv_delimiter,
// import_csv_quote and import_csv_escape, in that order: the first byte of
// each text value. A key that is missing (ConfigManager::get prints its
// not-found line), not a text, or an empty text stops the process with a
// message naming the key. So does a dialect that csv_dialect_fault refuses (a
// byte that is NUL, CR or LF, a delimiter equal to the quote or the escape),
// with its message naming the keys, for example "config import_csv_delimiter
// and import_csv_quote give the same byte '|'; ...". A quote equal to the
// escape is allowed.
struct CodeUtil {
  // Reads and judges the configured dialect as build_csv_reader and
  // build_csv_writer do, stopping the process the same way; for the driver,
  // before any work.
  static void check_csv_dialect(const ConfigManager& config);

  // Opens `path` for reading with the configured dialect; nothing is read
  // yet. Fails with IoError "failed to build csv reader for file <quoted
  // path>, <reader's error text>".
  static Result<CsvReader> build_csv_reader(const std::filesystem::path& path, const ConfigManager& config);

  // Creates (or truncates) `path` for writing with the configured dialect.
  // Fails with IoError "failed to build csv writer for file <quoted path>,
  // <writer's error text>".
  static Result<CsvWriter> build_csv_writer(std::filesystem::path path, const ConfigManager& config);

  // Header texts are compared with property names byte for byte; the first
  // equal header text wins. Never fails.
  static Result<ColumnMapping> build_column_mapping(std::span<const std::string_view> headers,
                                                    const PropertyList& properties);
  static Result<ColumnNameMapping> build_column_name_mapping(std::span<const std::string_view> headers,
                                                             const PropertyList& properties);

  // The declared type of each property, in list order (ValueType::from of
  // its property_type). Never fails.
  static Result<std::vector<ValueType>> build_property_type(const PropertyList& properties);

  // For each index property, the declared type of the first vertex property
  // of the same name. An index property that names no vertex property is a
  // schema inconsistency: the process stops with a message naming it.
  static PropertyTypeNameMapping build_property_type_name_mapping(const PropertyList& properties,
                                                                  const IndexPropertyList& index_properties);

  // Nullable properties numbered 0, 1, 2 ... in list order, by position.
  static kv::NullIndexMap generate_null_index_map(const PropertyList& properties);

  // Whether the existing path's last component ends with ".csv" (exactly, so
  // "data.CSV" does not count; a directory can count). The path is looked up
  // following symbolic links; failing that, IoError "file at path <quoted
  // path> does NOT exist". A path without a last component, or whose last
  // component is not UTF-8, stops the process.
  static Result<bool> is_csv(const std::filesystem::path& path);

  // The description of a finished SST file: its name without ".sst", the
  // CRC-32 and size of its content, and 0. Fails with the IoError of reading
  // the file. A path without a last component, or one that is not UTF-8 or
  // does not end with ".sst", stops the process.
  static Result<query::ImportFileMeta> get_file_meta(const std::filesystem::path& path);

  // The last component of `path`, passing over trailing separators and "."
  // components ("a/b/", "a/b/." and "a//b" all give "b"); nullopt for a path
  // that is empty, is the root or ".", or ends in "..". The view is into
  // `path`. (std::filesystem::path::filename gives "" for "a/b/".)
  static std::optional<std::string_view> last_component(std::string_view path);
};

}  // namespace velmora::zarn_direct_load
