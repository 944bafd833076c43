/*
 * Pins the plain text that text_form writes for ids, paths and each ValueMsg variant, and the
 * table that data_set_table and printstd build from a DataSetMsg. Text form prints strings raw,
 * numbers without exponents and absent parts as None. Schema variants go through the multi-line
 * debug form. Each table cell takes its value's text form, with missing values shown as null, and
 * a cell whose text contains the mark #skip is dropped while a neighbouring cell's span grows. A
 * death test shows that text_form ends the process on a string that is not valid UTF-8.
 */
#include "common/proto/text_form.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proto/debug_form.h"

namespace velmora::proto {
namespace {

common::VidMsg vid(uint64_t id, const std::string& label) {
  common::VidMsg v;
  v.set_id_int(id);
  v.set_label(label);
  return v;
}

// Endpoint labels are always s and d, so the expected strings below use those labels.
common::EidMsg eid(uint64_t src, uint64_t dst, const std::string& label, int64_t rank) {
  common::EidMsg e;
  *e.mutable_src_vid() = vid(src, "s");
  *e.mutable_dst_vid() = vid(dst, "d");
  e.set_label(label);
  e.set_rank(rank);
  return e;
}

common::ValueMsg make(const std::function<void(common::ValueMsg&)>& set) {
  common::ValueMsg v;
  set(v);
  return v;
}

common::ValueMsg str(const std::string& s) {
  return make([&](auto& v) { v.set_value_str(s); });
}

common::ValueMsg i64(int64_t n) {
  return make([&](auto& v) { v.set_value_i64(n); });
}

TEST(TextFormTest, Identifiers) {
  EXPECT_EQ(text_form(vid(7, "person")), "id: 7, label: person");
  // Nested vids sit in brackets, and the rank is labelled _rank.
  EXPECT_EQ(text_form(eid(1, 2, "knows", -3)), "src: [id: 1, label: s], dest: [id: 2, label: d], label: knows, _rank: -3");

  common::EidMsg no_src = eid(1, 2, "k", 0);
  no_src.clear_src_vid();
  // A missing vid prints [None] inside its brackets.
  EXPECT_EQ(text_form(no_src), "src: [None], dest: [id: 2, label: d], label: k, _rank: 0");
}

TEST(TextFormTest, Paths) {
  common::PathMsg path;
  *path.mutable_src_vid() = vid(1, "a");
  // A path with no steps prints only its start vertex, indented four spaces to line up with the ->
  // prefix that later lines carry.
  EXPECT_EQ(text_form(path), "    Vertex id: 1, label: a");

  common::SubPathMsg* first = path.add_sub_paths();
  *first->mutable_eid() = eid(1, 2, "e", 0);
  *first->mutable_dst_vid() = vid(2, "b");
  path.add_sub_paths();  // a step whose eid and dst_vid are absent
  // Each step adds an Edge line and a Vertex line, both prefixed with ->, and the padded Edge
  // label keeps both texts aligned. The second step's absent parts print None.
  EXPECT_EQ(text_form(path),
            "    Vertex id: 1, label: a\n"
            "->  Edge   src: [id: 1, label: s], dest: [id: 2, label: d], label: e, _rank: 0\n"
            "->  Vertex id: 2, label: b\n"
            "->  Edge   None\n"
            "->  Vertex None");

  path.clear_src_vid();
  path.clear_sub_paths();
  // With no start vertex and no steps, the form still prints one Vertex line holding None.
  EXPECT_EQ(text_form(path), "    Vertex None");
}

TEST(TextFormTest, ValueVariants) {
  struct Case {
    const char* name;
    common::ValueMsg value;
    std::string text;
  };
  common::VertexMsg vertex_no_vid;
  vertex_no_vid.add_properties()->CopyFrom(i64(1));
  vertex_no_vid.add_properties()->CopyFrom(str("x"));

  // Strings print raw, including spaces, newlines and UTF-8. Floats print in plain decimal with no
  // exponent and no trailing .0, so 1e20f gives 21 digits and 1e-7 gives 0.0000001. Non-finite
  // values print NaN, inf and -inf.
  const Case cases[] = {
      {"none", common::ValueMsg(), "None"},
      {"bool", make([](auto& v) { v.set_value_bool(true); }), "true"},
      {"str", str("a b\n\xE4\xB8\xAD"), "a b\n\xE4\xB8\xAD"},
      {"float 0.1", make([](auto& v) { v.set_value_float(0.1f); }), "0.1"},
      {"float 1e20", make([](auto& v) { v.set_value_float(1e20f); }), "100000000000000000000"},
      {"float 1", make([](auto& v) { v.set_value_float(1.0f); }), "1"},
      {"double -0.5", make([](auto& v) { v.set_value_double(-0.5); }), "-0.5"},
      {"double 1e-7", make([](auto& v) { v.set_value_double(1e-7); }), "0.0000001"},
      {"double nan", make([](auto& v) { v.set_value_double(std::nan("")); }), "NaN"},
      {"float inf", make([](auto& v) { v.set_value_float(std::numeric_limits<float>::infinity()); }), "inf"},
      {"double -inf", make([](auto& v) { v.set_value_double(-std::numeric_limits<double>::infinity()); }), "-inf"},
      {"i32", make([](auto& v) { v.set_value_i32(-5); }), "-5"},
      {"i64", i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"u64", make([](auto& v) { v.set_value_u64(std::numeric_limits<uint64_t>::max()); }), "18446744073709551615"},
      {"u32", make([](auto& v) { v.set_value_u32(7); }), "7"},
      {"array", make([](auto& v) {
         // Array elements are joined with a comma and a space, and an element with no variant
         // prints None. An empty array gives an empty string.
         v.mutable_value_array()->add_value()->set_value_i32(1);
         v.mutable_value_array()->add_value()->set_value_str("a");
         v.mutable_value_array()->add_value();
       }),
       "1, a, None"},
      {"empty array", make([](auto& v) { v.mutable_value_array(); }), ""},
      {"vid", make([](auto& v) { *v.mutable_value_vid() = vid(3, "c"); }), "id: 3, label: c"},
      {"vertex without vid", make([&](auto& v) { *v.mutable_value_vertex() = vertex_no_vid; }),
       "vid: [None], properties: [1, x]"},
      {"edge", make([](auto& v) { *v.mutable_value_edge()->mutable_eid() = eid(1, 2, "e", 9); }),
       "eid: [src: [id: 1, label: s], dest: [id: 2, label: d], label: e, _rank: 9], properties: []"},
      {"edge without eid", make([](auto& v) { v.mutable_value_edge(); }), "eid: [None], properties: []"},
      {"eid", make([](auto& v) { *v.mutable_value_eid() = eid(4, 5, "f", -1); }),
       "src: [id: 4, label: s], dest: [id: 5, label: d], label: f, _rank: -1"},
      {"path", make([](auto& v) { *v.mutable_value_path()->mutable_src_vid() = vid(1, "a"); }),
       "Path: [\n    Vertex id: 1, label: a\n]"},
      {"path with property", make([](auto& v) {
         *v.mutable_value_path_with_property()->mutable_path()->mutable_src_vid() = vid(1, "a");
         // PathWithProperty spreads over lines: a path block, then the properties list. With no
         // path set, the path block holds None.
         v.mutable_value_path_with_property()->add_properties()->set_value_i32(2);
       }),
       "PathWithProperty: [\npath: [\n    Vertex id: 1, label: a\n], \nproperties: [2]\n]"},
      {"path with property, no path", make([](auto& v) { v.mutable_value_path_with_property(); }),
       "PathWithProperty: [\npath: [\nNone\n], \nproperties: []\n]"},
      {"index schema", make([](auto& v) { v.mutable_value_index_schema()->set_index_name("i"); }),
       "IndexSchemaMsg {\n    index_id: 0,\n    index_name: \"i\",\n    index_type: \"\",\n    graph_id: 0,\n"
       "    properties: [],\n    status: \"\",\n    type_id: 0,\n    unique: false,\n    version: 0,\n"
       "    is_fulltext: false,\n    v_index_type: None,\n    is_primary_key: false,\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_form(c.value), c.text);
  }
}

TEST(TextFormTest, SchemaVariantsShowMultiLineDebugForm) {
  common::ValueMsg graph;
  graph.mutable_value_graph_schema()->set_graph_name("g");
  // The schema-like variants print exactly as their multi-line debug form, so these checks compare
  // against debug_form and not against fixed text.
  EXPECT_EQ(text_form(graph), debug_form(graph.value_graph_schema(), DebugLayout::kMultiLine));
  common::ValueMsg vertex;
  vertex.mutable_value_vertex_schema()->set_vertex_type_name("v");
  EXPECT_EQ(text_form(vertex), debug_form(vertex.value_vertex_schema(), DebugLayout::kMultiLine));
  common::ValueMsg edge;
  edge.mutable_value_edge_schema()->set_edge_type_name("e");
  EXPECT_EQ(text_form(edge), debug_form(edge.value_edge_schema(), DebugLayout::kMultiLine));
  common::ValueMsg pair;
  pair.mutable_value_vertex_type_pair()->set_from_name("a");
  EXPECT_EQ(text_form(pair), debug_form(pair.value_vertex_type_pair(), DebugLayout::kMultiLine));
}

TEST(TextFormTest, FmtValueVec) {
  common::ArrayMsg array;
  // fmt_value_vec joins each element's text form with a comma and a space, giving an empty string
  // when there are no elements.
  EXPECT_EQ(fmt_value_vec(array.value()), "");
  array.add_value()->CopyFrom(i64(1));
  EXPECT_EQ(fmt_value_vec(array.value()), "1");
  array.add_value();
  array.add_value()->CopyFrom(str("z"));
  EXPECT_EQ(fmt_value_vec(array.value()), "1, None, z");
}

TEST(TextFormDeathTest, InvalidUtf8StringStopsTheProcess) {
  const common::ValueMsg bad = str("ok\xC3(");
  // The four bytes are o, k, 0xC3 and (. 0xC3 starts a two-byte sequence but ( is not a
  // continuation byte, so decoding fails at offset 2 of 4 and the process exits with code 101.
  EXPECT_EXIT((void)text_form(bad), ::testing::ExitedWithCode(101), "not valid UTF-8.*offset 2 of 4");
}

// One row value: empty optional = no value, else a string value of that text.
using RowSpec = std::vector<std::optional<std::string>>;

// Each RowSpec becomes one row. A nullopt entry adds a ValueMsg with no variant, which the table
// shows as null.
common::DataSetMsg data_set_of(const std::vector<RowSpec>& rows) {
  common::DataSetMsg data_set;
  for (const RowSpec& row_values : rows) {
    common::ArrayMsg* row = data_set.add_row();
    for (const auto& v : row_values) {
      common::ValueMsg* value = row->add_value();
      if (v) value->set_value_str(*v);
    }
  }
  return data_set;
}

// Writes a row as space-separated text/span pairs, giving an empty string for a row with no cells.
std::string cells_of(const TableRow& row) {
  std::string out;
  for (const TableCell& cell : row) {
    if (!out.empty()) out += ' ';
    out += cell.text + "/" + std::to_string(cell.span);
  }
  return out;
}

TEST(DataSetTableTest, SkipMarksWidenTheCellBefore) {
  struct Case {
    const char* name;
    RowSpec values;
    const char* cells;  // text/span of each cell
  };
  const std::optional<std::string> none;
  // A cell with #skip anywhere in its text is dropped. In most cases the cell before it gains one
  // span per mark, and a leading mark waits for the first kept cell. When a null follows the mark,
  // the null takes the extra span and A keeps 1. Marks are not joined across cells, so #ski stays
  // and p#skip widens it.
  const Case cases[] = {
      {"skip between", {"A", "#skip", "B"}, "A/2 B/1"},
      {"skip first waits for a cell", {"#skip", "A", "B"}, "A/2 B/1"},
      {"skip survives a null cell", {"A", "#skip", none, "B"}, "A/1 null/2 B/1"},
      {"skip at the end", {"A", "#skip"}, "A/2"},
      {"two skips", {"A", "#skip", "#skip", "B"}, "A/3 B/1"},
      {"skips around a cell", {"#skip", "A", "#skip", "B"}, "A/3 B/1"},
      {"all skipped", {"#skip", "x#skip"}, ""},
      {"mark inside a text", {"A", "before #skip after", "B"}, "A/2 B/1"},
      {"null alone", {none}, "null/1"},
      {"no mark", {"#ski", "p#skip"}, "#ski/2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With false there is no title, so rows() holds only the data row.
    const TextTable table = data_set_table(data_set_of({c.values}), false);
    ASSERT_EQ(table.rows().size(), 1u);
    EXPECT_EQ(cells_of(table.rows()[0]), c.cells);
  }
}

TEST(DataSetTableTest, SkipMarkInAnyValueText) {
  common::DataSetMsg data_set;
  common::ArrayMsg* row = data_set.add_row();
  row->add_value()->set_value_i32(1);
  *row->add_value()->mutable_value_vid() = vid(2, "#skip");
  row->add_value()->set_value_i32(3);
  EXPECT_EQ(cells_of(data_set_table(data_set, true).rows()[0]), "1/2 3/1");
}

TEST(DataSetTableTest, PrintstdWritesTheTable) {
  // The third row holds only a mark, so no cell is kept, and printstd draws it as blank cells at
  // each column's width.
  common::DataSetMsg data_set = data_set_of({{"A", "#skip", "B"}, {"x", std::nullopt, "z"}, {"#skip"}});
  data_set.add_header("c1");
  data_set.add_header("c2");
  data_set.add_header("c3");

  ::testing::internal::CaptureStdout();
  printstd(data_set, true);
  // A spans columns c1 and c2, so its cell covers both widths and the border between them. The
  // title row is followed by a rule of = signs.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "+----+------+----+\n"
            "| c1 | c2   | c3 |\n"
            "+====+======+====+\n"
            "| A         | B  |\n"
            "+----+------+----+\n"
            "| x  | null | z  |\n"
            "+----+------+----+\n"
            "|    |      |    |\n"
            "+----+------+----+\n");

  ::testing::internal::CaptureStdout();
  // Without the header flag, no title row and no = rule are drawn.
  printstd(data_set_of({{"x"}}), false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "+---+\n"
            "| x |\n"
            "+---+\n");
}

TEST(DataSetTableTest, HeaderOnlyWhenAsked) {
  common::DataSetMsg data_set = data_set_of({{"v"}});
  data_set.add_header("h");
  // data_set_table turns the header into a title only when its second argument is true.
  EXPECT_TRUE(data_set_table(data_set, true).has_title());
  EXPECT_EQ(cells_of(data_set_table(data_set, true).title()), "h/1");
  EXPECT_FALSE(data_set_table(data_set, false).has_title());
}

}  // namespace
}  // namespace velmora::proto
