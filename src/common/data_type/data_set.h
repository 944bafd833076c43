#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/data_type/value.h"
#include "common/error/result.h"
#include "common/util/table_printer.h"

namespace velmora {

// Bounds of a printed result table, which comes from the server and must not
// take more memory than the machine has, however its values nest. Every cell,
// title or value, is cut at `cell_bytes` and then ends with "..."; the value
// cells of the table together make up at most `table_made_bytes` of text
// besides their plain texts (String and Text payloads and blob bytes, which
// are the document's own), and once that is spent a cell shows what its plain
// texts give, cut at the first made-up byte. So the table's texts take at
// most table_made_bytes plus the size of the document's texts, plus the cut
// marks. Collected texts (Value::fmt_with_label) know none of these bounds.
struct PrintBounds {
  static constexpr size_t kCellBytes = size_t{64} << 10;
  static constexpr size_t kTableMadeBytes = size_t{64} << 20;

  size_t cell_bytes = kCellBytes;
  size_t table_made_bytes = kTableMadeBytes;
};

// One row of a decoded query result: its cells in column order, and a count
// that the server sends with the row (kept, never interpreted).
struct Row {
  std::vector<Value> data;
  int32_t count = 0;

  friend bool operator==(const Row& a, const Row& b) = default;
};

// A decoded query result: the column titles and the rows. Nothing ties the
// lengths together: a row may hold fewer or more cells than there are column
// names. The data set owns all of its texts and values.
struct DataSet {
  std::vector<std::string> column_names;
  std::vector<Row> rows;

  // Reads one result document: a MessagePack DataSet record {column_names:
  // [text], rows: [Row]}, each Row a record {data: [Value], count: i32}, in
  // array or map form, values as in msgpack/value_reader.h. Takes the bytes
  // (a byte vector, or the string of a protobuf bytes field) over and
  // releases them on return; bytes behind the document are not
  // looked at. A document that breaks the reading rules (empty input
  // included) fails with DecodeFail carrying the decoding error's text; no
  // partly read data set is ever returned. Levels of the nesting limit: the
  // data set 1, the row list 2, a row 3, its data list 4, so a cell can hold
  // 1019 nested lists or records.
  static Result<DataSet> new_from_rmp_msg(std::vector<uint8_t> bytes);
  static Result<DataSet> new_from_rmp_msg(std::string bytes);

  // The result table: with `with_header` a title row of the column names,
  // then one row per Row whose cells are Value::fmt_with_label(labels), each
  // within `bounds`.
  TextTable to_table(bool with_header, const LabelMap& labels, PrintBounds bounds = {}) const;

  // Prints to_table(with_header, labels) on standard output, line by line;
  // write errors are ignored. A Blob cell without text stops the process
  // (value_text.h).
  void printstd(bool with_header, const LabelMap& labels) const;

  friend bool operator==(const DataSet& a, const DataSet& b) = default;
};

}  // namespace velmora
