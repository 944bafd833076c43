#include "common/data_type/data_set.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/data_type/alloc_peak.h"
#include "common/data_type/msgpack/doc.h"
#include "common/data_type/msgpack/worker.h"
#include "common/data_type/test_util.h"
#include "common/data_type/value_text.h"

namespace velmora {
namespace {

using msgpack::testing::Doc;
using msgpack::testing::hex;

std::string error_of(const Result<DataSet>& r) { return r.ok() ? "<ok>" : r.error().message(); }

DataSet one_int64_row(int32_t count) {
  DataSet d;
  d.column_names = {"a"};
  d.rows = {Row{{Value::Int64(1)}, count}};
  return d;
}

TEST(DataSetReadTest, WorkedDocuments) {
  const std::string by_name = hex("92 91 A1 61 91 92 91 81 A5 49 6E 74 36 34 01 00");
  const std::string by_index = hex("92 91 A1 61 91 92 91 81 03 01 00");
  const std::string forms[] = {
      by_name,
      by_index,
      // Bytes behind the document are never looked at, not even a reserved marker.
      by_name + hex("c1 ff 00"),
      // The map form, keys in another order; rows in either form.
      Doc().map(2).str("rows").array(1).map(2).str("count").uint(0).str("data").array(1)
          .map(1).str("Int64").uint(1).str("column_names").array(1).str("a").bytes(),
      Doc().map(2).uint(1).array(1).array(2).array(1).map(1).uint(3).uint(1).uint(0)
          .bin("column_names").array(1).bin("a").bytes(),
  };
  for (const std::string& doc : forms) {
    Result<DataSet> d = DataSet::new_from_rmp_msg(doc);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, one_int64_row(0));
  }
  // The byte-vector form of the same call.
  Result<DataSet> d = DataSet::new_from_rmp_msg(std::vector<uint8_t>(by_index.begin(), by_index.end()));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, one_int64_row(0));
}

TEST(DataSetReadTest, RowsOfAnyLengthAndTheirCount) {
  const std::string doc = Doc().array(2).array(2).str("x").str("y")
                              .array(3)
                              .array(2).array(1).map(1).str("Int64").uint(1).uint(7)
                              .array(2).array(0).sint(-1)
                              .array(2).array(3).str("None").str("None").map(1).str("Text").str("t").uint(0)
                              .bytes();
  Result<DataSet> d = DataSet::new_from_rmp_msg(doc);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->rows.size(), 3u);
  EXPECT_EQ(d->rows[0], (Row{{Value::Int64(1)}, 7}));
  EXPECT_EQ(d->rows[1], (Row{{}, -1}));
  EXPECT_EQ(d->rows[2], (Row{{Value::None(), Value::None(), Value::Text("t")}, 0}));
}

