#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/data_type/value.h"
#include "common/data_type/vertex.h"
#include "common/proto/debug_form.h"
#include "common/util/duration_timer.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_output.h"

namespace velmora::zarn_direct_load::VertexCSV {

namespace {

constexpr std::string_view kTarget = "tools";
constexpr std::string_view kOidProperty = "_oid";

// One property value of the record.
struct Cell : CellPlan {
  // Whether a null here lands in the property's own bit. The record's values
  // are [vid, properties except _oid] while the null bits are numbered by
  // schema position, so the two agree only when _oid comes first.
  bool null_bit_is_own = true;
};

// Everything a vertex row needs, derived once from the header and the schema.
struct RowPlan {
  size_t oid_column = 0;
  uint32_t type_id = 0;
  uint32_t data_version = 0;
  std::vector<Cell> cells;  // value i + 1 of the record
  kv::NullIndexMap nulls;
  bool all_null_bits_own = true;
};

struct RowCounts {
  RecordCounts records;  // read, and rejected by the CSV reader
  uint64_t written = 0;
  uint64_t conversion_errors = 0;
  uint64_t key_order_refusals = 0;
  uint64_t encode_errors = 0;

  uint64_t skipped() const { return records.rejected + conversion_errors + key_order_refusals + encode_errors; }
};

// The oid is read from column N-1, but the index row encoders find it by the
// header name _oid: a header that puts that name anywhere else would give
// the vertices other oids than their index entries. Only a schema with an
// _oid property has index rows to disagree with.
Status check_oid_column(const std::filesystem::path& path, std::span<const std::string_view> headers,
                        const PropertyList& properties) {
  const bool schema_has_oid = std::any_of(properties.begin(), properties.end(), [](const common::PropertyMsg& p) {
    return p.property_name() == kOidProperty;
  });
  if (!schema_has_oid) return ok_status();
  const size_t oid_column = static_cast<size_t>(properties.size()) - 1;
  std::vector<size_t> named;
  bool misplaced = false;
  for (size_t col = 0; col < headers.size(); ++col) {
    if (headers[col] != kOidProperty) continue;
    named.push_back(col);
    misplaced = misplaced || col != oid_column;
  }
  if (!misplaced) return ok_status();
  std::string columns = named.size() == 1 ? "column " : "columns ";
  for (size_t i = 0; i < named.size(); ++i) {
    if (i > 0) columns += i + 1 == named.size() ? " and " : ", ";
    columns += std::to_string(named[i]);
  }
  return Err(ErrorCode::SchemaNotMatch(fmt::format(
      "csv file {}: the header names _oid at {}, but the oid is read from column {} (the last of the vertex "
      "type's {} properties)",
      text::quoted(path.native()), columns, oid_column, properties.size())));
}

Result<RowPlan> plan_rows(const std::filesystem::path& path, std::span<const std::string_view> headers,
                          const common::VertexSchemaMsg& schema) {
  const PropertyList& properties = schema.properties();
  const size_t n = static_cast<size_t>(properties.size());
  if (n == 0) {
    return Err(ErrorCode::SchemaNotMatch(
        fmt::format("the vertex schema for csv file {} has no properties", text::quoted(path.native()))));
  }
  if (headers.size() < n) {
    return Err(ErrorCode::SchemaNotMatch(fmt::format(
        "csv file {} has {} header columns, but its vertex schema has {} properties and the oid is read "
        "from column {}",
        text::quoted(path.native()), headers.size(), n, n - 1)));
  }
  VELMORA_RETURN_IF_ERROR(check_oid_column(path, headers, properties));
  VELMORA_ASSIGN_OR_RETURN(ColumnMapping columns, CodeUtil::build_column_mapping(headers, properties));
  VELMORA_ASSIGN_OR_RETURN(std::vector<ValueType> types, CodeUtil::build_property_type(properties));

  RowPlan plan;
  plan.oid_column = n - 1;
  plan.type_id = schema.vertex_type_id();
  plan.data_version = static_cast<uint32_t>(schema.data_version());
  plan.nulls = CodeUtil::generate_null_index_map(properties);
  plan.cells.reserve(n);
  for (size_t p = 0; p < n; ++p) {
    const common::PropertyMsg& property = properties.Get(static_cast<int>(p));
    if (property.property_name() == kOidProperty) continue;
    if (!columns[p].has_value()) {
      std::string message =
          fmt::format("csv file {} has no header column for the property ", text::quoted(path.native()));
      text::append_quoted(message, property.property_name());
      return Err(ErrorCode::SchemaNotMatch(std::move(message)));
    }
    Cell cell;
    cell.column = *columns[p];
    cell.type = types[p];
    cell.nullable = property.nullable();
    const size_t value_index = plan.cells.size() + 1;
    cell.null_bit_is_own = plan.nulls.bit_of(value_index) == plan.nulls.bit_of(p);
    plan.all_null_bits_own = plan.all_null_bits_own && cell.null_bit_is_own;
    cell.name = property.property_name();
    plan.cells.push_back(cell);
  }
  return plan;
}

// Refuses a null whose bit the record encoder would take from another
// position: written, it would mark the wrong property as null. Needs the
// row's Values only when some bit is not its own.
Status check_null_bits(const RowPlan& plan, std::span<const Value> values) {
  if (plan.all_null_bits_own) return ok_status();
  for (size_t i = 0; i < plan.cells.size(); ++i) {
    const Cell& cell = plan.cells[i];
    if (cell.null_bit_is_own || !values[i + 1].is_none()) continue;
    std::string message = "the property ";
    text::append_quoted(message, cell.name);
    message +=
        " is null, but in this schema's record its null bit is that of another position (_oid is not the "
        "first property)";
    return Err(ErrorCode::EncodeFail(std::move(message)));
  }
  return ok_status();
}

}  // namespace

Status build_sst(const std::filesystem::path& path, const ConfigManager& config, uint32_t id,
                 const common::VertexSchemaMsg& schema) {
  const std::string quoted_path = text::quoted(path.native());
  VELMORA_RETURN_IF_ERROR(start_processing(path, quoted_path));
  VLOG_DEBUG(kTarget, "given vertex schema = {}", proto::debug_form(schema));
  const DurationTimer timer;

  std::string file_name = new_sst_stem();
  file_name += SST_SUFFIX;
  VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path folder, prepare_sst_folder(config));
  // From here on every return before finish() removes the SST file (SstOutput).
  VELMORA_ASSIGN_OR_RETURN(SstOutput out, SstOutput::open(folder / file_name));
  VELMORA_ASSIGN_OR_RETURN(CsvReader reader, CodeUtil::build_csv_reader(path, config));
  VELMORA_ASSIGN_OR_RETURN(const std::span<const std::string_view> headers, reader.headers());
  VELMORA_ASSIGN_OR_RETURN(const RowPlan plan, plan_rows(path, headers, schema));

