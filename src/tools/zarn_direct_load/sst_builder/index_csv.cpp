// Index SST entries:
//
//   primary-key index: key text bytes -> NOT vid: fixed64 BE
//   normal index:      key text bytes -> 00
//
// with the vid of the vertex's VertexKey (type id and oid, partition 0): the
// value is the tail of that vertex's vertex key. Part of the server's stored
// format; do not change.

#include "tools/zarn_direct_load/sst_builder/index_csv.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/data_type/vertex.h"
#include "common/proto/debug_form.h"
#include "common/util/coding.h"
#include "common/util/duration_timer.h"
#include "common/util/number_parse.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_output.h"

namespace velmora::zarn_direct_load::IndexCSV {

namespace {

constexpr std::string_view kTarget = "tools";

// The value of every normal index entry.
constexpr uint8_t kNormalValue[1] = {0};

enum class IndexKind : uint8_t { kPrimaryKey, kNormal };

struct RowCounts {
  RecordCounts records;  // read, and rejected by the CSV reader
  uint64_t written = 0;
  uint64_t key_text_errors = 0;
  uint64_t key_order_refusals = 0;

  uint64_t skipped() const { return records.rejected + key_text_errors + key_order_refusals; }
};

Status build_sst(const std::filesystem::path& csv_path, const ConfigManager& config, IndexKind kind,
                 const common::VertexSchemaMsg* vertex_schema, const common::IndexSchemaMsg* index_schema) {
  const std::string quoted_path = text::quoted(csv_path.native());
  VELMORA_RETURN_IF_ERROR(start_processing(csv_path, quoted_path));
  if (kind == IndexKind::kPrimaryKey) VLOG_DEBUG(kTarget, "given index schema = {}", proto::debug_form(*index_schema));
  const DurationTimer timer;

  VELMORA_ASSIGN_OR_RETURN(CsvReader reader, CodeUtil::build_csv_reader(csv_path, config));
  std::string file_name = new_sst_stem();
  file_name += SST_SUFFIX;
  VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path folder, prepare_sst_folder(config));
  // From here on every return before finish() removes the SST file (SstOutput).
  VELMORA_ASSIGN_OR_RETURN(SstOutput out, SstOutput::open(folder / file_name));

  VELMORA_ASSIGN_OR_RETURN(const std::span<const std::string_view> headers, reader.headers());
  // Every record has the header's field count, so one check covers them all.
  const size_t needed = kind == IndexKind::kPrimaryKey ? 2 : 1;
  if (headers.size() < needed) {
    return Err(ErrorCode::SchemaNotMatch(fmt::format(
        "sorted index file {} has {} header columns, but a {} index record needs at least {}", quoted_path,
        headers.size(), kind == IndexKind::kPrimaryKey ? "primary-key" : "normal", needed)));
  }
  // A primary-key index over several properties writes a key field per
  // property before the _oid, so the _oid is the last field, not the second.
  const size_t oid_column = headers.size() - 1;
  const uint32_t type_id = kind == IndexKind::kPrimaryKey ? vertex_schema->vertex_type_id() : 0;

  KeyTextReader key_text;
  uint8_t pk_value[8];
  CsvRecord record;
  RowCounts counts;
  for (;;) {
    VELMORA_ASSIGN_OR_RETURN(const bool more, next_csv_record(reader, record, counts.records));
    if (!more) break;
    VLOG_TRACE(kTarget, "find record {}", record);

    if (!key_text.read(record[0])) {
      VLOG_ERROR(kTarget, "index key text {} is not a list of byte values, record: {}", text::quoted(record[0]),
                 record);
      ++counts.key_text_errors;
      continue;
    }
    std::span<const uint8_t> value_bytes(kNormalValue);
    if (kind == IndexKind::kPrimaryKey) {
      const Result<uint64_t> oid = number_parse::parse_int<uint64_t>(record[oid_column]);
      if (!oid.ok()) {
        out.discard();
        stop_process(fmt::format("vertex oid should be able to parsed into type u64: {}", oid.error().message()));
      }
      store_fixed64_be(pk_value, ~VertexKey(type_id, *oid).vid);
      value_bytes = pk_value;
    }

    const std::span<const uint8_t> key = key_text.key();
    VELMORA_ASSIGN_OR_RETURN(const SstOutput::PutOutcome put, out.put(key, value_bytes));
    if (put == SstOutput::PutOutcome::kOutOfOrder) {
      if (kind == IndexKind::kPrimaryKey) {
        VLOG_ERROR(kTarget, "sst writer put vertex_kv error: {},\nrecord: {}\nkey: {}, val: {}", out.refusal_text(),
                   record, text::byte_list(key), text::byte_list(value_bytes));
      } else {
        VLOG_ERROR(kTarget, "sst writer put vertex_kv error: {},\nrecord: {}\nkey: {}", out.refusal_text(), record,
                   text::byte_list(key));
      }
      ++counts.key_order_refusals;
      continue;
    }
    ++counts.written;
  }

