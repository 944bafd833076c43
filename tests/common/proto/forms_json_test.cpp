/*
 * Pins the JSON text that json_form writes for common messages, and checks every result with
 * nlohmann::json::accept so that any malformed output fails. Objects list every field in
 * declaration order with no spaces. Unset message fields and unset optional fields are null. A
 * ValueMsg is {"object": ...}, with the set variant as a one-key object, and byte strings become
 * arrays of unsigned byte values. Further tests cover integer extremes, float formatting at each
 * width, non-finite numbers written as null, and string escaping.
 */
#include "common/proto/json_form.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::proto {
namespace {

// Every text the writer gives must be JSON that a standard reader accepts.
template <class M>
std::string checked_json(const M& msg) {
  std::string out = json_form(msg);
  // EXPECT_TRUE is used instead of an assertion, so the caller's exact-text comparison still runs.
  // The streamed text shows the rejected output.
  EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  return out;
}

common::ValueMsg i64_value(int64_t v) {
  common::ValueMsg value;
  value.set_value_i64(v);
  return value;
}

TEST(JsonFormTest, ValueMsgExamples) {
  common::ValueMsg none;
  // An unset oneof keeps the object key and writes null as its value.
  EXPECT_EQ(checked_json(none), R"({"object":null})");

  common::ValueMsg str;
  str.set_value_str("ab");
  EXPECT_EQ(checked_json(str), R"({"object":{"ValueStr":[97,98]}})");

  // The bytes 0x00 and 0xff become the plain numbers 0 and 255, so binary content still yields
  // valid JSON.
  str.set_value_str(std::string("\x00\xff", 2));
  EXPECT_EQ(checked_json(str), R"({"object":{"ValueStr":[0,255]}})");

  EXPECT_EQ(checked_json(i64_value(5)), R"({"object":{"ValueI64":5}})");
  // The integer extremes are written in full, without quotes and without loss of digits.
  EXPECT_EQ(checked_json(i64_value(std::numeric_limits<int64_t>::min())),
            R"({"object":{"ValueI64":-9223372036854775808}})");

  common::ValueMsg u64;
  u64.set_value_u64(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(checked_json(u64), R"({"object":{"ValueU64":18446744073709551615}})");

  common::ValueMsg b;
  b.set_value_bool(false);
  EXPECT_EQ(checked_json(b), R"({"object":{"ValueBool":false}})");

  common::ValueMsg u32;
  u32.set_value_u32(4294967295u);
  EXPECT_EQ(checked_json(u32), R"({"object":{"ValueU32":4294967295}})");

  common::ValueMsg i32;
  i32.set_value_i32(-7);
  EXPECT_EQ(checked_json(i32), R"({"object":{"ValueI32":-7}})");
}

TEST(JsonFormTest, FloatPayloadsKeepTheirOwnWidth) {
  struct FloatCase {
    float value;
    const char* json;
  };
  // Each float is written from its own 32-bit value, so 0.1f prints 0.1 and not the longer digits
  // of its widened double. Whole numbers keep .0 and -0.0 keeps its sign. NaN and both infinities
  // become null, because JSON has no token for them.
  const FloatCase floats[] = {
      {0.1f, R"({"object":{"ValueFloat":0.1}})"},
      {1.0f, R"({"object":{"ValueFloat":1.0}})"},
      {1e20f, R"({"object":{"ValueFloat":1e20}})"},
      {-0.0f, R"({"object":{"ValueFloat":-0.0}})"},
      {std::numeric_limits<float>::quiet_NaN(), R"({"object":{"ValueFloat":null}})"},
      {std::numeric_limits<float>::infinity(), R"({"object":{"ValueFloat":null}})"},
      {-std::numeric_limits<float>::infinity(), R"({"object":{"ValueFloat":null}})"},
  };
  for (const FloatCase& c : floats) {
    SCOPED_TRACE(c.json);
    common::ValueMsg value;
    value.set_value_float(c.value);
    EXPECT_EQ(checked_json(value), c.json);
  }

  struct DoubleCase {
    double value;
    const char* json;
  };
  // Doubles use exponent form for very large and very small magnitudes, as 1e300 and 1.5e-7 show,
  // and follow the same null rule for non-finite values.
  const DoubleCase doubles[] = {
      {0.1, R"({"object":{"ValueDouble":0.1}})"},
      {-2.5, R"({"object":{"ValueDouble":-2.5}})"},
      {1e300, R"({"object":{"ValueDouble":1e300}})"},
      {1.5e-7, R"({"object":{"ValueDouble":1.5e-7}})"},
      {std::nan(""), R"({"object":{"ValueDouble":null}})"},
      {std::numeric_limits<double>::infinity(), R"({"object":{"ValueDouble":null}})"},
      {-std::numeric_limits<double>::infinity(), R"({"object":{"ValueDouble":null}})"},
  };
  for (const DoubleCase& c : doubles) {
    SCOPED_TRACE(c.json);
    common::ValueMsg value;
    value.set_value_double(c.value);
    EXPECT_EQ(checked_json(value), c.json);
  }
}

TEST(JsonFormTest, EmptyVertexSchemaWritesEveryFieldInOrder) {
  common::VertexSchemaMsg schema;
  // With nothing set every field still appears: scalars at their defaults, lists as [], and the
  // unset partition_schema as null.
  EXPECT_EQ(checked_json(schema),
            R"({"graph_id":0,"vertex_type_id":0,"vertex_type_name":"","schema_version":0,)"
            R"("data_version":0,"status":"","key_type":"","key_length":0,"properties":[],)"
            R"("partition_schema":null,"rankable":false,"comment":"","indexes":[]})");
}

TEST(JsonFormTest, FullVertexSchema) {
  common::VertexSchemaMsg schema;
  schema.set_graph_id(1);
  schema.set_vertex_type_id(2);
  schema.set_vertex_type_name("person");
  schema.set_schema_version(3);
  schema.set_data_version(-1);
  schema.set_status("PUBLIC");
  schema.set_key_type("int64");
  schema.set_key_length(8);
  common::PropertyMsg* oid = schema.add_properties();
  oid->set_property_name("_oid");
  oid->set_property_type("int64");
  oid->set_is_oid(true);
  common::PropertyMsg* age = schema.add_properties();
  age->set_property_id(1);
  age->set_property_name("age");
  age->set_property_type("int32");
  age->set_nullable(true);
  *age->mutable_default_value() = i64_value(5);
  age->set_index_num(-2);
  age->set_order(4);
  // An optional string set to empty writes "", while the unset one on the first property writes
  // null.
  age->set_v_index_type("");
  schema.mutable_partition_schema()->set_method("hash");
  schema.mutable_partition_schema()->set_column("_oid");
  schema.set_rankable(true);
  schema.set_comment("c");
  common::IndexSchemaMsg* index = schema.add_indexes();
  index->set_index_id(9);
  index->set_index_name("pk");
  // The index's own v_index_type is never set, so it is written as null.
  index->set_is_primary_key(true);
  common::IndexPropertyMsg* ip = index->add_properties();
  ip->set_property_id(0);
  ip->set_property_name("_oid");
  ip->set_property_path("p");
  ip->set_unique(true);

  EXPECT_EQ(checked_json(schema),
            R"({"graph_id":1,"vertex_type_id":2,"vertex_type_name":"person","schema_version":3,)"
            R"("data_version":-1,"status":"PUBLIC","key_type":"int64","key_length":8,"properties":[)"
            R"({"property_id":0,"property_name":"_oid","property_type":"int64","type_length":0,)"
            R"("nullable":false,"primary_key":false,"default_value":null,"index_num":0,"order":0,)"
            R"("comment":"","is_unique":false,"is_full_text":false,"v_index_type":null,"is_oid":true},)"
            R"({"property_id":1,"property_name":"age","property_type":"int32","type_length":0,)"
            R"("nullable":true,"primary_key":false,"default_value":{"object":{"ValueI64":5}},)"
            R"("index_num":-2,"order":4,"comment":"","is_unique":false,"is_full_text":false,)"
            R"("v_index_type":"","is_oid":false}],)"
            R"("partition_schema":{"method":"hash","column":"_oid"},"rankable":true,"comment":"c",)"
            R"("indexes":[{"index_id":9,"index_name":"pk","index_type":"","graph_id":0,)"
            R"("properties":[{"property_id":0,"property_name":"_oid","property_path":"p","unique":true}],)"
            R"("status":"","type_id":0,"unique":false,"version":0,"is_fulltext":false,)"
            R"("v_index_type":null,"is_primary_key":true}]})");
}

TEST(JsonFormTest, EdgeSchemaWithTypePairs) {
  common::EdgeSchemaMsg schema;
  schema.set_edge_type_id(3);
  schema.set_edge_type_name("knows");
  common::VertexTypePairMsg* pair = schema.add_vertex_type_pair();
  pair->set_from_id(1);
  pair->set_to_id(2);
  pair->set_to_name("");
  EXPECT_EQ(checked_json(schema),
            R"({"graph_id":0,"edge_type_id":3,"edge_type_name":"knows","schema_version":0,)"
            R"("data_version":0,"status":"","properties":[],"vertex_type_pair":[)"
            R"({"from_id":1,"to_id":2,"status":"","from_name":null,"to_name":""}],)"
            R"("partition_schema":null,"rankable":false,"comment":"","indexes":[]})");
}

TEST(JsonFormTest, DefaultValueAbsentAndPresentWithoutValue) {
  common::PropertyMsg property;
  // An absent default_value is null, but a present one with no variant set is an object whose
  // object key is null, so the two states stay distinct.
  EXPECT_NE(checked_json(property).find(R"("default_value":null,)"), std::string::npos);
  property.mutable_default_value();
  EXPECT_NE(checked_json(property).find(R"("default_value":{"object":null},)"), std::string::npos);
}

TEST(JsonFormTest, GraphMsgFullUnsignedRange) {
  common::GraphMsg graph;
  // create_time holds the largest uint64 and must print all twenty digits, never a negative
  // number. version is signed and prints -3.
  graph.set_create_time(std::numeric_limits<uint64_t>::max());
  graph.set_version(-3);
  EXPECT_EQ(checked_json(graph),
            R"({"graph_id":0,"graph_name":"","charset_name":"","collate_name":"","comment":"",)"
            R"("create_time":18446744073709551615,"partition_number":0,"replica_number":0,)"
            R"("status":"","version":-3})");
}

TEST(JsonFormTest, StringEscapes) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"a\"b\t\x01", R"("a\"b\t\u0001")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"/", R"("/")"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {std::string("\0", 1), R"("\u0000")"},
  };
  // The NUL case is built with an explicit length, since a plain literal would end the string
  // before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // PartitionSchemaMsg serves only as a carrier for one string field, so each expected text sits
    // under the method key, followed by an empty column.
    common::PartitionSchemaMsg msg;
    msg.set_method(c.text);
    EXPECT_EQ(checked_json(msg), std::string(R"({"method":)") + c.json + R"(,"column":""})");
  }
}

