/*
 * Converts one CSV file of edges into a pair of SST files. The edge file maps each edge key to the
 * row's encoded property record, and the prefix file maps each type-prefix key to a single zero
 * byte. plan_rows derives a RowPlan once from the header and the schema. build_sst then reads each
 * record, builds an EdgeKey from its oids and optional rank, converts and encodes the cells
 * through one reused RowRecord, and puts both keys into their outputs while RowCounts tallies the
 * outcomes. Both outputs are finished only when both hold entries, so a single file of the pair is
 * never kept.
 */
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/data_type/edge.h"
#include "common/data_type/value.h"
#include "common/error/error_into.h"
#include "common/proto/debug_form.h"
#include "common/util/duration_timer.h"
#include "common/util/number_parse.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_output.h"

namespace velmora::zarn_direct_load::EdgeCSV {

namespace {

constexpr std::string_view kTarget = "tools";
constexpr std::string_view kEdgeSuffix = "_edge";
// Both names share one stem: <stem>_edge and <stem>_edge_prefix, each followed by SST_SUFFIX.
constexpr std::string_view kEdgePrefixSuffix = "_edge_prefix";

// The value of every edge prefix entry.
constexpr uint8_t kPrefixValue[1] = {0};

// The blanks that line the prefix key up under "record: " in the put error.
constexpr std::string_view kPrefixKeyIndent = "                    ";

using Cell = CellPlan;

// Everything an edge row needs, derived once from the header and the schema.
struct RowPlan {
  uint32_t src_type_id = 0;
  uint32_t dst_type_id = 0;
  uint32_t edge_type_id = 0;
  // When true, the destination vertex takes the first place in the EdgeKey.
  bool in_edge = false;
  bool rankable = false;
  // Always the last header column. It is read only when rankable is set.
  size_t rank_column = 0;
  uint32_t data_version = 0;
  // One entry per schema property, in schema order, each carrying the CSV column that holds it.
  std::vector<Cell> cells;
  kv::NullIndexMap nulls;
};

// Per-file tallies that are logged once after the last record.
struct RowCounts {
  RecordCounts records;  // read, and rejected by the CSV reader
  uint64_t edges_written = 0;
  uint64_t prefixes_written = 0;
  uint64_t conversion_errors = 0;
  uint64_t encode_errors = 0;
  uint64_t edge_key_order_refusals = 0;
  uint64_t prefix_key_order_refusals = 0;

  // Order refusals are left out because they drop an entry from one file only, not the whole row.
  uint64_t skipped() const { return records.rejected + conversion_errors + encode_errors; }
};

// Fails with SchemaNotMatch when there are fewer than two header columns or a property has no
// column. Nothing is written before it returns.
Result<RowPlan> plan_rows(const std::filesystem::path& path, std::span<const std::string_view> headers,
                          const common::EdgeSchemaMsg& schema, const common::VertexTypePairMsg& pair,
                          bool in_edge) {
  // Both oids are read from the first two fields of every record.
  if (headers.size() < 2) {
    return Err(ErrorCode::SchemaNotMatch(
        fmt::format("csv file {} has {} header columns, but an edge row holds its source and destination oids "
                    "in the first two",
                    text::quoted(path.native()), headers.size())));
  }
  const PropertyList& properties = schema.properties();
  // columns is indexed by property position and holds nullopt for a property that has no matching
  // header name.
  VELMORA_ASSIGN_OR_RETURN(ColumnMapping columns, CodeUtil::build_column_mapping(headers, properties));
  VELMORA_ASSIGN_OR_RETURN(std::vector<ValueType> types, CodeUtil::build_property_type(properties));

  RowPlan plan;
  plan.src_type_id = pair.from_id();
  plan.dst_type_id = pair.to_id();
  plan.edge_type_id = schema.edge_type_id();
  plan.in_edge = in_edge;
  plan.rankable = schema.rankable();
  // With the headers [src, dst, weight, rank], this is 3.
  plan.rank_column = headers.size() - 1;
  plan.data_version = static_cast<uint32_t>(schema.data_version());
  plan.nulls = CodeUtil::generate_null_index_map(properties);
  plan.cells.reserve(static_cast<size_t>(properties.size()));
  for (int p = 0; p < properties.size(); ++p) {
    const common::PropertyMsg& property = properties.Get(p);
    const std::optional<size_t> column = columns[static_cast<size_t>(p)];
    if (!column.has_value()) {
      std::string message =
          fmt::format("csv file {} has no header column for the property ", text::quoted(path.native()));
      text::append_quoted(message, property.property_name());
      return Err(ErrorCode::SchemaNotMatch(std::move(message)));
    }
    // The fields are the column, the type, nullable, and the name, which RowRecord uses when
    // converting and in its failure messages.
    plan.cells.push_back({*column, types[static_cast<size_t>(p)], property.nullable(), property.property_name()});
  }
  return plan;
}

// Used only after the edge file has been finished and renamed. Its output is then settled, so its
// destructor no longer removes it.
void remove_finished(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    // Not returned: the error of the other file is the one the caller gets.
    VLOG_ERROR(kTarget, "failed to remove sst file {}: {}", text::quoted(path.native()), from_io_error(ec).message());
  }
}

}  // namespace

