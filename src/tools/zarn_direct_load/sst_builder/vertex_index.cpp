// Encoded index CSV record (one per vertex row, no header):
//
//   primary-key index: key field per index property ... , _oid cell
//   normal index:      key field
//
// A key field is the key's bytes in decimal joined by ", " ("0, 0, 0, 7").
//
//   primary-key key (kind 7): graph id: fixed32 BE | 00 | 07 | index id:
//                             fixed16 BE | index binary of the one value
//   normal key (kind 5):      graph id: fixed32 BE | 00 | 05 | index id:
//                             fixed16 BE | index binary of all values |
//                             ~vid: fixed64 BE
//
// The vid is that of the vertex's VertexKey (type id and oid); its complement
// is the tail of the vertex key, so equal indexed values of different vertices
// still give distinct normal keys. These are the server's stored key layouts
// and must not change.

#include "tools/zarn_direct_load/sst_builder/vertex_index.h"

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/data_type/key_kind.h"
#include "common/data_type/value.h"
#include "common/data_type/vertex.h"
#include "common/error/error_into.h"
#include "common/util/coding.h"
#include "common/util/number_parse.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/csv_writer.h"
#include "tools/zarn_direct_load/sst_builder/sst_output.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

namespace velmora::zarn_direct_load {

namespace {

constexpr std::string_view kTarget = "tools";
constexpr std::string_view kOidColumn = "_oid";
constexpr std::string_view kCsvSuffix = ".csv";

constexpr uint8_t kPartition = 0;

// The text of every byte value with the ", " that leads it in a key text,
// in one 8-byte word whose last byte is the text's length: ", 7", ", 42",
// ", 255".
struct ByteTexts {
  std::array<std::array<char, 8>, 256> text{};
  constexpr ByteTexts() {
    for (unsigned b = 0; b < 256; ++b) {
      std::array<char, 8>& t = text[b];
      size_t n = 0;
      t[n++] = ',';
      t[n++] = ' ';
      if (b >= 100) t[n++] = static_cast<char>('0' + b / 100);
      if (b >= 10) t[n++] = static_cast<char>('0' + b / 10 % 10);
      t[n++] = static_cast<char>('0' + b % 10);
      t[7] = static_cast<char>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

// Appends the key text: the bytes in decimal joined by ", ". Each byte's
// text goes out as one whole word from the table, the next overwriting what
// lies past its length, so the room of one more word is taken first and
// given back at the end. The first byte's text starts after its ", ".
void append_key_text(std::string& out, std::span<const uint8_t> key) {
  if (key.empty()) return;
  const size_t start = out.size();
  out.resize(start + key.size() * 5 + 8);
  char* const first = out.data() + start;
  const std::array<char, 8>& lead = kByteTexts.text[key[0]];
  std::memcpy(first, lead.data() + 2, 6);
  char* p = first + lead[7] - 2;
  for (const uint8_t b : key.subspan(1)) {
    const std::array<char, 8>& t = kByteTexts.text[b];
    std::memcpy(p, t.data(), 8);
    p += t[7];
  }
  out.resize(start + static_cast<size_t>(p - first));
}

// Appends a key's text as the field the writer would make of it, for a
// dialect whose form of a byte list is known. Every key holds at least the
// eight bytes of its prefix, so its text is a byte list.
void append_key_field(std::string& line, std::span<const uint8_t> key, CsvRecordEncoder::ByteListForm form,
                      char quote) {
  const bool quoted = form == CsvRecordEncoder::ByteListForm::kQuoted;
  if (quoted) line.push_back(quote);
  append_key_text(line, key);
  if (quoted) line.push_back(quote);
}

// Removes the encoded file on every way out but a completed one, so that a
// failed run never leaves a partial file for the sort step to pick up. A stop
// of the process runs no destructor, so it goes through stop() instead.
class EncodedFileGuard {
 public:
  explicit EncodedFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  EncodedFileGuard(const EncodedFileGuard&) = delete;
  EncodedFileGuard& operator=(const EncodedFileGuard&) = delete;
  ~EncodedFileGuard() {
    if (!kept_) remove();
  }
  void keep() { kept_ = true; }

  // Removes the file, then stops the process with `message`.
  [[noreturn]] void stop(std::string_view message) {
    remove();
    stop_process(message);
  }

 private:
  void remove() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) {
      // Not returned: the caller is already returning the error that matters.
      VLOG_ERROR(kTarget, "failed to remove unfinished encoded index file {}: {}",
                 text::quoted(path_.native()), from_io_error(ec).message());
    }
  }

  std::filesystem::path path_;
  bool kept_ = false;
};

Result<std::filesystem::path> prepare_index_folder(const ConfigManager& config, std::string_view index_name) {
  VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path indexes, work_paths::index_csv_dir(config));
  std::filesystem::path folder = indexes / index_name;
  std::error_code ec;
  // An existing folder, or one a concurrent task has just made, is success.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(from_io_error(ec));
  return folder;
}

ErrorCode missing_column(const std::filesystem::path& csv_path, std::string_view column,
                         std::string_view index_name) {
  std::string message = "csv file ";
  text::append_quoted(message, csv_path.native());
  message += " has no column ";
  text::append_quoted(message, column);
  message += " for the index ";
  text::append_quoted(message, index_name);
  return ErrorCode::SchemaNotMatch(std::move(message));
}

Result<size_t> find_column(const ColumnNameMapping& columns, const std::filesystem::path& csv_path,
                           std::string_view column, std::string_view index_name) {
  const auto it = columns.find(column);
  if (it == columns.end()) return Err(missing_column(csv_path, column, index_name));
  return it->second;
}

// A row that fails the whole file is reported with its place before the
// error is returned; the error itself stays the converter's or encoder's own.
void log_conversion_failure(const std::filesystem::path& csv_path, const CsvRecord& record,
                            const ErrorCode& error) {
  VLOG_ERROR(kTarget, "convert string to target value failed, row = {}, error = {}", record, error)
      .field("file", csv_path.native())
      .display("line", record.position().line);
}

void log_encode_failure(const std::filesystem::path& csv_path, const CsvRecord& record, const ErrorCode& error) {
  VLOG_ERROR(kTarget, "encode index key failed, row = {}, error = {}", record, error)
      .field("file", csv_path.native())
      .display("line", record.position().line);
}

Status encode_key(const std::filesystem::path& csv_path, const CsvRecord& record, kv::Bytes& key, uint32_t id,
                  uint8_t key_kind, uint16_t index_id, std::span<const Value> values) {
  key.clear();
  Status s = kv::encode_unique_index_scan_prefix_into(key, id, kPartition, key_kind, index_id, values);
  if (!s.ok()) log_encode_failure(csv_path, record, s.error());
  return s;
}

struct RowCounts {
  RecordCounts records;  // read, and rejected by the CSV reader
  uint64_t written = 0;
  uint64_t write_errors = 0;
};

// Primary-key index: one key per index property, typed by the key_type.
class PkOidRowEncoder {
 public:
  PkOidRowEncoder(const std::filesystem::path& csv_path, uint32_t id, const common::VertexSchemaMsg& vertex_schema,
                  const common::IndexSchemaMsg& index_schema)
      : csv_path_(csv_path),
        id_(id),
        index_id_(static_cast<uint16_t>(index_schema.index_id())),
        key_type_name_(vertex_schema.key_type()),
        index_schema_(index_schema) {
    if (key_type_name_ == "int64") {
      key_type_ = KeyType::kInt64;
    } else if (key_type_name_ == "string") {
      key_type_ = KeyType::kString;
      slot_ = Value::String(std::string());
    }
  }