  VELMORA_ASSIGN_OR_RETURN(const SstOutput::FinishOutcome finished, out.finish());
  VLOG_INFO(kTarget,
            "csv file {}: {} rows read, {} written, {} skipped ({} csv parse errors, {} bad key texts, {} keys out "
            "of order)",
            quoted_path, counts.records.read, counts.written, counts.skipped(), counts.records.rejected, counts.key_text_errors,
            counts.key_order_refusals);
  if (report_no_entries(finished, quoted_path, timer)) return ok_status();
  VLOG_INFO(kTarget, "finished processing csv file {}, generated sst file {}, time usage = {}", quoted_path,
            text::quoted(file_name), text::duration_text(timer.elapsed()));
  return ok_status();
}

}  // namespace

namespace {

// Reads the numbers of `text` from `start`, the first byte of a number,
// appending their values to `key` and, when `commas` is given, the offset of
// each comma between them.
bool read_key_numbers(std::string_view text, size_t start, kv::Bytes& key, std::vector<size_t>* commas) {
  const char* const base = text.data();
  const char* p = base + start;
  const char* const end = base + text.size();
  for (;;) {
    if (p != end && *p == '+') ++p;
    const char* const first_digit = p;
    unsigned number = 0;
    while (p != end && static_cast<unsigned>(*p - '0') <= 9) {
      number = number * 10 + static_cast<unsigned>(*p - '0');
      // Stops on a long run of digits before the number can wrap.
      if (number > 255) return false;
      ++p;
    }
    if (p == first_digit) return false;
    key.push_back(static_cast<uint8_t>(number));
    if (p == end) return true;
    if (*p != ',') return false;
    if (commas != nullptr) commas->push_back(static_cast<size_t>(p - base));
    ++p;
  }
}

// The index of the first byte that differs between the words a[i, i + 8)
// and b[i, i + 8), or nothing.
std::optional<size_t> first_difference(const char* a, const char* b, size_t i) {
  uint64_t wa;
  uint64_t wb;
  std::memcpy(&wa, a + i, sizeof wa);
  std::memcpy(&wb, b + i, sizeof wb);
  const uint64_t diff = wa ^ wb;
  if (diff == 0) return std::nullopt;
  const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
  return i + static_cast<size_t>(bit) / 8;
}

// The length of the common prefix of a[0, n) and b[0, n), a word at a time;
// the last word overlaps the one before it.
size_t common_prefix(const char* a, const char* b, size_t n) {
  if (n < 8) {
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
  }
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (const std::optional<size_t> d = first_difference(a, b, i)) return *d;
  }
  return first_difference(a, b, n - 8).value_or(n);
}

}  // namespace

bool parse_key_text(std::string_view text, kv::Bytes& out) {
  out.clear();
  return read_key_numbers(text, 0, out, nullptr);
}

bool KeyTextReader::read(std::string_view text) {
  // The numbers whose comma lies inside the shared prefix are the same text,
  // so the same bytes, in both keys.
  const size_t shared = common_prefix(text.data(), text_.data(), std::min(text.size(), text_size_));
  size_t kept = commas_.size();
  while (kept > 0 && commas_[kept - 1] >= shared) --kept;
  const size_t start = kept == 0 ? 0 : commas_[kept - 1] + 1;
  key_.resize(kept);
  commas_.resize(kept);
  if (!read_key_numbers(text, start, key_, &commas_)) {
    text_size_ = 0;
    commas_.clear();
    return false;
  }
  // A plain copy: std::string::assign takes a slower road for overlap.
  if (text_.size() < text.size()) text_.resize(std::max(text.size(), 2 * text_.size()));
  std::memcpy(text_.data(), text.data(), text.size());
  text_size_ = text.size();
  return true;
}

Status build_sst_pkoid(const std::filesystem::path& csv_path, const ConfigManager& config,
                       const common::VertexSchemaMsg& vertex_schema, const common::IndexSchemaMsg& index_schema) {
  return build_sst(csv_path, config, IndexKind::kPrimaryKey, &vertex_schema, &index_schema);
}

Status build_sst_normal(const std::filesystem::path& csv_path, const ConfigManager& config) {
  return build_sst(csv_path, config, IndexKind::kNormal, nullptr, nullptr);
}

}  // namespace velmora::zarn_direct_load::IndexCSV
