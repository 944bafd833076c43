/*
 * Reads the configured CSV dialect and builds CSV readers and writers with it. It also maps CSV
 * header columns and index properties onto a vertex type's property list, and numbers the nullable
 * properties for the null index map. For paths, it decides whether a file is CSV and gives the
 * name, checksum and size of a finished SST file. Each CodeUtil call stands alone: the dialect is
 * read again through read_dialect for each reader or writer, so check_csv_dialect can stop a bad
 * configuration before any file is touched. File names come from last_component and must be UTF-8.
 */
#include "tools/zarn_direct_load/sst_builder/code_util.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/file_system/checksum.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

namespace velmora::zarn_direct_load {

namespace {

constexpr std::string_view kCsvSuffix = ".csv";

// Only the first byte of the text counts: "||" gives '|', and a character of
// several bytes gives its first byte.
uint8_t dialect_byte(const ConfigManager& config, std::string_view key) {
  const ConfigValue value = config.get(key);
  // A ConfigValue that tests false means the key is absent; a present value of another type is
  // caught by as_string below.
  if (!value) stop_process(fmt::format("config {} is required for reading and writing csv files", key));
  const std::optional<std::string_view> text = value.as_string();
  if (!text.has_value() || text->empty()) {
    stop_process(fmt::format("config {} must be a text of at least one byte", key));
  }
  return static_cast<uint8_t>(text->front());
}

// The one place where the configured dialect is read and judged, so that the
// driver's check before any work and every builder's reader and writer agree.
CsvDialect read_dialect(const ConfigManager& config) {
  CsvDialect d;
  // Read in this order, so a missing delimiter stops the process before quote or escape is looked
  // at.
  d.delimiter = dialect_byte(config, config_key::kImportCsvDelimiter);
  d.quote = dialect_byte(config, config_key::kImportCsvQuote);
  d.escape = dialect_byte(config, config_key::kImportCsvEscape);
  // The prefix and the key names let csv_dialect_fault's message name the config keys that clash.
  if (const std::optional<std::string> fault =
          csv_dialect_fault(d, {"config ", config_key::kImportCsvDelimiter, config_key::kImportCsvQuote,
                                config_key::kImportCsvEscape})) {
    stop_process(*fault);
  }
  return d;
}

// The last component as UTF-8 text; the callers cannot go on without one.
std::string_view file_name_text(const std::filesystem::path& path) {
  // The returned view points into path.native(), so it is valid only while `path` lives.
  const std::optional<std::string_view> name = CodeUtil::last_component(path.native());
  if (!name.has_value()) stop_process(fmt::format("path {} has no file name", text::quoted(path.native())));
  if (!text::is_valid_utf8(*name)) {
    stop_process(fmt::format("file name of path {} is not valid UTF-8", text::quoted(path.native())));
  }
  return *name;
}

// A linear scan: with headers "id", "name", "name" and the name "name", column 1 is returned and
// column 2 never is.
std::optional<size_t> first_equal_header(std::span<const std::string_view> headers, std::string_view name) {
  for (size_t col = 0; col < headers.size(); ++col) {
    if (headers[col] == name) return col;
  }
  return std::nullopt;
}

}  // namespace

void CodeUtil::check_csv_dialect(const ConfigManager& config) { (void)read_dialect(config); }

Result<CsvReader> CodeUtil::build_csv_reader(const std::filesystem::path& path, const ConfigManager& config) {
  const CsvDialect dialect = read_dialect(config);
  Result<CsvReader> reader = CsvReader::open(path, dialect);
  if (!reader.ok()) {
    return Err(ErrorCode::IoError(fmt::format("failed to build csv reader for file {}, {}",
                                              text::quoted(path.native()), reader.error().message())));
  }
  return reader;
}

Result<CsvWriter> CodeUtil::build_csv_writer(std::filesystem::path path, const ConfigManager& config) {
  const CsvDialect dialect = read_dialect(config);
  Result<CsvWriter> writer = CsvWriter::create(path, dialect);
  if (!writer.ok()) {
    return Err(ErrorCode::IoError(fmt::format("failed to build csv writer for file {}, {}",
                                              text::quoted(path.native()), writer.error().message())));
  }
  return writer;
}

Result<ColumnMapping> CodeUtil::build_column_mapping(std::span<const std::string_view> headers,
                                                     const PropertyList& properties) {
  // Sized to the property list up front, so every property has a slot that stays nullopt until a
  // header matches.
  ColumnMapping mapping(static_cast<size_t>(properties.size()));
  for (int p = 0; p < properties.size(); ++p) {
    mapping[static_cast<size_t>(p)] = first_equal_header(headers, properties.Get(p).property_name());
  }
  return mapping;
}

Result<ColumnNameMapping> CodeUtil::build_column_name_mapping(std::span<const std::string_view> headers,
                                                              const PropertyList& properties) {
  ColumnNameMapping mapping;
  for (const common::PropertyMsg& property : properties) {
    const std::optional<size_t> col = first_equal_header(headers, property.property_name());
    // try_emplace keeps the first entry when two properties share a name; both would find the same
    // column anyway.
    if (col.has_value()) mapping.try_emplace(std::string(headers[*col]), *col);
  }
  return mapping;
}

Result<std::vector<ValueType>> CodeUtil::build_property_type(const PropertyList& properties) {
  std::vector<ValueType> types;
  types.reserve(static_cast<size_t>(properties.size()));
  for (const common::PropertyMsg& property : properties) types.push_back(ValueType::from(property.property_type()));
  return types;
}

PropertyTypeNameMapping CodeUtil::build_property_type_name_mapping(const PropertyList& properties,
                                                                   const IndexPropertyList& index_properties) {
  PropertyTypeNameMapping mapping;
  for (const common::IndexPropertyMsg& index_property : index_properties) {
    const std::string& name = index_property.property_name();
    const common::PropertyMsg* found = nullptr;
    // The inner search stops at the first property of that name, so a repeated property name
    // resolves to its earliest declaration; a repeated index property name gets the same type
    // again.
    for (const common::PropertyMsg& property : properties) {
      if (property.property_name() == name) {
        found = &property;
        break;
      }
    }
    if (found == nullptr) {
      stop_process(fmt::format("index property {} is not a property of the vertex type", text::quoted(name)));
    }
    mapping.insert_or_assign(name, ValueType::from(found->property_type()));
  }
  return mapping;
}

kv::NullIndexMap CodeUtil::generate_null_index_map(const PropertyList& properties) {
  kv::NullIndexMap map;
  map.reserve(static_cast<size_t>(properties.size()));
  uint32_t next_bit = 0;
  // Bits count only nullable properties: nullable flags false, true, false, true map position 1 to
  // bit 0 and position 3 to bit 1, and map.set is never called for positions 0 and 2.
  for (int p = 0; p < properties.size(); ++p) {
    if (properties.Get(p).nullable()) map.set(static_cast<size_t>(p), next_bit++);
  }
  return map;
}

Result<bool> CodeUtil::is_csv(const std::filesystem::path& path) {
  struct stat st;
  // ::stat follows symbolic links, so a link needs an existing target, while the suffix test reads
  // the link's own name.
  if (::stat(path.c_str(), &st) != 0) {
    // The operating system's reason is not part of this answer.
    return Err(ErrorCode::IoError(fmt::format("file at path {} does NOT exist", text::quoted(path.native()))));
  }
  return file_name_text(path).ends_with(kCsvSuffix);
}

Result<query::ImportFileMeta> CodeUtil::get_file_meta(const std::filesystem::path& path) {
  const std::string_view name = file_name_text(path);
  // The name is checked before the file is read, so a misnamed path stops the process without any
  // file I/O.
  if (!name.ends_with(SST_SUFFIX)) {
    stop_process(fmt::format("file name of path {} does not end with {}", text::quoted(path.native()),
                             text::quoted(SST_SUFFIX)));
  }
  VELMORA_ASSIGN_OR_RETURN(const file_system::ChecksumAndSize sum, file_system::calc_checksum_and_size(path));
  query::ImportFileMeta meta;
  // ends_with guarantees the name is at least as long as the suffix: "part-3.sst" gives "part-3",
  // and ".sst" alone gives an empty name.
  meta.set_file_name(std::string(name.substr(0, name.size() - SST_SUFFIX.size())));
  meta.set_checksum(sum.crc32);
  meta.set_file_size(sum.size);
  meta.set_aux_value(0);
  return meta;
}

std::optional<std::string_view> CodeUtil::last_component(std::string_view path) {
  // Each round first trims the trailing slashes, so "a/b/" and "a/b//" reach the same component,
  // and "/" becomes empty and gives nullopt.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    const size_t slash = path.rfind('/');
    const std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Traces: "a//b" finds its last slash at 2 and returns "b"; "a/b/." finds ".", trims to "a/b"
    // and returns "b"; "/." trims to "" and gives nullopt.
    if (comp == "..") return std::nullopt;
    if (comp != ".") return comp;
    // A "." after other components names nothing of its own; one that
    // stands alone (".", "./") leaves no name at all.
    if (slash == std::string_view::npos) return std::nullopt;
    path = path.substr(0, slash);
  }
}

}  // namespace velmora::zarn_direct_load