  static constexpr std::string_view kFinishedEvent = "finished encoding csv file {}, time usage = {}";

  void plan() {}

  Status prepare(const ColumnNameMapping& columns, const CsvRecordEncoder& csv) {
    csv_ = &csv;
    form_ = csv.byte_list_form();
    for (const common::IndexPropertyMsg& property : index_schema_.properties()) {
      VELMORA_ASSIGN_OR_RETURN(const size_t col,
                               find_column(columns, csv_path_, property.property_name(), index_schema_.index_name()));
      key_columns_.push_back(col);
    }
    VELMORA_ASSIGN_OR_RETURN(oid_column_, find_column(columns, csv_path_, kOidColumn, index_schema_.index_name()));
    key_texts_.resize(key_columns_.size());
    fields_.resize(key_columns_.size() + 1);
    return ok_status();
  }

  Status encode(const CsvRecord& record, EncodedFileGuard& file) {
    if (key_type_ == KeyType::kUnsupported) {
      file.stop(fmt::format("doesn't support primary key of type {}", key_type_name_));
    }
    for (size_t i = 0; i < key_columns_.size(); ++i) {
      const std::string_view cell = record[key_columns_[i]];
      if (key_type_ == KeyType::kInt64) {
        Result<int64_t> number = number_parse::parse_int<int64_t>(cell);
        if (!number.ok()) {
          log_conversion_failure(csv_path_, record, number.error());
          return Err(std::move(number).error());
        }
        slot_ = Value::Int64(*number);
      } else {
        slot_.as_string().assign(cell);
      }
      VELMORA_RETURN_IF_ERROR(
          encode_key(csv_path_, record, key_, id_, key_kind::kPrimaryKeyIndex, index_id_, std::span(&slot_, 1)));
      if (form_ == CsvRecordEncoder::ByteListForm::kAsAnyField) {
        key_texts_[i].clear();
        append_key_text(key_texts_[i], key_);
        fields_[i] = key_texts_[i];
      } else {
        if (i == 0) line_.clear();
        if (i != 0) line_.push_back(csv_->delimiter());
        append_key_field(line_, key_, form_, csv_->quote());
      }
    }
    fields_.back() = record[oid_column_];
    if (form_ != CsvRecordEncoder::ByteListForm::kAsAnyField) {
      line_.push_back(csv_->delimiter());
      csv_->append_field(fields_.back(), fields_.size(), line_);
      line_.push_back('\n');
    }
    return ok_status();
  }

