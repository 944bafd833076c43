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
#include <span>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  Status input;
  while (next_csv_record(reader, record, counts.records, input)) {
    VLOG_TRACE(kTarget, "find record {}", record);

    if (!key_text.read(record[0])) {
      VLOG_ERROR(kTarget, "index key text {} is not a list of byte values, record: {}", text::quoted(record[0]),
                 record);
      ++counts.key_text_errors;
      continue;
    }
    std::span<const uint8_t> value_bytes(kNormalValue);
    if (kind == IndexKind::kPrimaryKey) {
      const uint64_t oid = read_oid(record[oid_column], [&](const ErrorCode& error) {
        out.discard();
        stop_process(fmt::format("vertex oid should be able to parsed into type u64: {}", error.message()));
      });
      store_fixed64_be(pk_value, ~VertexKey(type_id, oid).vid);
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
  VELMORA_RETURN_IF_ERROR(input);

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

constexpr size_t kBadKeyText = static_cast<size_t>(-1);

// The most numbers a key text of `size` bytes can hold: one digit and a
// comma each, but the last.
size_t max_numbers(size_t size) { return size / 2 + 1; }

// Reads the numbers of text[start, size) (start: the first byte of a number),
// storing their values from key[count] on and the offset of each comma after
// number k in commas[k]. Returns the key's new size, or kBadKeyText. `key` and
// `commas` have room for max_numbers(size) entries.
inline size_t read_key_numbers(const char* text, size_t start, size_t size, uint8_t* key, size_t count, size_t* commas) {
  const char* p = text + start;
  const char* const end = text + size;
  for (;;) {
    if (p != end && *p == '+') ++p;
    const char* const first_digit = p;
    unsigned number = 0;
    for (; p != end; ++p) {
      const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
      if (digit > 9) break;
      number = number * 10 + digit;
      // Stops on a long run of digits before the number can wrap.
      if (number > 255) return kBadKeyText;
    }
    if (p == first_digit) return kBadKeyText;
    key[count] = static_cast<uint8_t>(number);
    if (p == end) return count + 1;
    if (*p != ',') return kBadKeyText;
    commas[count++] = static_cast<size_t>(p - text);
    ++p;
  }
}

// The length of the common prefix of a[0, n) and b[0, n). The last block
// overlaps the one before it, whose bytes are known to be equal.
size_t common_prefix(const char* a, const char* b, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const auto differing = [&](size_t i) {
      __m128i va;
      __m128i vb;
      std::memcpy(&va, a + i, sizeof va);
      std::memcpy(&vb, b + i, sizeof vb);
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb))) ^ 0xFFFFu;
    };
    for (size_t i = 0; i + 16 < n; i += 16) {
      if (const uint32_t d = differing(i)) return i + static_cast<size_t>(std::countr_zero(d));
    }
    const uint32_t d = differing(n - 16);
    return d == 0 ? n : n - 16 + static_cast<size_t>(std::countr_zero(d));
  }
#endif
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t wa;
    uint64_t wb;
    std::memcpy(&wa, a + i, sizeof wa);
    std::memcpy(&wb, b + i, sizeof wb);
    if (wa != wb) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

bool parse_key_text(std::string_view text, kv::Bytes& out) {
  out.resize(max_numbers(text.size()));
  std::vector<size_t> commas(max_numbers(text.size()));
  const size_t size = read_key_numbers(text.data(), 0, text.size(), out.data(), 0, commas.data());
  if (size == kBadKeyText) return false;
  out.resize(size);
  return true;
}

bool KeyTextReader::read(std::string_view text) {
  const size_t n = text.size();
  if (key_.size() < max_numbers(n)) {
    key_.resize(std::max(max_numbers(n), 2 * key_.size()));
    commas_.resize(key_.size());
  }
  if (text_.size() < n) text_.resize(std::max(n, 2 * text_.size()));
  // The numbers whose comma lies inside the shared prefix are the same text,
  // so the same bytes, in both keys.
  const size_t shared = common_prefix(text.data(), text_.data(), std::min(n, text_size_));
  size_t kept = text_size_ == 0 ? 0 : key_size_ - 1;  // the numbers followed by a comma
  while (kept > 0 && commas_[kept - 1] >= shared) --kept;
  const size_t start = kept == 0 ? 0 : commas_[kept - 1] + 1;
  key_size_ = read_key_numbers(text.data(), start, n, key_.data(), kept, commas_.data());
  if (key_size_ == kBadKeyText) {
    key_size_ = 0;
    text_size_ = 0;
    return false;
  }
  // Only the bytes from the shared prefix on are new; a word that reaches
  // back into the prefix rewrites equal bytes.
  char* const to = text_.data();
  if (n >= 8) {
    for (size_t i = shared; i + 8 < n; i += 8) std::memcpy(to + i, text.data() + i, 8);
    std::memcpy(to + n - 8, text.data() + n - 8, 8);
  } else {
    for (size_t i = shared; i < n; ++i) to[i] = text[i];
  }
  text_size_ = n;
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