TEST(JsonFormTest, GraphValuesNest) {
  common::ValueMsg value;
  common::EdgeMsg* edge = value.mutable_value_edge();
  common::EidMsg* eid = edge->mutable_eid();
  // Only src_vid is filled, so dst_vid is written as null inside the eid.
  eid->mutable_src_vid()->set_id_int(1);
  eid->mutable_src_vid()->set_label("a");
  eid->set_label("e");
  eid->set_rank(-4);
  common::ValueMsg* prop = edge->add_properties();
  prop->mutable_value_array()->add_value()->set_value_bool(true);
  // The second array element has no variant set and writes {"object":null}.
  prop->mutable_value_array()->add_value();
  EXPECT_EQ(checked_json(value),
            R"({"object":{"ValueEdge":{"eid":{"src_vid":{"id_int":1,"label":"a"},"dst_vid":null,)"
            R"("label":"e","rank":-4},"properties":[{"object":{"ValueArray":{"value":[)"
            R"({"object":{"ValueBool":true}},{"object":null}]}}}]}}})");

  common::PathWithProMsg with;
  // A sub-path with only dst_vid set writes eid as null, and the vid's unset label still appears
  // as an empty string.
  with.mutable_path()->add_sub_paths()->mutable_dst_vid()->set_id_int(2);
  EXPECT_EQ(checked_json(with),
            R"({"path":{"src_vid":null,"sub_paths":[{"eid":null,"dst_vid":{"id_int":2,"label":""}}]},)"
            R"("properties":[]})");

  common::ValueMsg pair_value;
  // from_name is set and to_name is not, so one optional prints a string and the other prints
  // null.
  pair_value.mutable_value_vertex_type_pair()->set_from_name("x");
  EXPECT_EQ(checked_json(pair_value),
            R"({"object":{"ValueVertexTypePair":{"from_id":0,"to_id":0,"status":"","from_name":"x",)"
            R"("to_name":null}}})");
}

}  // namespace
}  // namespace velmora::proto
