#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One cell of a TextTable: its text, which may hold line breaks, and the
// number of table columns it covers (at least 1).
struct TableCell {
  std::string text;
  size_t span = 1;
};

using TableRow = std::vector<TableCell>;

// A text table in the layout of the result tables shown to users:
//
//   +-----+------+
//   | id  | name |
//   +=====+======+
//   | 1   | ab   |
//   +-----+------+
//
// Horizontal lines above the table, between rows and below it are '-', the
// line below the title row is '='; '+' marks both ends of a line and every
// place where a vertical line of the row above or below meets it. Cells are
// padded by one blank on either side and aligned left. A column is as wide as
// the widest line of its cells in display columns (display_width). A cell of
// several lines makes its row that tall. A row with fewer columns than the
// table is completed with empty cells; a row without cells prints as one line
// of empty cells ("||" in a table of no columns). A spanning cell covers its columns and the separators between
// them; when it is wider than that, the extra width is shared out over its
// columns, the leftmost ones taking the remainder.
//
// Not thread-safe; a table owns its texts.
class TextTable {
 public:
  // Sets (or replaces) the title row.
  void set_title(TableRow title);
  void add_row(TableRow row);

  bool has_title() const { return has_title_; }
  const TableRow& title() const { return title_; }
  const std::vector<TableRow>& rows() const { return rows_; }

  // The table's text; every line ends with '\n'.
  std::string render() const;

  // Writes render() to `out`, line by line: besides the cells' texts the
  // printer holds one line and a few numbers per cell, never the whole text.
  // Write errors are ignored: the table is output for a person, and a closed
  // terminal is no reason to fail the caller.
  void print(std::FILE* out) const;

 private:
  bool has_title_ = false;
  TableRow title_;
  std::vector<TableRow> rows_;
};

namespace text {

// Width of UTF-8 text on a terminal, counted per code point: East Asian wide
// and fullwidth characters count 2; combining marks, format characters,
// Hangul medial and final jamo and control characters count 0; everything
// else 1. A terminal colour sequence (ESC '[' ... 'm') counts 0 as a whole. A
// byte that does not start a valid UTF-8 sequence counts 1.
size_t display_width(std::string_view text);

}  // namespace text

}  // namespace velmora