  Status write(CsvWriter& writer) const {
    if (form_ == CsvRecordEncoder::ByteListForm::kAsAnyField) return writer.write_record(fields_);
    return writer.write_encoded(line_);
  }

 private:
  enum class KeyType : uint8_t { kUnsupported, kInt64, kString };

  const std::filesystem::path& csv_path_;
  uint32_t id_;
  uint16_t index_id_;
  const std::string& key_type_name_;
  const common::IndexSchemaMsg& index_schema_;
  KeyType key_type_ = KeyType::kUnsupported;
  std::vector<size_t> key_columns_;
  size_t oid_column_ = 0;
  Value slot_;
  kv::Bytes key_;
  const CsvRecordEncoder* csv_ = nullptr;
  CsvRecordEncoder::ByteListForm form_ = CsvRecordEncoder::ByteListForm::kAsAnyField;
  // The record, encoded by the row when the form of its key texts is known,
  // else its fields for the writer to encode.
  std::string line_;
  std::vector<std::string> key_texts_;
  std::vector<std::string_view> fields_;
};

// Normal index: one key over every index property, ended by the vertex.
class NormalRowEncoder {
 public:
  NormalRowEncoder(const std::filesystem::path& csv_path, uint32_t id, const common::VertexSchemaMsg& vertex_schema,
                   const common::IndexSchemaMsg& index_schema)
      : csv_path_(csv_path),
        id_(id),
        index_id_(static_cast<uint16_t>(index_schema.index_id())),
        vertex_type_id_(vertex_schema.vertex_type_id()),
        vertex_schema_(vertex_schema),
        index_schema_(index_schema) {}

  static constexpr std::string_view kFinishedEvent = "finished encoding vertex csv file {}, time usage = {}";

  // Before any file exists: an index property that the vertex type lacks
  // stops the process here.
  void plan() {
    types_ = CodeUtil::build_property_type_name_mapping(vertex_schema_.properties(), index_schema_.properties());
  }

