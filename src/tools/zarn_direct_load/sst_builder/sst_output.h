#pragma once

// The output frame shared by the SST builders: where their files go, how each
// one is written, and when it is removed again.
//
// Folder and names
//   prepare_sst_folder(config) gives <import_tmp_dir>/sst, creating it with its
//   missing parents (permission bits 0777 less the umask). A folder that
//   exists already, or that another task creates meanwhile, is fine. Fails
//   with ConfigNotFound when import_tmp_dir is absent (ConfigManager::get has
//   printed its not-found line), ConfigFileError when it is not a text, and
//   the IoError converted from the I/O error when the folder cannot be made.
//   new_sst_stem() draws a random version-4 UUID, 36 lower-case hyphenated
//   characters; a vertex or index file is stem + SST_SUFFIX, the edge files
//   stem + "_edge" + SST_SUFFIX and stem + "_edge_prefix" + SST_SUFFIX.
//
// One file: SstOutput
//   `path` is the file's final name (ending in SST_SUFFIX). Until its finish
//   succeeded the file is written under `path` + kPartialSuffix
//   ("<name>.sst.partial"), so that a file that is still growing, or that a
//   killed run left behind, never carries a name that the upload takes.
//   SstOutput::open(path) makes RocksDB's default EnvOptions and Options and an
//   SstFileWriter over them, and opens the writer on the partial path. On
//   failure the objects are released and the IoError "failed to open
//   sst_writer for file <quoted path>, error = <library text>" is returned
//   (the library's text names the partial path); with
//   OpenFailureLog::kLibraryText the library text is first logged as an ERROR
//   event of target "tools" (the vertex and index builders do this, the edge
//   builder does not).
//
//   put(key, value) adds one entry; keys must come in strictly ascending byte
//   order. It returns
//     - kWritten when the entry is in the file;
//     - kOutOfOrder when the library refused it as an invalid argument (a key
//       not greater than the last accepted one); refusal_text() then holds
//       the library's text, and the writer goes on: the caller logs the row
//       and reads on;
//     - an IoError "sst writer put failed for file <quoted path>, error =
//       <library text>" for any other failure (a full disk, say). That ends
//       the file: it is removed at once and every later call fails. The
//       caller returns the error instead of reading on. (RocksDB 7 keeps a
//       failed write during a put to itself and reports it from finish();
//       the put itself then still succeeds.)
//   put allocates nothing; key and value are only read during the call.
//
//   finish() ends the file:
//     - kFinished: the writer finished and the file is complete, renamed from
//       its partial name to `path`;
//     - kEmptyRemoved: no entry was ever put; the library cannot finish such a
//       file and the server must not be offered it, so the writer is dropped
//       and the file removed. The caller logs that its input produced no
//       entries and still succeeds;
//     - an IoError "failed to finish sst_writer for file <quoted path>, error
//       = <library text>" when finishing fails; the file is removed;
//     - an IoError "failed to rename finished sst file <quoted partial path>
//       to <quoted path>, error = <I/O error>" when the rename fails; the
//       partial file is removed.
//   The RocksDB objects are released in every case.
//
//   Removal on every error path: an SstOutput that is destroyed (or
//   discard()ed) before a successful finish() abandons its writer and removes
//   its partial file. A builder can therefore simply return on any error
//   after the open, and no unfinished file is left in the SST folder; a
//   process that ends without unwinding leaves at most partial files, never
//   a final name. A removal that fails is logged as an ERROR event of target
//   "tools" and otherwise ignored, so that the error being returned stays the
//   one the caller sees.
//
//   Movable, not copyable; one thread at a time. Each builder call owns its
//   outputs from open to finish.
//
// Row cells: assign_cell
//   assign_cell(slot, text, type, nullable, property_name) converts one CSV
//   cell of the named property as Value::from_string_value does, into a value
//   slot that is reused from row to row: String and Text cells are copied
//   into the slot's own string, so that once the slot holds a string of that
//   size nothing is allocated. An
//   empty cell gives String("") for a string property and None for every
//   other type; None in a property that is not nullable is refused (the record
//   would be short by that field), with ValueTransformError "empty value for
//   the property <quoted name>, which is not nullable". Other failures are
//   those of Value::from_string_value. On failure the slot's content is
//   unspecified.
//
// Input and row loop helpers: check_input_exists, next_csv_record, convert_cells
//   next_csv_record(reader, record, counts, failure) reads the next data
//   record of a builder's input into `record`: true for a record, false at
//   the end. A record that the reader rejects (field count, UTF-8) is logged
//   as ERROR "csv parse error: <reader's text>", counted, and skipped. An
//   input failure is logged the same way and also ends the reading with
//   false, its IoError in `failure`, which the builder returns: the rest of
//   the file is lost, and offering the part before it as a complete
//   conversion would lose those rows silently.
//   convert_cells(cells, record, values) converts the record's cells into
//   `values` (one value per cell, in order) with assign_cell. At the first
//   failure it logs ERROR "convert string to target value failed, row = ...,
//   error = ..." and returns false; the row is then skipped by the caller.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/data_type/value.h"
#include "common/error/result.h"
#include "common/util/duration_timer.h"
#include "common/util/number_parse.h"
#include "common/velmora_log/log.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/csv_reader.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