TEST(DataSetReadTest, BadDocuments) {
  struct Case {
    const char* comment;
    std::string doc;
    std::string text;
  } cases[] = {
      {"empty input", "", "I/O error while reading marker: failed to fill whole buffer"},
      {"data set of three elements", Doc().array(3).array(0).array(0).nil().bytes(), "length mismatch: 2"},
      {"data set of one element", Doc().array(1).array(0).bytes(),
       "invalid length 1, expected struct DataSet with 2 elements"},
      {"data set as a string", Doc().str("x").bytes(), "invalid type: string \"x\", expected struct DataSet"},
      {"map without rows", Doc().map(1).str("column_names").array(0).bytes(), "missing field `rows`"},
      {"rows named twice", Doc().map(2).str("rows").array(0).uint(1).array(0).bytes(), "duplicate field `rows`"},
      {"count out of range", Doc().array(2).array(0).array(1).array(2).array(0).uint(2147483648u).bytes(),
       "invalid value: integer `2147483648`, expected i32"},
      {"row of one element", Doc().array(2).array(0).array(1).array(1).array(0).bytes(),
       "invalid length 1, expected struct Row with 2 elements"},
      {"row as nil", Doc().array(2).array(0).array(1).nil().bytes(), "invalid type: unit value, expected struct Row"},
      {"column name not text", Doc().array(2).array(1).uint(1).array(0).bytes(),
       "invalid type: integer `1`, expected a string"},
      {"bad cell", Doc().array(2).array(0).array(1).array(2).array(1).map(1).str("Json").str("{").uint(0).bytes(),
       ""},
      {"document cut inside a string", hex("92 91 A3 61"), "I/O error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    Result<DataSet> d = DataSet::new_from_rmp_msg(c.doc);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), ErrorCode::Kind::DecodeFail);
    if (c.text.empty()) {
      EXPECT_TRUE(d.error().message().starts_with("Json parse fail for {")) << d.error().message();
    } else {
      EXPECT_EQ(d.error().message(), c.text);
    }
  }
}

TEST(DataSetReadTest, EveryPrefixFails) {
  const std::string doc = Doc().array(2).array(2).str("v").str("k")
                              .array(2)
                              .array(2).array(2).map(1).str("VertexKey").uint(7)
                              .map(1).str("String").str("text").uint(3)
                              .map(2).str("data").array(1).map(1).str("Vector").array(1).str("None")
                              .str("count").uint(1)
                              .bytes();
  ASSERT_TRUE(DataSet::new_from_rmp_msg(doc).ok());
  for (size_t n = 0; n < doc.size(); ++n) {
    EXPECT_FALSE(DataSet::new_from_rmp_msg(doc.substr(0, n)).ok()) << "prefix of " << n << " bytes";
  }
}

// A document of one row whose only cell nests `depth` Vector lists.
std::string nested_cell(int depth) {
  Doc d;
  d.array(2).array(0).array(1).array(2).array(1);
  for (int i = 0; i < depth; ++i) d.map(1).str("Vector").array(i + 1 < depth ? 1 : 0);
  d.uint(0);
  return d.bytes();
}

TEST(DataSetReadTest, NestingInsideACell) {
  // The data set, the row list, the row and its data list take four levels,
  // so 1019 of the 1023 levels remain for one cell.
  msgpack::testing::run_on_worker([] {
    Result<DataSet> deepest = DataSet::new_from_rmp_msg(nested_cell(1019));
    ASSERT_TRUE(deepest.ok()) << deepest.error().message();
    int depth = 0;
    const Value* v = &deepest->rows[0].data[0];
    while (v->kind() == Value::Kind::Vector) {
      ++depth;
      if (v->as_vector().empty()) break;
      v = &v->as_vector()[0];
    }
    EXPECT_EQ(depth, 1019);
    // Its text forms recurse as deep and stay within the same stack.
    EXPECT_TRUE(deepest->to_table(true, {}).render().starts_with("+---"));
    EXPECT_EQ(deepest->rows[0].data[0].to_string().size(), kMaxTextBytes + kCutMark.size());
    EXPECT_EQ(error_of(DataSet::new_from_rmp_msg(nested_cell(1020))), "depth limit exceeded");
  });
}

// A document of one column and one row {data: [cell], count: -3}, the row in
// array form.
std::string one_cell_doc(const std::string& cell) {
  return Doc().array(2).array(1).str("c").array(1).array(2).array(1).raw(cell).sint(-3).bytes();
}

TEST(DataSetReadTest, BadCells) {
  struct Case {
    const char* comment;
    std::string cell;
    std::string text;
  } cases[] = {
      {"Int32 above its range", Doc().map(1).str("Int32").uint(2147483648u).bytes(),
       "invalid value: integer `2147483648`, expected i32"},
      {"Int64 from 2^63 unsigned", Doc().map(1).str("Int64").uint(1ULL << 63).bytes(),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"Byte below its range", Doc().map(1).str("Byte").sint(-1).bytes(), "invalid value: integer `-1`, expected u8"},
      {"None to a non-nil payload", Doc().map(1).str("None").uint(0).bytes(), "unexpected marker 0x00"},
      {"Boolean from an integer", Doc().map(1).str("Boolean").uint(1).bytes(),
       "invalid type: integer `1`, expected a boolean"},
      {"String not UTF-8", Doc().map(1).str("String").str("ok\xff").bytes(), "invalid UTF-8 in string from byte 2"},
      {"variant index out of range", Doc().map(1).uint(35).uint(1).bytes(),
       "invalid value: integer `35`, expected variant index 0 <= i < 35"},
      {"tag map of two entries", Doc().map(2).str("Int64").uint(1).str("Int64").uint(1).bytes(), "length mismatch: 2"},
      {"Vertex of three elements", Doc().map(1).str("Vertex").array(3).uint(5).array(0).nil().bytes(),
       "length mismatch: 2"},
      // The vector's second element is the row's count, which is no value.
      {"Vector longer than its elements", Doc().map(1).str("Vector").array(2).map(1).str("Int64").uint(1).bytes(),
       "invalid type: integer `-3`, expected variant identifier"},
      {"EdgeKey rank as a float", Doc().map(1).str("EdgeKey").array(3).uint(1).uint(2).f64(1).bytes(),
       "invalid type: floating point `1.0`, expected i64"},
      {"Edge properties nil", Doc().map(1).str("Edge").array(2).array(3).uint(1).uint(2).uint(3).nil().bytes(),
       "invalid type: unit value, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(error_of(DataSet::new_from_rmp_msg(one_cell_doc(c.cell))), c.text);
  }

  // A name in the wrong letter case lists every variant name in index order.
  const std::string unknown =
      error_of(DataSet::new_from_rmp_msg(one_cell_doc(Doc().map(1).str("int64").uint(1).bytes())));
  std::string names;
  for (int i = 0; i < Value::kVariantCount; ++i) {
    names += fmt::format("{}`{}`", i == 0 ? "" : ", ", Value::kind_name(static_cast<Value::Kind>(i)));
  }
  EXPECT_EQ(unknown, "unknown variant `int64`, expected one of " + names);

  // A JSON payload that does not parse, inside a vector.
  const std::string json = error_of(
      DataSet::new_from_rmp_msg(one_cell_doc(Doc().map(1).str("Vector").array(1).map(1).str("Json").str("{").bytes())));
  EXPECT_TRUE(json.starts_with("Json parse fail for {")) << json;
}

TEST(DataSetReadTest, RowsMayMixTheirForms) {
  const std::string doc = Doc().array(2).array(1).str("c").array(2)
                              .array(2).array(1).map(1).str("Int64").sint(INT64_MIN).sint(-3)
                              .map(2).str("count").sint(-3).str("data").array(1)
                              .map(1).uint(3).hex("d3 00 00 00 00 00 00 00 05")
                              .bytes();
  Result<DataSet> d = DataSet::new_from_rmp_msg(doc);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(d->rows.size(), 2u);
  EXPECT_EQ(d->rows[0], (Row{{Value::Int64(INT64_MIN)}, -3}));
  EXPECT_EQ(d->rows[1], (Row{{Value::Int64(5)}, -3}));
}

const LabelMap kLabels = {{3, "person"}};

TEST(DataSetPrintTest, WorkedExample) {
  DataSet d;
  d.column_names = {"name", "age"};
  d.rows = {Row{{Value::String("alice"), Value::String("42")}, 0}, Row{{Value::String("bob"), Value::Int32(7)}, 0}};
  EXPECT_EQ(d.to_table(true, kLabels).render(),
            "+-------+-----+\n"
            "| name  | age |\n"
            "+=======+=====+\n"
            "| alice | 42  |\n"
            "+-------+-----+\n"
            "| bob   | 7   |\n"
            "+-------+-----+\n");
  // Titles off: no title line and no '=' line.
  EXPECT_EQ(d.to_table(false, kLabels).render(),
            "+-------+----+\n"
            "| alice | 42 |\n"
            "+-------+----+\n"
            "| bob   | 7  |\n"
            "+-------+----+\n");
}

TEST(DataSetPrintTest, TitlesWithoutRows) {
  DataSet d;
  d.column_names = {"a", "bc"};
  EXPECT_EQ(d.to_table(true, kLabels).render(),
            "+---+----+\n"
            "| a | bc |\n"
            "+===+====+\n"
            "+---+----+\n");
}

TEST(DataSetPrintTest, RowsOfUnequalLength) {
  DataSet d;
  d.column_names = {"a"};
  d.rows = {Row{{Value::Int64(1), Value::Boolean(true), Value::None()}, 0}, Row{{}, 0}, Row{{Value::Int64(22)}, 0}};
  EXPECT_EQ(d.to_table(true, kLabels).render(),
            "+----+------+------+\n"
            "| a  |      |      |\n"
            "+====+======+======+\n"
            "| 1  | true | null |\n"
            "+----+------+------+\n"
            "|    |      |      |\n"
            "+----+------+------+\n"
            "| 22 |      |      |\n"
            "+----+------+------+\n");
}

TEST(DataSetPrintTest, CellsAreLabelledAndMayHoldSeveralLines) {
  const VertexKey person((uint64_t{3} << 55) | 1);
  DataSet d;
  d.column_names = {"p", "n"};
  d.rows = {Row{{Value::Path(Path{person, {}}), Value::Int64(1)}, 0},
            Row{{Value::VertexKey(person), Value::Vector({Value::VertexKey(VertexKey(uint64_t{4} << 55))})}, 0}};
  const std::string bar50(52, '-');
  const std::string bar39(41, '-');
  const std::string line = "+" + bar50 + "+" + bar39 + "+\n";
  EXPECT_EQ(d.to_table(true, kLabels).render(),
            line +
            "| p                                                  | n                                       |\n" +
            "+" + std::string(52, '=') + "+" + std::string(41, '=') + "+\n" +
            "| Path: [                                            | 1                                       |\n"
            "|     Vertex _oid: 108086391056891905, label: person |                                         |\n"
            "| ]                                                  |                                         |\n" +
            line +
            "| _oid: 108086391056891905, label: person            | [_oid: 144115188075855872, label: None] |\n" +
            line);
}

TEST(DataSetPrintTest, CountHasNoEffectAndPrintstdWritesTheTable) {
  const DataSet a = one_int64_row(0);
  const DataSet b = one_int64_row(99);
  EXPECT_EQ(a.to_table(true, kLabels).render(), b.to_table(true, kLabels).render());

  ::testing::internal::CaptureStdout();
  a.printstd(true, kLabels);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "+---+\n"
            "| a |\n"
            "+===+\n"
            "| 1 |\n"
            "+---+\n");
}

TEST(DataSetPrintTest, CellsAndTablesStayWithinTheirBounds) {
  const std::string big(40, 'x');
  DataSet d;
  d.column_names = {std::string(12, 'n')};
  d.rows = {Row{{Value::String(big), Value::Vector({Value::Vector({Value::String("\"")})}), Value::Int64(123456)}, 0},
            Row{{Value::Int64(7), Value::Int64(89), Value::Int64(5), Value::String("ok")}, 0}};
  // Cells cut at 10 bytes, and 12 made-up bytes for the whole table: [[ and
  // ]] take 4 (the '"' between is the value's own), 123456 takes 6, 7 one,
  // and 89 gets the last one. Plain texts are cut by the cell bound only.
  const TextTable table = d.to_table(true, kLabels, PrintBounds{10, 12});
  ASSERT_EQ(table.rows().size(), 2u);
  EXPECT_EQ(table.title()[0].text, "nnnnnnnnnn...");
  const char* const expected[2][4] = {{"xxxxxxxxxx...", "[[\"]]", "123456"}, {"7", "8...", "...", "ok"}};
  for (size_t r = 0; r < 2; ++r) {
    for (size_t c = 0; c < table.rows()[r].size(); ++c) {
      SCOPED_TRACE(expected[r][c]);
      EXPECT_EQ(table.rows()[r][c].text, expected[r][c]);
    }
  }
  // Collected texts know no such bound.
  EXPECT_EQ(Value::String(big).fmt_with_label(kLabels), big);
}

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(VELMORA_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A stream that counts what is written to it and keeps none of it.
std::FILE* counting_stream(size_t& written) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char*, size_t n) -> ssize_t {
    *static_cast<size_t*>(cookie) += n;
    return static_cast<ssize_t>(n);
  };
  return fopencookie(&written, "w", io);
}