  Status prepare(const ColumnNameMapping& columns, const CsvRecordEncoder& csv) {
    csv_ = &csv;
    form_ = csv.byte_list_form();
    const PropertyTypeNameMapping& types = types_;
    for (const common::IndexPropertyMsg& index_property : index_schema_.properties()) {
      const std::string& name = index_property.property_name();
      VELMORA_ASSIGN_OR_RETURN(const size_t col, find_column(columns, csv_path_, name, index_schema_.index_name()));
      Cell cell{col, types.find(name)->second, false, &name};
      for (const common::PropertyMsg& property : vertex_schema_.properties()) {
        if (property.property_name() == name) {
          cell.nullable = property.nullable();
          break;
        }
      }
      cells_.push_back(cell);
    }
    VELMORA_ASSIGN_OR_RETURN(oid_column_, find_column(columns, csv_path_, kOidColumn, index_schema_.index_name()));
    values_.resize(cells_.size());
    fields_.resize(1);
    return ok_status();
  }

  Status encode(const CsvRecord& record, EncodedFileGuard& /*file*/) {
    for (size_t i = 0; i < cells_.size(); ++i) {
      const Cell& cell = cells_[i];
      Status assigned = assign_cell(values_[i], record[cell.column], cell.type, cell.nullable, *cell.name);
      if (!assigned.ok()) {
        log_conversion_failure(csv_path_, record, assigned.error());
        return assigned;
      }
    }
    Result<uint64_t> oid = number_parse::parse_int<uint64_t>(record[oid_column_]);
    if (!oid.ok()) {
      log_conversion_failure(csv_path_, record, oid.error());
      return Err(std::move(oid).error());
    }
    const VertexKey vid(vertex_type_id_, *oid);
    VELMORA_RETURN_IF_ERROR(encode_key(csv_path_, record, key_, id_, key_kind::kNormalIndex, index_id_, values_));
    put_fixed64_be(key_, ~vid.vid);
    key_text_.clear();
    if (form_ == CsvRecordEncoder::ByteListForm::kAsAnyField) {
      append_key_text(key_text_, key_);
      fields_[0] = key_text_;
    } else {
      append_key_field(key_text_, key_, form_, csv_->quote());
      key_text_.push_back('\n');
    }
    return ok_status();
  }

  Status write(CsvWriter& writer) const {
    if (form_ == CsvRecordEncoder::ByteListForm::kAsAnyField) return writer.write_record(fields_);
    return writer.write_encoded(key_text_);
  }

 private:
  struct Cell {
    size_t column;
    ValueType type;
    bool nullable;
    const std::string* name;
  };

  const std::filesystem::path& csv_path_;
  uint32_t id_;
  uint16_t index_id_;
  uint32_t vertex_type_id_;
  const common::VertexSchemaMsg& vertex_schema_;
  const common::IndexSchemaMsg& index_schema_;
  PropertyTypeNameMapping types_;
  std::vector<Cell> cells_;
  size_t oid_column_ = 0;
  std::vector<Value> values_;
  kv::Bytes key_;
  const CsvRecordEncoder* csv_ = nullptr;
  CsvRecordEncoder::ByteListForm form_ = CsvRecordEncoder::ByteListForm::kAsAnyField;
  // The key text, or the whole encoded record when the form of a key text is
  // known.
  std::string key_text_;
  std::vector<std::string_view> fields_;
};

template <class RowEncoder>
Status encode_index_file(const std::filesystem::path& csv_path, const ConfigManager& config,
                         const common::VertexSchemaMsg& vertex_schema, const common::IndexSchemaMsg& index_schema,
                         RowEncoder& encoder) {
  VELMORA_RETURN_IF_ERROR(check_input_exists(csv_path, text::quoted(csv_path.native())));
  VLOG_INFO(kTarget, "start encoding vertex csv file {}", text::quoted(csv_path.native()));
  const auto start = std::chrono::steady_clock::now();

  // The name comes from the server and becomes a folder: it must stay one
  // folder inside "indexes".
  const std::string& index_name = index_schema.index_name();
  if (!is_safe_folder_name(index_name)) {
    return Err(ErrorCode::InvalidSchemaInfo(
        fmt::format("index name {} cannot be used as a folder name", text::quoted(index_name))));
  }
  const std::optional<std::string> file_name = encoded_index_file_name(csv_path, index_name);
  if (!file_name.has_value()) {
    return Err(ErrorCode::IoError(fmt::format("path {} has no file name", text::quoted(csv_path.native()))));
  }
  VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path folder, prepare_index_folder(config, index_name));
  const std::filesystem::path out_path = folder / *file_name;

