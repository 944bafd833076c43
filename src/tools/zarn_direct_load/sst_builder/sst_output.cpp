#include "tools/zarn_direct_load/sst_builder/sst_output.h"

#include <sys/stat.h>

#include <bit>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/status.h>

#include "common/data_type/extend_types.h"
#include "common/error/error_into.h"
#include "common/util/number_parse.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

namespace velmora::zarn_direct_load {

namespace {

constexpr std::string_view kTarget = "tools";

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    // Deliberately not returned: the caller is already on its way out with
    // the error that matters; a leftover file is reported here instead.
    VLOG_ERROR(kTarget, "failed to remove unfinished sst file {}: {}", text::quoted(path.native()),
               from_io_error(ec).message());
  }
}

}  // namespace

Result<std::filesystem::path> prepare_sst_folder(const ConfigManager& config) {
  VELMORA_ASSIGN_OR_RETURN(std::filesystem::path folder, work_paths::sst_dir(config));
  std::error_code ec;
  // create_directories treats a folder that exists, or that a concurrent
  // task has just made, as success.
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(from_io_error(ec));
  return folder;
}

std::string new_sst_stem() { return UuidValue::create().to_string(); }

bool is_partial_sst_name(std::string_view name) {
  if (!name.ends_with(kPartialSuffix)) return false;
  name.remove_suffix(kPartialSuffix.size());
  return name.ends_with(SST_SUFFIX);
}

struct SstOutput::Rep {
  // The final name, and the one the writer writes under until the finish
  // succeeded.
  std::filesystem::path path;
  std::filesystem::path partial_path;
  rocksdb::EnvOptions env_options;
  rocksdb::Options options;
  std::unique_ptr<rocksdb::SstFileWriter> writer;
  std::string refusal;
  // The status of the put that put_entry refused, for put_failure.
  rocksdb::Status put_status;
  uint64_t entries = 0;
  // Set once the file is complete (finished) or gone (removed); from then on
  // the destructor leaves the path alone.
  bool settled = false;

  // Drops the writer before removing: an abandoned writer still holds the
  // file open. Before settling, the file exists under the partial name only.
  void abandon() {
    if (settled) return;
    writer.reset();
    remove_file(partial_path);
    settled = true;
  }
};

