/*
 * Decodes MessagePack result documents into a DataSet and renders it as a text table. Each record
 * reader hands its field callback the field's position in the key list, and lists are filled item
 * by item through the row and column-name readers. The table rendering shares one made-text budget
 * across all value cells.
 */
#include "common/data_type/data_set.h"

#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

#include "common/data_type/msgpack/reader.h"
#include "common/data_type/msgpack/rules.h"
#include "common/data_type/msgpack/value_reader.h"
#include "common/data_type/value_text.h"

namespace velmora {
namespace {

// The key order fixes the positions: 0 is column_names, 1 is rows.
constexpr std::string_view kDataSetKeys[] = {"column_names", "rows"};
constexpr std::string_view kRowKeys[] = {"data", "count"};
const msgpack::RecordDesc kDataSetRecord{"struct DataSet", kDataSetKeys, 0};
const msgpack::RecordDesc kRowRecord{"struct Row", kRowKeys, 0};

Result<std::string> read_column_name(msgpack::Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const std::string_view text, msgpack::read_text(r));
  return std::string(text);
}

Result<Row> read_row(msgpack::Reader& r) {
  Row row;
  // Position 0 is the cell list; any other position is read as the count.
  VELMORA_RETURN_IF_ERROR(msgpack::read_record(r, kRowRecord, [&](msgpack::Reader& r, size_t p) -> Status {
    if (p == 0) return msgpack::read_value_list(r, row.data);
    VELMORA_ASSIGN_OR_RETURN(row.count, msgpack::read_i32(r));
    return ok_status();
  }));
  return row;
}

Result<DataSet> read_data_set(std::span<const uint8_t> bytes) {
  msgpack::Reader r(bytes);
  DataSet out;
  VELMORA_RETURN_IF_ERROR(msgpack::read_record(r, kDataSetRecord, [&](msgpack::Reader& r, size_t p) -> Status {
    if (p == 0) return msgpack::read_list(r, out.column_names, read_column_name);
    return msgpack::read_list(r, out.rows, read_row);
  }));
  return out;
}

}  // namespace

// The vector is owned by this call, read through a span view, and released on return.
Result<DataSet> DataSet::new_from_rmp_msg(std::vector<uint8_t> bytes) { return read_data_set(bytes); }

Result<DataSet> DataSet::new_from_rmp_msg(std::string bytes) {
  return read_data_set(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TextTable DataSet::to_table(bool with_header, const LabelMap& labels, PrintBounds bounds) const {
  TextTable table;
  if (with_header) {
    TableRow title;
    title.reserve(column_names.size());
    // Title cells are only cut at cell_bytes; they take nothing from the made-text budget.
    for (const std::string& name : column_names) title.push_back(TableCell{cut_text(name, bounds.cell_bytes)});
    table.set_title(std::move(title));
  }
  // One budget for the whole table: every value cell draws from it in row order, so once early
  // rows spend it, later cells show only their plain texts.
  size_t made_room = bounds.table_made_bytes;
  for (const Row& row : rows) {
    TableRow cells;
    cells.reserve(row.data.size());
    for (const Value& v : row.data) {
      cells.push_back(TableCell{fmt_with_label_within(v, labels, bounds.cell_bytes, made_room)});
    }
    table.add_row(std::move(cells));
  }
  return table;
}

void DataSet::printstd(bool with_header, const LabelMap& labels) const {
  // Uses the default PrintBounds.
  to_table(with_header, labels).print(stdout);
}

}  // namespace velmora
