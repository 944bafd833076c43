/*
 * Pins the exact text that debug_form and object_debug_form produce for common and query messages,
 * in both the one-line and the multi-line layout. The one-line form is Name { field: value, ... }.
 * Fields with presence show as None or Some(...), repeated fields as bracketed lists, maps in
 * braces, and bytes as lists of decimal byte values. The multi-line layout puts each field and
 * each list element on its own line, with four-space indents and a trailing comma. The login test
 * checks that the password text never appears in either layout.
 */
#include "common/proto/debug_form.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/proto/query.pb.h"

namespace velmora::proto {
namespace {

constexpr DebugLayout kMulti = DebugLayout::kMultiLine;

common::VidMsg vid(uint64_t id, const std::string& label) {
  common::VidMsg v;
  v.set_id_int(id);
  v.set_label(label);
  return v;
}

TEST(DebugFormTest, OneLineMessages) {
  EXPECT_EQ(debug_form(vid(7, "person")), R"(VidMsg { id_int: 7, label: "person" })");

  common::EidMsg eid;
  *eid.mutable_dst_vid() = vid(2, "b");
  eid.set_label("e");
  eid.set_rank(-1);
  EXPECT_EQ(debug_form(eid),
            R"(EidMsg { src_vid: None, dst_vid: Some(VidMsg { id_int: 2, label: "b" }), label: "e", rank: -1 })");

  common::VertexTypePairMsg pair;
  pair.set_from_id(1);
  // to_name set to an empty string prints Some(""), so presence, not content, decides between None
  // and Some. to_id was never set and prints 0 because it has no presence.
  pair.set_to_name("");
  EXPECT_EQ(debug_form(pair),
            R"(VertexTypePairMsg { from_id: 1, to_id: 0, status: "", from_name: None, to_name: Some("") })");

  common::DataSetMsg data_set;
  data_set.add_header("a");
  data_set.add_count(1);
  data_set.add_count(-2);
  // A row with no values prints as an ArrayMsg with an empty value list.
  data_set.add_row();
  EXPECT_EQ(debug_form(data_set),
            R"(DataSetMsg { header: ["a"], row: [ArrayMsg { value: [] }], count: [1, -2] })");
}

TEST(DebugFormTest, OneOfVariants) {
  struct Case {
    common::ValueMsg value;
    const char* object;
  };
  // Builds a ValueMsg and lets the lambda choose which oneof member is set.
  auto make = [](auto set) {
    common::ValueMsg v;
    set(v);
    return v;
  };
  // Strings show as byte lists. A whole-number double keeps .0. NaN and the infinities are spelled
  // out. A float prints from its own width, so 0.1f gives 0.1.
  const Case cases[] = {
      {common::ValueMsg(), "None"},
      {make([](auto& v) { v.set_value_i64(5); }), "ValueI64(5)"},
      {make([](auto& v) { v.set_value_bool(true); }), "ValueBool(true)"},
      {make([](auto& v) { v.set_value_str("ab"); }), "ValueStr([97, 98])"},
      {make([](auto& v) { v.set_value_str(""); }), "ValueStr([])"},
      {make([](auto& v) { v.set_value_float(0.1f); }), "ValueFloat(0.1)"},
      {make([](auto& v) { v.set_value_float(1e20f); }), "ValueFloat(1e20)"},
      {make([](auto& v) { v.set_value_double(1.0); }), "ValueDouble(1.0)"},
      {make([](auto& v) { v.set_value_double(std::nan("")); }), "ValueDouble(NaN)"},
      {make([](auto& v) { v.set_value_double(-std::numeric_limits<double>::infinity()); }), "ValueDouble(-inf)"},
      {make([](auto& v) { v.set_value_float(std::numeric_limits<float>::infinity()); }), "ValueFloat(inf)"},
      {make([](auto& v) { v.set_value_u64(std::numeric_limits<uint64_t>::max()); }),
       "ValueU64(18446744073709551615)"},
      {make([](auto& v) { v.set_value_u32(3); }), "ValueU32(3)"},
      {make([](auto& v) { v.mutable_value_array(); }), "ValueArray(ArrayMsg { value: [] })"},
      {make([](auto& v) { v.mutable_value_vertex_schema()->set_vertex_type_name("p"); }),
       R"(ValueVertexSchema(VertexSchemaMsg { graph_id: 0, vertex_type_id: 0, vertex_type_name: "p", )"
       R"(schema_version: 0, data_version: 0, status: "", key_type: "", key_length: 0, properties: [], )"
       R"(partition_schema: None, rankable: false, comment: "", indexes: [] }))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(object_debug_form(c.value), c.object);
    // The object field wraps a set variant in Some(...). An unset oneof prints None once, never
    // Some(None).
    const std::string field = c.value.object_case() != common::ValueMsg::OBJECT_NOT_SET ? std::string("Some(") + c.object + ")" : "None";
    EXPECT_EQ(debug_form(c.value), "ValueMsg { object: " + field + " }");
  }
}

TEST(DebugFormTest, TextIsQuotedWithEscapes) {
  EXPECT_EQ(debug_form(vid(1, "a\"b\\c\td\n\x01")), R"(VidMsg { id_int: 1, label: "a\"b\\c\td\n\u{1}" })");
}

TEST(DebugFormTest, MultiLineLayout) {
  common::VertexMsg vertex;
  *vertex.mutable_vid() = vid(1, "a");
  vertex.add_properties()->set_value_str("h");
  // This property has no oneof member set, so it prints object: None.
  vertex.add_properties();
  // In the multi-line layout every nested Some(...) and every list opens its own indented block,
  // so even a one-byte string spreads over several lines.
  EXPECT_EQ(debug_form(vertex, kMulti),
            "VertexMsg {\n"
            "    vid: Some(\n"
            "        VidMsg {\n"
            "            id_int: 1,\n"
            "            label: \"a\",\n"
            "        },\n"
            "    ),\n"
            "    properties: [\n"
            "        ValueMsg {\n"
            "            object: Some(\n"
            "                ValueStr(\n"
            "                    [\n"
            "                        104,\n"
            "                    ],\n"
            "                ),\n"
            "            ),\n"
            "        },\n"
            "        ValueMsg {\n"
            "            object: None,\n"
            "        },\n"
            "    ],\n"
            "}");

  common::ValueMsg value;
  value.set_value_i64(5);
  // object_debug_form also takes the layout, so a lone variant moves its payload onto an indented
  // line of its own.
  EXPECT_EQ(object_debug_form(value, kMulti),
            "ValueI64(\n"
            "    5,\n"
            ")");
}

TEST(DebugFormTest, MultiLineSchema) {
  common::VertexSchemaMsg schema;
  schema.set_graph_id(1);
  schema.set_vertex_type_name("person");
  schema.set_data_version(-1);
  common::PropertyMsg* p = schema.add_properties();
  p->set_property_name("_oid");
  p->set_is_oid(true);
  p->set_v_index_type("hnsw");
  // Unset fields still appear with their defaults. The empty indexes list stays as [] on one line,
  // while v_index_type is set and opens a multi-line Some block.
  EXPECT_EQ(debug_form(schema, kMulti),
            "VertexSchemaMsg {\n"
            "    graph_id: 1,\n"
            "    vertex_type_id: 0,\n"
            "    vertex_type_name: \"person\",\n"
            "    schema_version: 0,\n"
            "    data_version: -1,\n"
            "    status: \"\",\n"
            "    key_type: \"\",\n"
            "    key_length: 0,\n"
            "    properties: [\n"
            "        PropertyMsg {\n"
            "            property_id: 0,\n"
            "            property_name: \"_oid\",\n"
            "            property_type: \"\",\n"
            "            type_length: 0,\n"
            "            nullable: false,\n"
            "            primary_key: false,\n"
            "            default_value: None,\n"
            "            index_num: 0,\n"
            "            order: 0,\n"
            "            comment: \"\",\n"
            "            is_unique: false,\n"
            "            is_full_text: false,\n"
            "            v_index_type: Some(\n"
            "                \"hnsw\",\n"
            "            ),\n"
            "            is_oid: true,\n"
            "        },\n"
            "    ],\n"
            "    partition_schema: None,\n"
            "    rankable: false,\n"
            "    comment: \"\",\n"
            "    indexes: [],\n"
            "}");
}

TEST(DebugFormTest, QueryMessagesAndPasswordRedaction) {
  query::LoginRequest login;
  login.set_user_name("root");
  login.set_password("s3cret");
  login.set_graph_name("g");
  login.set_aux_flag(true);
  const std::string one_line = debug_form(login);
  // The password field prints *** in place of its value.
  EXPECT_EQ(one_line,
            R"(LoginRequest { user_name: "root", password: ***, graph_id: None, graph_name: Some("g"), )"
            R"(aux_flag: Some(true) })");
  const std::string multi = debug_form(login, kMulti);
  // This searches the whole multi-line output for the secret, so a leak anywhere in the text would
  // fail the test.
  EXPECT_EQ(multi.find("s3cret"), std::string::npos);
  EXPECT_NE(multi.find("    password: ***,\n"), std::string::npos);

  // A message with no fields prints only its name, with no braces, in both layouts.
  EXPECT_EQ(debug_form(query::GetClusterLeaderRequest()), "GetClusterLeaderRequest");
  EXPECT_EQ(debug_form(query::GetClusterLeaderRequest(), kMulti), "GetClusterLeaderRequest");

  query::ClientRequest request;
  request.set_statement("SHOW EDGES;");
  (*request.mutable_parameters())["k"] = "v";
  request.set_batch_size(100);
  // graph_id and session_id have no presence and print 0, while aux_value and batch_size print
  // None or Some. The map prints as {"k": "v"}.
  EXPECT_EQ(debug_form(request),
            R"(ClientRequest { graph_id: 0, statement: "SHOW EDGES;", parameters: {"k": "v"}, session_id: 0, )"
            R"(aux_value: None, batch_size: Some(100) })");

  query::ClientResponse response;
  response.set_data(std::string("\x01\xff", 2));
  // Bytes print as unsigned decimals, so the byte 0xff shows as 255.
  EXPECT_EQ(debug_form(response), "ClientResponse { state: 0, result: None, session_id: 0, data: [1, 255] }");
}

}  // namespace
}  // namespace velmora::proto