SstOutput::SstOutput(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
SstOutput::SstOutput(SstOutput&& other) noexcept = default;

SstOutput& SstOutput::operator=(SstOutput&& other) noexcept {
  if (this != &other) {
    if (rep_) rep_->abandon();
    rep_ = std::move(other.rep_);
  }
  return *this;
}

SstOutput::~SstOutput() {
  if (rep_) rep_->abandon();
}

Result<SstOutput> SstOutput::open(std::filesystem::path path, OpenFailureLog log) {
  auto rep = std::make_unique<Rep>();
  rep->path = std::move(path);
  rep->partial_path = rep->path;
  rep->partial_path += kPartialSuffix;
  rep->writer = std::make_unique<rocksdb::SstFileWriter>(rep->env_options, rep->options);
  const rocksdb::Status s = rep->writer->Open(rep->partial_path.native());
  if (!s.ok()) {
    const std::string library_text = s.ToString();
    if (log == OpenFailureLog::kLibraryText) VLOG_ERROR(kTarget, "{}", library_text);
    // A failed open may still have created the file; it is removed with the
    // rest of the objects, like every other unfinished output.
    rep->abandon();
    return Err(ErrorCode::IoError(fmt::format("failed to open sst_writer for file {}, error = {}",
                                              text::quoted(rep->path.native()), library_text)));
  }
  return SstOutput(std::move(rep));
}

bool SstOutput::put_entry(std::string_view key, std::string_view value) {
  Rep& rep = *rep_;
  if (rep.settled) return false;
  rocksdb::Status s =
      rep.writer->Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  if (s.ok()) [[likely]] {
    ++rep.entries;
    return true;
  }
  rep.put_status = std::move(s);
  return false;
}

Result<SstOutput::PutOutcome> SstOutput::put_failure() {
  Rep& rep = *rep_;
  if (rep.settled) {
    return Err(
        ErrorCode::IoError(fmt::format("sst writer for file {} is closed", text::quoted(rep.path.native()))));
  }
  const rocksdb::Status s = std::exchange(rep.put_status, rocksdb::Status::OK());
  if (s.IsInvalidArgument()) {
    rep.refusal = s.ToString();
    return PutOutcome::kOutOfOrder;
  }
  const std::string library_text = s.ToString();
  rep.abandon();
  return Err(ErrorCode::IoError(fmt::format("sst writer put failed for file {}, error = {}",
                                            text::quoted(rep.path.native()), library_text)));
}

const std::string& SstOutput::refusal_text() const { return rep_->refusal; }

Result<SstOutput::FinishOutcome> SstOutput::finish() {
  Rep& rep = *rep_;
  if (rep.settled) {
    return Err(
        ErrorCode::IoError(fmt::format("sst writer for file {} is closed", text::quoted(rep.path.native()))));
  }
  if (rep.entries == 0) {
    rep.abandon();
    return FinishOutcome::kEmptyRemoved;
  }
  const rocksdb::Status s = rep.writer->Finish();
  if (!s.ok()) {
    const std::string library_text = s.ToString();
    rep.abandon();
    return Err(ErrorCode::IoError(fmt::format("failed to finish sst_writer for file {}, error = {}",
                                              text::quoted(rep.path.native()), library_text)));
  }
  rep.writer.reset();
  // The final name appears only for a complete file (Finish has synced it),
  // so whatever lists the folder never takes a file that is still growing
  // or that a killed run left behind.
  std::error_code ec;
  std::filesystem::rename(rep.partial_path, rep.path, ec);
  if (ec) {
    rep.abandon();
    return Err(ErrorCode::IoError(fmt::format("failed to rename finished sst file {} to {}, error = {}",
                                              text::quoted(rep.partial_path.native()),
                                              text::quoted(rep.path.native()), from_io_error(ec).message())));
  }
  rep.settled = true;
  return FinishOutcome::kFinished;
}

void SstOutput::discard() { rep_->abandon(); }

const std::filesystem::path& SstOutput::path() const { return rep_->path; }

std::string SstOutput::file_name() const { return rep_->path.filename().string(); }

uint64_t SstOutput::entries() const { return rep_->entries; }

namespace {

Status refuse_empty(std::string_view property_name) {
  std::string message = "empty value for the property ";
  text::append_quoted(message, property_name);
  message += ", which is not nullable";
  return Err(ErrorCode::ValueTransformError(std::move(message)));
}

template <class T, class Make>
Status assign_parsed(Value& slot, Result<T> parsed, Make make) {
  if (!parsed.ok()) return Err(std::move(parsed).error());
  slot = make(*parsed);
  return ok_status();
}

}  // namespace

Status assign_cell(Value& slot, std::string_view text, const ValueType& type, bool nullable,
                   std::string_view property_name) {
  using K = ValueType::Kind;
  const K kind = type.kind();
  // Value::from_string_value takes String and Text cells over unchanged;
  // copying into the slot's string does the same without a new string per
  // row.
  if (kind == K::String || (kind == K::Text && !text.empty())) {
    const Value::Kind want = kind == K::String ? Value::Kind::String : Value::Kind::Text;
    if (slot.kind() == want) {
      slot.as_string().assign(text);
    } else {
      slot = kind == K::String ? Value::String(std::string(text)) : Value::Text(std::string(text));
    }
    return ok_status();
  }
  if (text.empty()) {
    if (!nullable) return refuse_empty(property_name);
    slot = Value::None();
    return ok_status();
  }
  // The numbers and the times go straight to the parsers that
  // Value::from_string_value uses, without a string copy of the cell and a
  // Result<Value> per row.
  switch (kind) {
    case K::Byte:
      return assign_parsed(slot, number_parse::parse_int<uint8_t>(text), Value::Byte);
    case K::Int64:
    case K::BigInt:
      return assign_parsed(slot, number_parse::parse_int<int64_t>(text), Value::Int64);
    case K::Int32:
      return assign_parsed(slot, number_parse::parse_int<int32_t>(text), Value::Int32);
    case K::Uint64:
      return assign_parsed(slot, number_parse::parse_int<uint64_t>(text), Value::UInt64);
    case K::Uint32:
      return assign_parsed(slot, number_parse::parse_int<uint32_t>(text), Value::UInt32);
    case K::Float:
      return assign_parsed(slot, number_parse::parse_f32(text), Value::Float);
    case K::Double:
      return assign_parsed(slot, number_parse::parse_f64(text), Value::Double);
    case K::Bool:
      // The texts and the message of Value::from_string_value.
      if (text == "true" || text == "false") {
        slot = Value::Boolean(text == "true");
        return ok_status();
      }
      break;
    case K::Timestamp:
    case K::DateTime:
    case K::Date:
    case K::Time: {
      // Value::from_string_value's reading, without its copy of the cell.
      const Result<Timestamp> t = Timestamp::parse(text);
      if (!t.ok()) return Err(t.error());
      const uint64_t seconds = t->to_unix_seconds();
      slot = kind == K::Timestamp ? Value::Timestamp(seconds)
             : kind == K::DateTime ? Value::DateTime(seconds)
             : kind == K::Date     ? Value::Date(seconds)
                                   : Value::Time(seconds);
      return ok_status();
    }
    default:
      break;
  }
  Result<Value> converted = Value::from_string_value(std::string(text), type);
  if (!converted.ok()) return Err(std::move(converted).error());
  slot = std::move(converted).value();
  return ok_status();
}

void log_conversion_failure(const CsvRecord& record, const ErrorCode& error) {
  VLOG_ERROR(kTarget, "convert string to target value failed, row = {}, error = {}", record, error);
}

// How a cell's text is read straight into the record's parts.
enum class RowRecord::Reading : uint8_t {
  kString,
  kText,
  kByte,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kFloat,
  kDouble,
  kBool,
  kTime,
};

namespace {

// The reading of a declared type whose values the record's parts can hold,
// converted as assign_cell converts them.
std::optional<RowRecord::Reading> reading_of(const ValueType& type) {
  using K = ValueType::Kind;
  using R = RowRecord::Reading;
  switch (type.kind()) {
    case K::String:
      return R::kString;
    case K::Text:
      return R::kText;
    case K::Byte:
      return R::kByte;
    case K::Int32:
      return R::kInt32;
    case K::Int64:
    case K::BigInt:
      return R::kInt64;
    case K::Uint32:
      return R::kUint32;
    case K::Uint64:
      return R::kUint64;
    case K::Float:
      return R::kFloat;
    case K::Double:
      return R::kDouble;
    case K::Bool:
      return R::kBool;
    case K::Timestamp:
    case K::DateTime:
    case K::Date:
    case K::Time:
      return R::kTime;
    default:
      return std::nullopt;
  }
}

using Form = kv::RecordLayout::Form;
using Writer = kv::RecordLayout::Writer;

// The form of the fixed entry that a reading's values take in the record.
constexpr Form form_of(RowRecord::Reading reading) {
  using R = RowRecord::Reading;
  switch (reading) {
    case R::kByte:
    case R::kBool:
      return Form::kByte;
    case R::kInt32:
    case R::kUint32:
    case R::kFloat:
      return Form::kLittle32;
    case R::kInt64:
    case R::kUint64:
    case R::kDouble:
      return Form::kLittle64;
    case R::kTime:
      return Form::kBig64;
    default:
      return Form::kVariable;
  }
}

// A number into the record in its reading's form: a Byte or Boolean as it
// is, an integer in two's complement in its own width, a Float or Double as
// its bits, a time as its time number.
void put_number(Writer& writer, RowRecord::Reading reading, uint64_t number) {
  switch (form_of(reading)) {
    case Form::kByte:
      writer.put_byte(static_cast<uint8_t>(number));
      break;
    case Form::kLittle32:
      writer.put_little32(static_cast<uint32_t>(number));
      break;
    case Form::kBig64:
      writer.put_big64(number);
      break;
    default:
      writer.put_little64(number);
      break;
  }
}

// An integer cell. (The common texts never come here: read_common_cell has
// read them.)
template <class T>
Status put_int(Writer& writer, RowRecord::Reading reading, std::string_view text) {
  using U = std::make_unsigned_t<T>;
  const Result<T> parsed = number_parse::parse_int<T>(text);
  if (!parsed.ok()) return Err(parsed.error());
  put_number(writer, reading, static_cast<U>(*parsed));
  return ok_status();
}

// A Float or Double cell, as its bits.
template <class F>
Status put_float(Writer& writer, RowRecord::Reading reading, std::string_view text) {
  using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  const Result<F> parsed = [&] {
    if constexpr (sizeof(F) == 4) {
      return number_parse::parse_f32(text);
    } else {
      return number_parse::parse_f64(text);
    }
  }();
  if (!parsed.ok()) return Err(parsed.error());
  put_number(writer, reading, std::bit_cast<Bits>(*parsed));
  return ok_status();
}

std::vector<Value::Kind> leading_kinds(size_t leading) { return std::vector<Value::Kind>(leading, Value::Kind::UInt64); }

}  // namespace

RowRecord::RowRecord(size_t leading, std::span<const CellPlan> cells, const kv::NullIndexMap& nulls,
                     bool allow_direct, uint32_t data_version)
    : leading_(leading),
      data_version_(data_version),
      cells_(cells.begin(), cells.end()),
      layout_(plan_record_layout(leading_kinds(leading), cells, nulls)),
      leading_numbers_(leading),
      values_(leading + cells.size()),
      strings_(cells.size()) {
  direct_ = allow_direct && layout_.takes_writer();
  for (size_t i = 0; i < leading_; ++i) direct_ = direct_ && layout_.form(i) == Form::kLittle64;
  reads_.reserve(cells_.size());
  for (const CellPlan& cell : cells_) {
    const std::optional<Reading> reading = reading_of(cell.type);
    const size_t position = leading_ + reads_.size();
    // The row loop puts each value in its reading's form; a layout that
    // plans another keeps the rows on the Value path.
    direct_ = direct_ && reading.has_value() && form_of(*reading) == layout_.form(position);
    const uint32_t bit = layout_.null_bit(position);
    reads_.push_back(
        {cell.column, reading.value_or(Reading::kString), cell.nullable && bit != kv::NullIndexMap::kNoSlot, bit});
  }
}

namespace {

// The texts nearly every cell holds, read inline (a field of a CsvRecord,
// whose read-ahead the integer readings use): a string, an empty cell of
// a nullable property, a short integer, a plain decimal, a date or date-time
// of the common shapes, a Boolean word. Any other text is left to read_cell
// (false), which reads every text and has the verdict on failures; what is
// read here is what read_cell would read from it. A null without a bit of
// its own is left to read_cell too: the writer cannot give it.
[[gnu::always_inline]] inline bool read_common_cell(const RowRecord::CellRead& cell, std::string_view text,
                                                    Writer& writer) {
  using Reading = RowRecord::Reading;
  const Reading reading = cell.reading;
  if (reading == Reading::kString) {
    writer.put_bytes(text);
    return true;
  }
  if (text.empty()) {
    if (!cell.null_with_bit) return false;
    writer.put_null(cell.null_bit);
    return true;
  }
  switch (reading) {
    case Reading::kText:
      writer.put_bytes(text);
      return true;
    case Reading::kByte:
      if (const std::optional<uint8_t> plain = number_parse::parse_plain_int_padded<uint8_t>(text)) {
        writer.put_byte(*plain);
        return true;
      }
      return false;
    case Reading::kInt32:
      if (const std::optional<int32_t> plain = number_parse::parse_plain_int_padded<int32_t>(text)) {
        writer.put_little32(static_cast<uint32_t>(*plain));
        return true;
      }
      return false;
    case Reading::kInt64:
      if (const std::optional<int64_t> plain = number_parse::parse_plain_int_padded<int64_t>(text)) {
        writer.put_little64(static_cast<uint64_t>(*plain));
        return true;
      }
      return false;
    case Reading::kUint32:
      if (const std::optional<uint32_t> plain = number_parse::parse_plain_int_padded<uint32_t>(text)) {
        writer.put_little32(*plain);
        return true;
      }
      return false;
    case Reading::kUint64:
      if (const std::optional<uint64_t> plain = number_parse::parse_plain_int_padded<uint64_t>(text)) {
        writer.put_little64(*plain);
        return true;
      }
      return false;
    case Reading::kFloat:
      if (const std::optional<float> plain = number_parse::parse_plain_decimal<float>(text)) {
        writer.put_little32(std::bit_cast<uint32_t>(*plain));
        return true;
      }
      return false;
    case Reading::kDouble:
      if (const std::optional<double> plain = number_parse::parse_plain_decimal<double>(text)) {
        writer.put_little64(std::bit_cast<uint64_t>(*plain));
        return true;
      }
      return false;
    case Reading::kTime:
      if (const std::optional<Timestamp> t = Timestamp::parse_common_shape(text)) {
        writer.put_big64(t->to_unix_seconds());
        return true;
      }
      return false;
    case Reading::kBool:
      if (text == "true" || text == "false") {
        writer.put_byte(text == "true" ? 1 : 0);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

bool RowRecord::convert(const CsvRecord& record) {
  record_ = &record;
  if (!direct_) {
    for (size_t i = 0; i < leading_; ++i) values_[i] = Value::UInt64(leading_numbers_[i]);
    return convert_cells(std::span<const CellPlan>(cells_), record, std::span<Value>(values_).subspan(leading_));
  }
  // Locals: the record's byte stores may alias every member.
  const CellRead* const reads = reads_.data();
  const size_t count = reads_.size();
  const std::string_view* const fields = record.fields().data();
  const uint64_t* const leading = leading_numbers_.data();
  const size_t leading_count = leading_;
  Writer writer(layout_, record_bytes_, strings_.data(), data_version_);
  for (size_t i = 0; i < leading_count; ++i) writer.put_little64(leading[i]);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view text = fields[reads[i].column];
    if (read_common_cell(reads[i], text, writer)) continue;
    // read_cell gets a copy, so that the loop's writer, whose address is
    // never taken, stays in registers.
    Writer slow = writer;
    const Status s = read_cell(i, text, slow);
    if (!s.ok()) {
      log_conversion_failure(record, s.error());
      return false;
    }
    writer = slow;
  }
  written_ = writer.finish();
  return true;
}

// assign_cell's conversions, into the record: the same parsers, so the same
// values and the same failures.
Status RowRecord::read_cell(size_t i, std::string_view text, Writer& writer) {
  const CellPlan& cell = cells_[i];
  const CellRead& read = reads_[i];
  const Reading reading = read.reading;
  if (reading == Reading::kString || (reading == Reading::kText && !text.empty())) {
    writer.put_bytes(text);
    return ok_status();
  }
  if (text.empty()) {
    if (!cell.nullable) return refuse_empty(cell.name);
    if (read.null_with_bit) {
      writer.put_null(read.null_bit);
    } else {
      // A null without a bit: encode_into on the row's Values has the
      // verdict.
      writer.refuse();
    }
    return ok_status();
  }
  switch (reading) {
    case Reading::kByte:
      return put_int<uint8_t>(writer, reading, text);
    case Reading::kInt32:
      return put_int<int32_t>(writer, reading, text);
    case Reading::kInt64:
      return put_int<int64_t>(writer, reading, text);
    case Reading::kUint32:
      return put_int<uint32_t>(writer, reading, text);
    case Reading::kUint64:
      return put_int<uint64_t>(writer, reading, text);
    case Reading::kFloat:
      return put_float<float>(writer, reading, text);
    case Reading::kDouble:
      return put_float<double>(writer, reading, text);
    case Reading::kTime: {
      const Result<Timestamp> t = Timestamp::parse(text);
      if (!t.ok()) return Err(t.error());
      writer.put_big64(t->to_unix_seconds());
      return ok_status();
    }
    default:
      break;
  }
  // What is left is a Boolean that is neither "true" nor "false"
  // (read_common_cell reads those): its failure is
  // Value::from_string_value's.
  Result<Value> converted = Value::from_string_value(std::string(text), cell.type);
  if (!converted.ok()) return Err(std::move(converted).error());
  writer.put_byte(converted->as_bool() ? 1 : 0);
  return ok_status();
}

// The row of the last convert as Values, converted again from its texts.
Status RowRecord::convert_to_values() {
  for (size_t i = 0; i < leading_; ++i) values_[i] = Value::UInt64(leading_numbers_[i]);
  for (size_t i = 0; i < cells_.size(); ++i) {
    const CellPlan& cell = cells_[i];
    VELMORA_RETURN_IF_ERROR(
        assign_cell(values_[leading_ + i], (*record_)[cell.column], cell.type, cell.nullable, cell.name));
  }
  return ok_status();
}

Result<std::span<const uint8_t>> RowRecord::encode_values() {
  // A row the writer refused (a null without a bit, bytes past 32 bits)
  // gets the general encoder's verdict.
  if (direct_) VELMORA_RETURN_IF_ERROR(convert_to_values());
  value_bytes_.clear();
  VELMORA_RETURN_IF_ERROR(layout_.encode_into(value_bytes_, data_version_, values_));
  return std::span<const uint8_t>(value_bytes_);
}

Status check_input_exists(const std::filesystem::path& path, const std::string& quoted_path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return ok_status();
  VLOG_ERROR(kTarget, "{} not exist!", quoted_path);
  return Err(ErrorCode::IoError(quoted_path));
}

Status start_processing(const std::filesystem::path& path, const std::string& quoted_path) {
  VELMORA_RETURN_IF_ERROR(check_input_exists(path, quoted_path));
  VLOG_INFO(kTarget, "start processing csv file {}", quoted_path);
  return ok_status();
}

bool report_no_entries(SstOutput::FinishOutcome finished, const std::string& quoted_path,
                       const DurationTimer& timer) {
  if (finished != SstOutput::FinishOutcome::kEmptyRemoved) return false;
  VLOG_INFO(kTarget, "csv file {} produced no entries, so no sst file is kept (time usage = {})", quoted_path,
            text::duration_text(timer.elapsed()));
  return true;
}

bool next_csv_record_verdict(CsvReader& reader, CsvRecord& record, RecordCounts& counts, Status& failure) {
  for (Result<bool> next = reader.read_record_verdict(record);; next = reader.read_record(record)) {
    if (next.ok()) {
      if (*next) ++counts.read;
      return *next;
    }
    ++counts.read;
    ++counts.rejected;
    VLOG_ERROR("tools", "csv parse error: {}", next.error().message());
    if (next.error().kind() == ErrorCode::Kind::IoError) {
      failure = Err(std::move(next).error());
      return false;
    }
  }
}

}  // namespace velmora::zarn_direct_load