Status build_sst(const std::filesystem::path& path, const ConfigManager& config, uint32_t id, uint64_t pair_index,
                 const common::EdgeSchemaMsg& schema, uint32_t direction) {
  const std::string quoted_path = text::quoted(path.native());
  VELMORA_RETURN_IF_ERROR(start_processing(path, quoted_path));
  VLOG_DEBUG(kTarget, "given edge schema msg = {}", proto::debug_form(schema));
  // Both are properties of the whole file: checked once, before any output.
  if (direction != 0 && direction != 1) stop_process("only support encoding out and in edge");
  // Checked before vertex_type_pair is indexed, so that the index stays in range.
  if (pair_index >= static_cast<uint64_t>(schema.vertex_type_pair_size())) {
    return Err(ErrorCode::SchemaNotMatch(fmt::format(
        "vertex type pair {} of csv file {} is not in the edge schema, which has {} pairs", pair_index, quoted_path,
        schema.vertex_type_pair_size())));
  }
  const common::VertexTypePairMsg& pair = schema.vertex_type_pair(static_cast<int>(pair_index));
  const DurationTimer timer;

  // Generated once, so the two files of a pair can be matched by name.
  const std::string stem = new_sst_stem();
  const std::string edge_name = stem + std::string(kEdgeSuffix) + std::string(SST_SUFFIX);
  const std::string prefix_name = stem + std::string(kEdgePrefixSuffix) + std::string(SST_SUFFIX);
  VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path folder, prepare_sst_folder(config));
  // From here on every return before both finishes removes both files.
  VELMORA_ASSIGN_OR_RETURN(SstOutput edges, SstOutput::open(folder / edge_name, SstOutput::OpenFailureLog::kNone));
  VELMORA_ASSIGN_OR_RETURN(SstOutput prefixes,
                           SstOutput::open(folder / prefix_name, SstOutput::OpenFailureLog::kNone));
  VELMORA_ASSIGN_OR_RETURN(CsvReader reader, CodeUtil::build_csv_reader(path, config));
  VELMORA_ASSIGN_OR_RETURN(const std::span<const std::string_view> headers, reader.headers());
  VELMORA_ASSIGN_OR_RETURN(const RowPlan plan, plan_rows(path, headers, schema, pair, direction == 1));

  // Reused from row to row, so that a warmed-up row allocates nothing here.
  RowRecord row(0, plan.cells, plan.nulls, true, plan.data_version);
  // store_encoded returns how many of these bytes it filled, and the spans below use only that
  // length.
  uint8_t edge_key_bytes[EdgeKey::kMaxEncodedSize];
  uint8_t prefix_key_bytes[EdgeKey::kMaxEncodedSize];
  CsvRecord record;
  RowCounts counts;

  Status input;
  while (next_csv_record(reader, record, counts.records, input)) {
    // Both outputs are discarded before stop_process, so their partial files do not outlive the
    // process.
    const uint64_t src_oid = read_oid(record[0], [&](const ErrorCode&) {
      edges.discard();
      prefixes.discard();
      stop_process(fmt::format("edge src oid should be able to parsed into type u64, row = {}", record));
    });
    const uint64_t dst_oid = read_oid(record[1], [&](const ErrorCode&) {
      edges.discard();
      prefixes.discard();
      stop_process(fmt::format("edge dst oid should be able to parsed into type u64, row = {}", record));
    });
    int64_t rank = 0;
    // The rank is parsed before the cells are converted, so a bad rank fails the file even in a
    // row whose cells would also fail.
    if (plan.rankable) {
      Result<int64_t> parsed = number_parse::parse_int<int64_t>(record[plan.rank_column]);
      // A bad rank fails the whole file; the outputs go with it.
      if (!parsed.ok()) return Err(std::move(parsed).error());
      rank = *parsed;
    }

    const VertexKey src_vid(plan.src_type_id, src_oid);
    const VertexKey dst_vid(plan.dst_type_id, dst_oid);
    // For an out-edge from A to B, the key starts with A. For the in-edge (direction 1), it starts
    // with B and carries the in_edge flag.
    const EdgeKey edge_id(plan.in_edge ? dst_vid : src_vid, plan.in_edge ? src_vid : dst_vid, plan.edge_type_id,
                          plan.in_edge, rank);

    // Nothing has been put for this row yet, so a failure here skips the row in both files.
    if (!row.convert(record)) {
      ++counts.conversion_errors;
      continue;
    }

    const Result<std::span<const uint8_t>> encoded = row.encode();
    if (!encoded.ok()) {
      VLOG_ERROR(kTarget, "encode edge record failed, row = {}, error = {}", record, encoded.error());
      ++counts.encode_errors;
      continue;
    }
    const std::span<const uint8_t> record_bytes = *encoded;
    // The edge key and the prefix key come from the same EdgeKey, so a row's two entries always
    // describe the same edge.
    const std::span<const uint8_t> edge_key(edge_key_bytes, edge_id.store_encoded(id, plan.rankable, edge_key_bytes));
    const std::span<const uint8_t> prefix_key(prefix_key_bytes,
                                              edge_id.store_encoded_type_prefix(id, plan.rankable, prefix_key_bytes));

    // A refused edge entry does not keep the prefix entry of the row out.
    VELMORA_ASSIGN_OR_RETURN(const SstOutput::PutOutcome edge_put, edges.put(edge_key, record_bytes));
    if (edge_put == SstOutput::PutOutcome::kOutOfOrder) {
      VLOG_ERROR(kTarget, "sst writer put edge_kv error: {},\nrecord: {}\nkey: {}, val: {}", edges.refusal_text(),
                 record, text::byte_list(edge_key), text::byte_list(record_bytes));
      ++counts.edge_key_order_refusals;
    } else {
      ++counts.edges_written;
    }
    // Always attempted, whatever became of the edge entry.
    VELMORA_ASSIGN_OR_RETURN(const SstOutput::PutOutcome prefix_put,
                             prefixes.put(prefix_key, std::span(kPrefixValue)));
    if (prefix_put == SstOutput::PutOutcome::kOutOfOrder) {
      VLOG_ERROR(kTarget, "sst writer put edge_prefixed_kv error: {},\nrecord: {}\nkey:\n{}{}, val: {}",
                 prefixes.refusal_text(), record, kPrefixKeyIndent, text::byte_list(prefix_key),
                 text::byte_list(kPrefixValue));
      ++counts.prefix_key_order_refusals;
    } else {
      ++counts.prefixes_written;
    }
  }

  // Holds the reader's IoError if one ended the loop. Returning it here leaves both outputs to
  // their destructors.
  VELMORA_RETURN_IF_ERROR(input);
  VLOG_INFO(kTarget,
            "csv file {}: {} rows read, {} edge entries and {} edge prefix entries written, {} rows skipped ({} csv "
            "parse errors, {} conversion failures, {} encoding failures), {} edge keys and {} edge prefix keys out "
            "of order",
            quoted_path, counts.records.read, counts.edges_written, counts.prefixes_written, counts.skipped(),
            counts.records.rejected, counts.conversion_errors, counts.encode_errors, counts.edge_key_order_refusals,
            counts.prefix_key_order_refusals);
  // The two files are one result: a half of the pair is never offered.
  if (edges.entries() == 0 || prefixes.entries() == 0) {
    edges.discard();
    prefixes.discard();
    // discard does not reset entries(), so the counts can still be logged.
    if (edges.entries() == 0 && prefixes.entries() == 0) {
      VLOG_INFO(kTarget, "csv file {} produced no entries, so no sst files are kept (time usage = {})", quoted_path,
                text::duration_text(timer.elapsed()));
    } else {
      VLOG_INFO(kTarget,
                "csv file {} produced {} edge entries and {} edge prefix entries, but the two sst files are kept "
                "only together, so neither is (time usage = {})",
                quoted_path, edges.entries(), prefixes.entries(), text::duration_text(timer.elapsed()));
    }
    return ok_status();
  }
  // If this fails, the prefix output is still partial and its destructor removes it.
  VELMORA_RETURN_IF_ERROR(edges.finish());
  const Result<SstOutput::FinishOutcome> prefix_finished = prefixes.finish();
  // A failed finish has already removed the prefix file. The edge file, however, is complete under
  // its final name and must be removed by hand.
  if (!prefix_finished.ok()) {
    remove_finished(edges.path());
    return Err(prefix_finished.error());
  }
  VLOG_INFO(kTarget, "finished processing csv file {}, generated sst files [{}, {}], time usage = {}", quoted_path,
            text::quoted(edge_name), text::quoted(prefix_name), text::duration_text(timer.elapsed()));
  return ok_status();
}

}  // namespace velmora::zarn_direct_load::EdgeCSV