  encoder.plan();
  VELMORA_ASSIGN_OR_RETURN(CsvWriter writer, CodeUtil::build_csv_writer(out_path, config));
  EncodedFileGuard guard(out_path);
  VELMORA_ASSIGN_OR_RETURN(CsvReader reader, CodeUtil::build_csv_reader(csv_path, config));
  VELMORA_ASSIGN_OR_RETURN(const std::span<const std::string_view> headers, reader.headers());
  VELMORA_ASSIGN_OR_RETURN(const ColumnNameMapping columns,
                           CodeUtil::build_column_name_mapping(headers, vertex_schema.properties()));
  VELMORA_RETURN_IF_ERROR(encoder.prepare(columns, writer.encoder()));

  RowCounts counts;
  CsvRecord record;
  Status input;
  while (next_csv_record(reader, record, counts.records, input)) {
    VELMORA_RETURN_IF_ERROR(encoder.encode(record, guard));
    Status written = encoder.write(writer);
    if (!written.ok()) {
      // A failed write of the buffer fails every later record as well, and
      // the file would lack what was lost.
      if (written.error().kind() == ErrorCode::Kind::IoError) return written;
      VLOG_ERROR(kTarget, "csv writer write error: {},\nrecord: {}", written.error().message(), record);
      ++counts.write_errors;
      continue;
    }
    ++counts.written;
  }
  VELMORA_RETURN_IF_ERROR(input);
  // Records still in the buffer are part of the result: a failed flush fails
  // the file.
  VELMORA_RETURN_IF_ERROR(writer.flush());

  const std::string quoted_path = text::quoted(csv_path.native());
  VLOG_INFO(kTarget, "csv file {}: {} rows read, {} written, {} skipped ({} csv parse errors, {} write errors)",
            quoted_path, counts.records.read, counts.written, counts.records.rejected + counts.write_errors,
            counts.records.rejected, counts.write_errors);
  VLOG_INFO(kTarget, RowEncoder::kFinishedEvent, quoted_path,
            text::duration_text(std::chrono::steady_clock::now() - start));
  guard.keep();
  return ok_status();
}

}  // namespace

Status VertexCSV::encode_pkoid_index(const std::filesystem::path& csv_path, const ConfigManager& config, uint32_t id,
                                     const common::VertexSchemaMsg& vertex_schema,
                                     const common::IndexSchemaMsg& index_schema) {
  PkOidRowEncoder encoder(csv_path, id, vertex_schema, index_schema);
  return encode_index_file(csv_path, config, vertex_schema, index_schema, encoder);
}

Status VertexCSV::encode_normal_index(const std::filesystem::path& csv_path, const ConfigManager& config, uint32_t id,
                                      const common::VertexSchemaMsg& vertex_schema,
                                      const common::IndexSchemaMsg& index_schema) {
  NormalRowEncoder encoder(csv_path, id, vertex_schema, index_schema);
  return encode_index_file(csv_path, config, vertex_schema, index_schema, encoder);
}

std::optional<std::string> encoded_index_file_name(const std::filesystem::path& csv_path,
                                                        std::string_view index_name) {
  const std::optional<std::string_view> last = CodeUtil::last_component(csv_path.native());
  if (!last.has_value()) return std::nullopt;
  // Up to the first ".", so part-1.sorted.csv gives part-1, where
  // std::filesystem::path::stem() would give part-1.sorted.
  const std::string_view stem = last->substr(0, last->find('.'));
  std::string name;
  name.reserve(stem.size() + 1 + index_name.size() + kCsvSuffix.size());
  name.append(stem).append("_").append(index_name).append(kCsvSuffix);
  return name;
}

bool is_safe_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace velmora::zarn_direct_load