// Result documents found by fuzzing: a Vertex whose property nests a string
// holding '"' in 24 lists, each level doubling the backslashes of the one
// inside it. Printing them once wrote 84 MB and 1.66 GB and held 2.9 GB; now
// every printed cell is cut at the cell bound, so the output is a few table
// lines as wide as the cells, and the printer holds the cells and one line.
TEST(DataSetPrintTest, DeeplyNestedDocumentsPrintWithinTheBounds) {
  struct Case {
    const char* fixture;
    size_t document_bytes;
    size_t cells;
  };
  const Case cases[] = {
      {"nested_vertex_cell.msgpack", 94, 1},
      {"nested_vertex_48_cells.msgpack", 4044, 48},
  };
  constexpr size_t kCellBytes = PrintBounds::kCellBytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string document = read_fixture(c.fixture);
    ASSERT_EQ(document.size(), c.document_bytes);
    Result<DataSet> d = DataSet::new_from_rmp_msg(std::move(document));
    ASSERT_TRUE(d.ok()) << d.error().message();
    ASSERT_EQ(d->rows.at(0).data.size(), c.cells);
    // The collected text keeps the whole of its (capped) length.
    EXPECT_GT(d->rows[0].data[0].fmt_with_label(kLabels).size(), kMaxTextBytes);

    // Five lines (top, title, '=', row, bottom), each at most as wide as every
    // cell at the bound with its cut mark, padding and bar.
    const size_t line_bytes = c.cells * (kCellBytes + kCutMark.size() + 3) + 2;
    size_t written = 0;
    std::FILE* out = counting_stream(written);
    ASSERT_NE(out, nullptr);
    testing_util::reset_peak();
    const size_t before = testing_util::live_bytes();
    d->to_table(true, kLabels).print(out);
    const size_t peak = testing_util::peak_bytes() - before;
    std::fclose(out);
    EXPECT_GT(written, 4 * c.cells * kCellBytes);
    EXPECT_LE(written, 5 * line_bytes);
    // The cells' texts, each at most twice its length while it grows, and one
    // line of them; holding the whole output would take more than twice that.
    if (testing_util::tracking_allocations()) {
      EXPECT_LE(peak, 4 * line_bytes) << peak;
    }
  }
}

// Rows shorter than the longest are completed with empty cells on output
// only: 2,000 empty rows beside one of 2,000 cells print 4 million cells but
// hold no more than the one long row.
TEST(DataSetPrintTest, ShortRowsTakeNoMemoryForTheirEmptyCells) {
  constexpr size_t kColumns = 2000;
  DataSet d;
  d.rows.resize(kColumns + 1);
  for (size_t i = 0; i < kColumns; ++i) d.rows[0].data.push_back(Value::Int32(static_cast<int32_t>(i % 10)));
  const TextTable table = d.to_table(false, kLabels);
  size_t written = 0;
  std::FILE* out = counting_stream(written);
  ASSERT_NE(out, nullptr);
  testing_util::reset_peak();
  const size_t before = testing_util::live_bytes();
  table.print(out);
  const size_t peak = testing_util::peak_bytes() - before;
  std::fclose(out);
  // Every row line and every separator holds 2,000 columns of "   |" or "---+".
  EXPECT_EQ(written, (2 * (kColumns + 1) + 1) * (4 * kColumns + 2));
  if (testing_util::tracking_allocations()) {
    EXPECT_LE(peak, size_t{1} << 20) << peak;
  }
}

}  // namespace
}  // namespace velmora
