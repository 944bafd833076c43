#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/data_type/value.h"
#include "common/error/result.h"
#include "common/util/table_printer.h"

namespace velmora {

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
  // then one row per Row whose cells are Value::fmt_with_label(labels).
  TextTable to_table(bool with_header, const LabelMap& labels) const;

  // Prints to_table(with_header, labels) on standard output; write errors
  // are ignored. A Blob cell without text stops the process (value_text.h).
  void printstd(bool with_header, const LabelMap& labels) const;

  friend bool operator==(const DataSet& a, const DataSet& b) = default;
};

}  // namespace velmora