Result<std::filesystem::path> prepare_sst_folder(const ConfigManager& config);

std::string new_sst_stem();

// Appended to an SST file's final name while it is written.
inline constexpr std::string_view kPartialSuffix = ".partial";

// Whether `name` (a file name alone) is that of an SST file still being
// written, or left unfinished: it ends in SST_SUFFIX + kPartialSuffix.
bool is_partial_sst_name(std::string_view name);

class SstOutput {
 public:
  enum class OpenFailureLog : uint8_t { kNone, kLibraryText };
  enum class PutOutcome : uint8_t { kWritten, kOutOfOrder };
  enum class FinishOutcome : uint8_t { kFinished, kEmptyRemoved };

  static Result<SstOutput> open(std::filesystem::path path,
                                OpenFailureLog log = OpenFailureLog::kLibraryText);

  SstOutput(SstOutput&& other) noexcept;
  SstOutput& operator=(SstOutput&& other) noexcept;
  SstOutput(const SstOutput&) = delete;
  SstOutput& operator=(const SstOutput&) = delete;
  ~SstOutput();

  Result<PutOutcome> put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    return put(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
               std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  Result<PutOutcome> put(std::string_view key, std::string_view value) {
    if (put_entry(key, value)) return PutOutcome::kWritten;
    return put_failure();
  }

  // The library's text of the last kOutOfOrder refusal.
  const std::string& refusal_text() const;

  Result<FinishOutcome> finish();

  // Abandons the writer and removes the file now; a no-op once finished.
  void discard();

  // The final path and name, also before the finish.
  const std::filesystem::path& path() const;
  // The final file name alone (stem and suffix), for log lines.
  std::string file_name() const;
  // Entries accepted so far.
  uint64_t entries() const;

 private:
  struct Rep;
  explicit SstOutput(std::unique_ptr<Rep> rep);

  // Adds the entry; true when it is in the file. Otherwise the library's
  // status waits for put_failure, which gives put's outcome for it.
  bool put_entry(std::string_view key, std::string_view value);
  Result<PutOutcome> put_failure();

  std::unique_ptr<Rep> rep_;
};

Status assign_cell(Value& slot, std::string_view text, const ValueType& type, bool nullable,
                   std::string_view property_name);

// Records read and rejected by next_csv_record.
struct RecordCounts {
  uint64_t read = 0;
  uint64_t rejected = 0;
};

// next_csv_record's road after read_plain_record declined the record.
bool next_csv_record_verdict(CsvReader& reader, CsvRecord& record, RecordCounts& counts, Status& failure);

// Inline: every row of every builder comes this way.
[[gnu::always_inline]] inline bool next_csv_record(CsvReader& reader, CsvRecord& record, RecordCounts& counts,
                                                   Status& failure) {
  if (reader.read_plain_record(record)) [[likely]] {
    ++counts.read;
    return true;
  }
  return next_csv_record_verdict(reader, record, counts, failure);
}

// Whether the builder's input file exists (links followed). When it does not,
// logs the ERROR "<quoted path> not exist!" and fails with IoError carrying
// the quoted path alone.
Status check_input_exists(const std::filesystem::path& path, const std::string& quoted_path);

// The start of a conversion: check_input_exists, then the INFO "start
// processing csv file <quoted path>".
Status start_processing(const std::filesystem::path& path, const std::string& quoted_path);

// After the finish() of a builder's one SST file: for kEmptyRemoved logs the
// INFO "csv file <quoted path> produced no entries, so no sst file is kept
// (time usage = <elapsed>)" and returns true; else returns false.
bool report_no_entries(SstOutput::FinishOutcome finished, const std::string& quoted_path,
                       const DurationTimer& timer);

// The integer readings of the row loops load words of a field's bytes.
static_assert(CsvRecord::kFieldReadAhead >= number_parse::kPaddedReadAhead);

// A row's oid text, a field of a CsvRecord, read as
// number_parse::parse_int<uint64_t> reads it: the plain texts nearly every
// row holds inline, any other through parse_int. For a text that is no u64,
// `stop` is called with the error; it must not return (the run stops).
template <class Stop>
inline uint64_t read_oid(std::string_view text, Stop&& stop) {
  if (const std::optional<uint64_t> plain = number_parse::parse_plain_int_padded<uint64_t>(text)) return *plain;
  const Result<uint64_t> oid = number_parse::parse_int<uint64_t>(text);
  if (!oid.ok()) stop(oid.error());
  return *oid;
}

// One property cell of a row: the column its text is in, and how it converts.
struct CellPlan {
  size_t column = 0;
  ValueType type;
  bool nullable = false;
  std::string_view name;
};

// The record layout of a builder's value list: the kinds of `leading` (the
// vid of a vertex record), then for each cell the kind that its non-empty
// text converts to. Cell is CellPlan or a type derived from it.
template <class Cell>
kv::RecordLayout plan_record_layout(std::vector<Value::Kind> leading, std::span<const Cell> cells,
                                    const kv::NullIndexMap& nulls) {
  for (const Cell& cell : cells) leading.push_back(Value::string_value_kind(cell.type).value_or(Value::Kind::None));
  return kv::RecordLayout(std::move(leading), nulls);
}

// The ERROR of a row whose cell did not convert.
void log_conversion_failure(const CsvRecord& record, const ErrorCode& error);

// Cell is CellPlan or a type with the same members.
template <class Cell>
bool convert_cells(std::span<const Cell> cells, const CsvRecord& record, std::span<Value> values) {
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    const Status s = assign_cell(values[i], record[cell.column], cell.type, cell.nullable, cell.name);
    if (!s.ok()) {
      log_conversion_failure(record, s.error());
      return false;
    }
  }
  return true;
}