  // Reused from row to row, so that a warmed-up row allocates nothing here.
  // The record is [vid, cells]; a schema whose null bits are not all their
  // own keeps the row's Values for check_null_bits.
  RowRecord row(1, std::vector<CellPlan>(plan.cells.begin(), plan.cells.end()), plan.nulls, plan.all_null_bits_own,
                plan.data_version);
  uint8_t key[16];
  CsvRecord record;
  RowCounts counts;

  Status input;
  while (next_csv_record(reader, record, counts.records, input)) {
    VLOG_TRACE(kTarget, "find record {}", record);

    const uint64_t oid = read_oid(record[plan.oid_column], [&](const ErrorCode& error) {
      out.discard();
      stop_process(fmt::format("vertex oid should be able to parsed into type u64: {}", error.message()));
    });
    const VertexKey vid(plan.type_id, oid);
    row.set_leading(0, vid.vid);

    if (!row.convert(record)) {
      ++counts.conversion_errors;
      continue;
    }

    vid.store_encoded(id, key);
    const Result<std::span<const uint8_t>> encoded = [&]() -> Result<std::span<const uint8_t>> {
      VELMORA_RETURN_IF_ERROR(check_null_bits(plan, row.values()));
      return row.encode();
    }();
    if (!encoded.ok()) {
      VLOG_ERROR(kTarget, "encode vertex record failed, row = {}, error = {}", record, encoded.error());
      ++counts.encode_errors;
      continue;
    }
    const std::span<const uint8_t> record_bytes = *encoded;

    VELMORA_ASSIGN_OR_RETURN(const SstOutput::PutOutcome put, out.put(key, record_bytes));
    if (put == SstOutput::PutOutcome::kOutOfOrder) {
      VLOG_ERROR(kTarget, "sst writer put vertex_kv error: {},\nrecord: {}\nkey: {}, val: {}",
                 out.refusal_text(), record, text::byte_list(key), text::byte_list(record_bytes));
      ++counts.key_order_refusals;
      continue;
    }
    ++counts.written;
  }

  VELMORA_RETURN_IF_ERROR(input);
  VELMORA_ASSIGN_OR_RETURN(const SstOutput::FinishOutcome finished, out.finish());
  VLOG_INFO(kTarget,
            "csv file {}: {} rows read, {} written, {} skipped ({} csv parse errors, {} conversion failures, "
            "{} keys out of order, {} encoding failures)",
            quoted_path, counts.records.read, counts.written, counts.skipped(), counts.records.rejected,
            counts.conversion_errors, counts.key_order_refusals, counts.encode_errors);
  if (report_no_entries(finished, quoted_path, timer)) return ok_status();
  VLOG_INFO(kTarget, "finished processing csv file {}, generated sst file {} time usage = {}", quoted_path,
            text::quoted(file_name), text::duration_text(timer.elapsed()));
  return ok_status();
}

}  // namespace velmora::zarn_direct_load::VertexCSV
