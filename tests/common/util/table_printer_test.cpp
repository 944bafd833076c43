/*
 * Checks text::display_width, the terminal column count of UTF-8 text, and TextTable::render,
 * which draws rows of cells as a boxed grid. Each column is as wide as its widest cell by display
 * width; each cell line gets one blank on either side and is padded with blanks to that width.
 * Rows are separated by dash lines, except that a title row is followed by an equals line. Cells
 * may hold several lines and may span several columns.
 */
#include "common/util/table_printer.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DisplayWidthTest, CountsColumnsPerCodePoint) {
  struct Case {
    const char* text;
    size_t width;
  };
  // Wide characters count 2, combining marks, format characters and controls count 0, and each
  // invalid byte counts 1.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xE4\xB8\xAD\xE6\x96\x87", 4},      // 中文: wide
      {"\xEF\xBC\xA1", 2},                  // Ａ fullwidth
      {"e\xCC\x81", 1},                     // e + combining acute
      {"\xE2\x80\x8B", 0},                  // zero-width space (format)
      {"\xF0\x9F\x98\x80", 2},              // emoji with wide presentation
      {"\xEA\xB0\x80", 2},                  // Hangul syllable
      {"\xE1\x84\x80\xE1\x85\xA1", 2},      // leading jamo (wide) + vowel jamo (0)
      {"\xC3\xA9", 1},                      // é precomposed
      {"\x01", 0},                          // control
      {"\xFF" "a", 2},                      // invalid byte counts 1
      // Colour sequences count 0, whatever their parameters.
      {"\x1b[31mred\x1b[0m", 3},
      {"\x1b[1;38;5;208m\xE4\xB8\xAD\x1b[m", 2},
      {"\x1b[38:2:0:0:0m" "x", 1},
      // An unfinished or non-colour sequence is counted character by character
      // (ESC itself is a control).
      {"\x1b[31", 3},
      {"\x1b[2J", 3},
      {"\x1b" "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::display_width(c.text), c.width);
  }
}

// Worked widths: "name" is 4 columns, plus a blank on each side gives 6 dashes; "22" and "id" are
// 2 columns, giving 4.
TEST(TextTableTest, TitleRowGetsEqualsLine) {
  TextTable table;
  table.set_title({{"id"}, {"name"}});
  table.add_row({{"1"}, {"ab"}});
  table.add_row({{"22"}, {"c"}});
  EXPECT_EQ(table.render(),
            "+----+------+\n"
            "| id | name |\n"
            "+====+======+\n"
            "| 1  | ab   |\n"
            "+----+------+\n"
            "| 22 | c    |\n"
            "+----+------+\n");
}

TEST(TextTableTest, NoTitleNoEqualsLine) {
  TextTable table;
  table.add_row({{"x"}, {"yz"}});
  EXPECT_EQ(table.render(),
            "+---+----+\n"
            "| x | yz |\n"
            "+---+----+\n");
}

// The equals line follows the title even when no row comes after it, and the closing dash line
// still ends the table.
TEST(TextTableTest, TitleWithoutRows) {
  TextTable table;
  table.set_title({{"a"}});
  EXPECT_EQ(table.render(),
            "+---+\n"
            "| a |\n"
            "+===+\n"
            "+---+\n");
}

// The first column is sized by display width, not bytes: the two wide characters take 4 columns (6
// dashes), while the combining sequence takes 1 column and is padded with 3 blanks though it has
// more bytes. A second line in one cell adds a text line to the row, with blanks in the other
// cells.
TEST(TextTableTest, WideCharactersAndMultiLineCells) {
  TextTable table;
  table.set_title({{"\xE5\x90\x8D\xE5\x89\x8D"}, {"note"}});   // 名前
  table.add_row({{"\xE4\xB8\xAD\xE6\x96\x87"}, {"line1\nl2"}});  // 中文
  table.add_row({{"e\xCC\x81"}, {"x"}});                         // e + combining acute
  EXPECT_EQ(table.render(),
            "+------+-------+\n"
            "| \xE5\x90\x8D\xE5\x89\x8D | note  |\n"
            "+======+=======+\n"
            "| \xE4\xB8\xAD\xE6\x96\x87 | line1 |\n"
            "|      | l2    |\n"
            "+------+-------+\n"
            "| e\xCC\x81    | x     |\n"
            "+------+-------+\n");
}

// Lines split at the newline, the carriage return before it is dropped, and the final break makes
// no empty line.
TEST(TextTableTest, CellLinesDropCarriageReturnAndFinalBreak) {
  TextTable table;
  table.add_row({{"a\r\nbb\n"}});
  EXPECT_EQ(table.render(),
            "+----+\n"
            "| a  |\n"
            "| bb |\n"
            "+----+\n");
}

// The spanning cell's width is its columns plus the separator between them: 3 + 4 + 1 = 8 dashes.
TEST(TextTableTest, SpanningCellCoversColumnsAndSeparators) {
  TextTable table;
  table.add_row({{"A", 2}, {"B"}});
  table.add_row({{"x"}, {"yy"}, {"z"}});
  // '+' only where a vertical line of the row above or below meets the line.
  EXPECT_EQ(table.render(),
            "+--------+---+\n"
            "| A      | B |\n"
            "+---+----+---+\n"
            "| x | yy | z |\n"
            "+---+----+---+\n");
}

// The span needs 14 columns plus 2 blanks, 16 in all; the columns alone give 1 + 1 + 3 = 5 inner,
// so 9 more are split 5 and 4, making the left column 6 wide (8 dashes) and the right 5 (7
// dashes).
TEST(TextTableTest, WideSpanningCellWidensItsColumns) {
  TextTable table;
  table.add_row({{"wide text here", 2}});
  table.add_row({{"a"}, {"b"}});
  EXPECT_EQ(table.render(),
            "+----------------+\n"
            "| wide text here |\n"
            "+--------+-------+\n"
            "| a      | b     |\n"
            "+--------+-------+\n");
}

// The column count comes from the longest row; shorter rows and an empty row are filled with empty
// cells.
TEST(TextTableTest, ShortAndEmptyRowsAreCompletedWithEmptyCells) {
  TextTable table;
  table.add_row({{"a"}, {"b"}, {"c"}});
  table.add_row({{"d"}});
  table.add_row({});
  EXPECT_EQ(table.render(),
            "+---+---+---+\n"
            "| a | b | c |\n"
            "+---+---+---+\n"
            "| d |   |   |\n"
            "+---+---+---+\n"
            "|   |   |   |\n"
            "+---+---+---+\n");
}

TEST(TextTableTest, EmptyTableIsItsTwoLines) {
  EXPECT_EQ(TextTable().render(), "++\n++\n");
}

// With no columns, each row is just its two bars, and the equals line after the title has no
// equals signs, so it looks like "++".
TEST(TextTableTest, RowsOfATableWithoutColumnsAreTwoBars) {
  TextTable table;
  table.set_title({});
  table.add_row({});
  EXPECT_EQ(table.render(),
            "++\n"
            "||\n"
            "++\n"
            "||\n"
            "++\n");
}

// The escape bytes add no width, so "red" counts 3 and gets 2 more padding blanks than "green" to
// fill the 5-column width.
TEST(TextTableTest, ColouredCellsArePaddedByTheirVisibleWidth) {
  TextTable table;
  table.add_row({{"\x1b[31mred\x1b[0m"}});
  table.add_row({{"green"}});
  EXPECT_EQ(table.render(),
            "+-------+\n"
            "| \x1b[31mred\x1b[0m   |\n"
            "+-------+\n"
            "| green |\n"
            "+-------+\n");
}

}  // namespace
}  // namespace velmora