// The record of a builder's rows: `leading` UInt64 values (the vid of a
// vertex record), then one value per cell, encoded with the layout of
// plan_record_layout. Where the layout takes a writer and every cell's type
// is a number, a time, a Boolean, a String or a Text, a row goes from its
// cell texts straight into the record (kv::RecordLayout::Writer): no Value,
// no copy of a string cell. Conversions, failures, log lines and bytes are
// those of convert_cells and RecordLayout::encode_into, which stay the path
// of every other schema, of a builder that asks for the Values, and of a row
// that the writer refuses. One row at a time; reused from row to row.
class RowRecord {
 public:
  // Records of `data_version`.
  RowRecord(size_t leading, std::span<const CellPlan> cells, const kv::NullIndexMap& nulls, bool allow_direct,
            uint32_t data_version);
  // The record last written is a view of this object's own buffer.
  RowRecord(const RowRecord&) = delete;
  RowRecord& operator=(const RowRecord&) = delete;

  // Leading value i of the next rows, until it is set again.
  void set_leading(size_t i, uint64_t number) { leading_numbers_[i] = number; }

  // Converts the cells of `record`, which must stay as it is until
  // encode. At the first failure logs it as convert_cells does and
  // returns false: the row is skipped.
  bool convert(const CsvRecord& record);

  // The converted row as Values, or nothing when it was read straight from
  // its texts.
  std::span<const Value> values() const { return direct_ ? std::span<const Value>() : values_; }

  // The converted row's record, in a buffer of this object's that the next
  // convert or encode writes over.
  Result<std::span<const uint8_t>> encode() {
    if (direct_ && !written_.empty()) return written_;
    return encode_values();
  }

  // How one cell's text goes into the record.
  enum class Reading : uint8_t;

  // What the row loop reads of a cell: its column, its reading, its
  // position's null bit, and whether it may be null with its position
  // holding that bit (a null without one is refused).
  struct CellRead {
    size_t column;
    Reading reading;
    bool null_with_bit;
    uint32_t null_bit;
  };

 private:
  // A cell's text read the long way, into the record.
  Status read_cell(size_t i, std::string_view text, kv::RecordLayout::Writer& writer);
  Status convert_to_values();
  // encode for a row of Values, or of one the writer refused.
  Result<std::span<const uint8_t>> encode_values();

  size_t leading_;
  uint32_t data_version_;
  std::vector<CellPlan> cells_;
  std::vector<CellRead> reads_;
  kv::RecordLayout layout_;
  bool direct_ = false;
  std::vector<uint64_t> leading_numbers_;
  std::vector<Value> values_;
  // The record of the Values path.
  kv::Bytes value_bytes_;
  // The writer's scratch buffer.
  kv::Bytes record_bytes_;
  // The String and Text cells of the row being written, for its writer.
  std::vector<std::string_view> strings_;
  // The last convert's record in record_bytes_, or nothing when the writer
  // refused it.
  std::span<const uint8_t> written_;
  const CsvRecord* record_ = nullptr;
};

}  // namespace velmora::zarn_direct_load
