/*
 * Tests the msgpack readers that build the schema protobuf messages (vertex schema, property,
 * index, partition schema, vertex type pair, graph) from documents written with the test `Doc`
 * builder. A message is accepted either as an array of its fields in declaration order or as a map
 * keyed by field name or position. Each test hands a `Reader` over the built bytes to one
 * `read_*_msg` function and checks the resulting message, or checks the exact error text. Other
 * tests cover field presence, duplicate and missing fields, integer ranges, truncation at every
 * byte, and the nesting limit across the mutually recursive value and schema readers.
 */
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/data_type/msgpack/doc.h"
#include "common/data_type/msgpack/message_reader.h"
#include "common/data_type/msgpack/worker.h"

namespace velmora::msgpack {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Doc;

// Success turns into "<ok>", which matches no expected error text, so a case that should fail but
// reads cleanly shows up as a mismatch.
template <class T>
std::string error_of(const Result<T>& result) {
  return result.ok() ? "<ok>" : result.error().message();
}

// `Fn` is a reader function given as a template argument, so each bad-form case stays one
// expression; the `Reader` borrows `doc`, which outlives it for this call.
template <auto Fn>
std::string error_reading(const std::string& doc) {
  Reader r(doc);
  return error_of(Fn(r));
}

// The map form of a PropertyMsg without its optional fields, and then
// `extra` entries (whose count the caller adds to `extra_entries`).
Doc& property_map(Doc& d, std::string_view name, uint32_t extra_entries = 0) {
  // The 12 is the number of key/value pairs chained below; `default_value` and `v_index_type` are
  // left out, which the vertex test expects to leave them absent. A caller that appends more pairs
  // after the return passes their count so the map header covers them.
  return d.map(12 + extra_entries)
      .str("property_id").uint(1)
      .str("property_name").str(name)
      .str("property_type").str("int64")
      .str("type_length").uint(8)
      .str("nullable").boolean(false)
      .str("primary_key").boolean(true)
      .str("index_num").sint(-1)
      .str("order").uint(0)
      .str("comment").str("")
      .str("is_unique").boolean(true)
      .str("is_full_text").boolean(false)
      .str("is_oid").boolean(true);
}

// An IndexSchemaMsg in array form with one index property.
Doc& index_array(Doc& d) {
  // Array positions are index_id, name, type, graph_id, properties, status, type_id, unique,
  // version, is_fulltext, v_index_type, is_primary_key. The one property is [property_id,
  // property_name, property_path as nil (absent), unique].
  return d.array(12)
      .uint(3).str("idx").str("btree").uint(7)
      .array(1).array(4).uint(1).str("id").nil().boolean(true)
      .str("ok").uint(2).boolean(true).sint(-1).boolean(false).str("hnsw").boolean(true);
}

// A VertexSchemaMsg in map form: properties in both forms, one with a default
// value, a partition schema, and one index.
std::string vertex_schema_doc() {
  Doc d;
  // Thirteen entries; the header `array(2)` for `properties` is closed by the two property records
  // written next, outside this chain.
  d.map(13)
      .str("graph_id").uint(1)
      .str("vertex_type_id").uint(2)
      .str("vertex_type_name").str("person")
      .str("schema_version").uint(3)
      .str("data_version").sint(-4)
      .str("status").str("ok")
      .str("key_type").str("int64")
      .str("key_length").uint(8)
      .str("properties").array(2);
  // First property, in map form.
  property_map(d, "id");
  // Second property, in array form. Position 6 is `default_value`, an `array(1)` ValueMsg record
  // whose one element is the tagged one-of map, and the nil near the end is an absent
  // `v_index_type`.
  d.array(14)
      .uint(2).str("age").str("int32").uint(4).boolean(true).boolean(false)
      .array(1).map(1).str("ValueI32").uint(18)
      .sint(0).uint(1).str("").boolean(false).boolean(false).nil().boolean(false);
  // `partition_schema` in array form: method, then column. The remaining keys complete the 13
  // entries, and `indexes` holds the one index written next.
  d.str("partition_schema").array(2).str("hash").str("id")
      .str("rankable").boolean(false)
      .str("comment").str("people")
      .str("indexes").array(1);
  index_array(d);
  return d.bytes();
}

// Unlike the property in `vertex_schema_doc`, this default value has no `array(1)` record wrapper
// around the one-of map.
TEST(MsgpackSchemaMessageTest, DefaultValueMustBeAValueMsgRecord) {
  // A bare one-of map where the ValueMsg record belongs is that record's map
  // form: the key `ValueI32` names no field, so the value has no object.
  Doc d;
  // Positions after the default value are index_num 0, order 1, comment, is_unique, is_full_text,
  // v_index_type nil and is_oid.
  d.array(14).uint(2).str("age").str("int32").uint(4).boolean(true).boolean(false)
      .map(1).str("ValueI32").uint(18)
      .sint(0).uint(1).str("").boolean(false).boolean(false).nil().boolean(false);
  const std::string doc = d.bytes();
  Reader r(doc);
  auto property = read_property_msg(r);
  ASSERT_TRUE(property.ok()) << property.error().message();
  ASSERT_TRUE(property->has_default_value());
  EXPECT_EQ(property->default_value().object_case(), common::ValueMsg::OBJECT_NOT_SET);
}

TEST(MsgpackSchemaMessageTest, ReadsTheSameMessageAsProtobufWouldBuild) {
  const std::string doc = vertex_schema_doc();
  Reader r(doc);
  auto schema = read_vertex_schema_msg(r);
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  // The reader must consume the whole document, so no bytes are left unread.
  EXPECT_EQ(r.remaining(), 0u);

  // Only non-default values are set. Fields the document gives as false, 0 or "" stay unset here
  // and still compare equal.
  common::VertexSchemaMsg want;
  want.set_graph_id(1);
  want.set_vertex_type_id(2);
  want.set_vertex_type_name("person");
  want.set_schema_version(3);
  want.set_data_version(-4);
  want.set_status("ok");
  want.set_key_type("int64");
  want.set_key_length(8);
  common::PropertyMsg* id = want.add_properties();
  id->set_property_id(1);
  id->set_property_name("id");
  id->set_property_type("int64");
  id->set_type_length(8);
  id->set_primary_key(true);
  id->set_index_num(-1);
  id->set_is_unique(true);
  id->set_is_oid(true);
  common::PropertyMsg* age = want.add_properties();
  age->set_property_id(2);
  age->set_property_name("age");
  age->set_property_type("int32");
  age->set_type_length(4);
  age->set_nullable(true);
  age->mutable_default_value()->set_value_i32(18);
  age->set_order(1);
  want.mutable_partition_schema()->set_method("hash");
  want.mutable_partition_schema()->set_column("id");
  want.set_comment("people");
  common::IndexSchemaMsg* index = want.add_indexes();
  index->set_index_id(3);
  index->set_index_name("idx");
  index->set_index_type("btree");
  index->set_graph_id(7);
  common::IndexPropertyMsg* ip = index->add_properties();
  ip->set_property_id(1);
  ip->set_property_name("id");
  ip->set_unique(true);
  index->set_status("ok");
  index->set_type_id(2);
  index->set_unique(true);
  index->set_version(-1);
  index->set_v_index_type("hnsw");
  index->set_is_primary_key(true);
  // The presence checks below confirm that the optional fields the document omitted, or gave as
  // nil, stay unset on the read message.
  EXPECT_TRUE(MessageDifferencer::Equals(*schema, want)) << schema->ShortDebugString();
  EXPECT_FALSE(schema->properties(0).has_v_index_type());
  EXPECT_FALSE(schema->properties(0).has_default_value());
  EXPECT_FALSE(schema->indexes(0).properties(0).has_property_path());
}

TEST(MsgpackSchemaMessageTest, VertexTypePairArrayAndMapReadAlike) {
  // Array positions are from_id, to_id, status, from_name and to_name; a nil in an optional slot
  // leaves that field unset.
  const std::string array = Doc().array(5).uint(1).uint(2).str("ok").nil().nil().bytes();
  const std::string map = Doc().map(3).str("from_id").uint(1).str("to_id").uint(2).str("status").str("ok").bytes();
  // Integer keys in any order, and entries that name no field, skipped however deep.
  const std::string keyed = Doc()
                                .map(7).uint(2).str("ok").uint(0).uint(1).uint(1).uint(2)
                                .uint(5).array(1).array(1).array(1).map(1).nil().array(0)
                                .uint(300).nil()
                                .hex("cf ff ff ff ff ff ff ff ff").bin("x")
                                .str("fromId").uint(9)
                                .bytes();
  Reader ra(array), rm(map), rk(keyed);
  auto a = read_vertex_type_pair_msg(ra);
  auto m = read_vertex_type_pair_msg(rm);
  auto k = read_vertex_type_pair_msg(rk);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_TRUE(k.ok()) << k.error().message();
  // All three forms must produce the same message, including the unset optional names.
  EXPECT_TRUE(MessageDifferencer::Equals(*a, *m));
  EXPECT_TRUE(MessageDifferencer::Equals(*a, *k));
  EXPECT_FALSE(a->has_from_name());
  EXPECT_FALSE(a->has_to_name());
  EXPECT_EQ(a->from_id(), 1u);
  EXPECT_EQ(a->status(), "ok");
}

TEST(MsgpackSchemaMessageTest, OptionalTextPresentWhenEmpty) {
  // Position 3 (`from_name`) gets an empty string and position 4 gets nil.
  const std::string doc = Doc().array(5).uint(1).uint(2).str("ok").str("").nil().bytes();
  Reader r(doc);
  auto pair = read_vertex_type_pair_msg(r);
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  EXPECT_TRUE(pair->has_from_name());  // an empty text is not an absent one
  EXPECT_FALSE(pair->has_to_name());
}

// Each case's `text` is computed by reading its document while the array is built, and the loop
// only compares it with `want`. The cases show several rules. A field given twice, whether by name
// and by position or as nil and then a value, is a duplicate. An array shorter than the field
// count gives an "invalid length" error and a longer one gives "length mismatch". Keys must match
// a field name exactly, so a differently spelled or cased key is skipped and the field is then
// reported missing. Integers must fit the field's type.
TEST(MsgpackSchemaMessageTest, BadForms) {
  struct Case {
    const char* comment;
    std::string text;
    std::string want;
  } cases[] = {
      {"from_id missing",
       error_reading<read_vertex_type_pair_msg>(Doc().map(2).str("to_id").uint(2).str("status").str("s").bytes()),
       "missing field `from_id`"},
      {"status missing",
       error_reading<read_vertex_type_pair_msg>(Doc().map(2).str("from_id").uint(1).str("to_id").uint(2).bytes()),
       "missing field `status`"},
      {"empty partition schema", error_reading<read_partition_schema_msg>(Doc().map(0).bytes()),
       "missing field `method`"},
      {"from_id twice",
       error_reading<read_vertex_type_pair_msg>(Doc().map(2).str("from_id").uint(1).str("from_id").uint(1).bytes()),
       "duplicate field `from_id`"},
      {"from_id by key and position",
       error_reading<read_vertex_type_pair_msg>(Doc().map(2).str("from_id").uint(1).uint(0).uint(1).bytes()),
       "duplicate field `from_id`"},
      {"optional given nil then a text",
       error_reading<read_vertex_type_pair_msg>(
           Doc().map(2).str("from_name").nil().str("from_name").str("a").bytes()),
       "duplicate field `from_name`"},
      {"three-element pair", error_reading<read_vertex_type_pair_msg>(Doc().array(3).uint(1).uint(2).str("s").bytes()),
       "invalid length 3, expected struct VertexTypePairMsg with 5 elements"},
      {"six-element pair",
       error_reading<read_vertex_type_pair_msg>(
           Doc().array(6).uint(1).uint(2).str("s").nil().nil().nil().bytes()),
       "length mismatch: 5"},
      {"empty GraphMsg array", error_reading<read_graph_msg>(Doc().array(0).bytes()),
       "invalid length 0, expected struct GraphMsg with 10 elements"},
      {"index without properties",
       error_reading<read_index_schema_msg>(Doc()
                                                .map(10).str("index_id").uint(1).str("index_name").str("i")
                                                .str("index_type").str("t").str("graph_id").uint(1)
                                                .str("status").str("s").str("type_id").uint(1)
                                                .str("unique").boolean(false).str("version").uint(1)
                                                .str("is_fulltext").boolean(false)
                                                .str("is_primary_key").boolean(false)
                                                .bytes()),
       "missing field `properties`"},
      {"index with PropertyMsg's full-text name",
       error_reading<read_index_schema_msg>(Doc()
                                                .map(11).str("index_id").uint(1).str("index_name").str("i")
                                                .str("index_type").str("t").str("graph_id").uint(1)
                                                .str("properties").array(0)
                                                .str("status").str("s").str("type_id").uint(1)
                                                .str("unique").boolean(false).str("version").uint(1)
                                                .str("is_full_text").boolean(false)
                                                .str("is_primary_key").boolean(false)
                                                .bytes()),
       "missing field `is_fulltext`"},
      {"property with the index's unique name",
       [] {
         Doc d;
         // The key "unique" belongs to IndexSchemaMsg, so here it is skipped and PropertyMsg's
         // `is_unique` is reported missing.
         d.map(12)
             .str("property_id").uint(1).str("property_name").str("p").str("property_type").str("t")
             .str("type_length").uint(1).str("nullable").boolean(false).str("primary_key").boolean(false)
             .str("index_num").uint(0).str("order").uint(0).str("comment").str("")
             .str("unique").boolean(false).str("is_full_text").boolean(false).str("is_oid").boolean(false);
         return error_reading<read_property_msg>(d.bytes());
       }(),
       "missing field `is_unique`"},
      {"partition schema without column inside a vertex schema",
       [] {
         Doc d;
         // A 13-element VertexSchemaMsg whose position 9 is a partition schema map with only
         // `method`. The nested reader's error becomes the error of the whole read.
         d.array(13).uint(1).uint(2).str("v").uint(1).uint(1).str("s").str("k").uint(8).array(0)
             .map(1).str("method").str("hash")
             .boolean(false).str("").array(0);
         return error_reading<read_vertex_schema_msg>(d.bytes());
       }(),
       "missing field `column`"},
      {"nullable as 1",
       [] {
         Doc d;
         // `Doc` writes `nullable` as a one-byte boolean right after the 8-byte key text, which
         // makes the byte patch below possible.
         property_map(d, "p");
         std::string doc = d.bytes();
         // The value after the key "nullable" becomes the integer 1.
         doc[doc.find("nullable") + 8] = '\x01';
         return error_reading<read_property_msg>(doc);
       }(),
       "invalid type: integer `1`, expected a boolean"},
      {"graph_id -1", error_reading<read_graph_msg>(Doc().map(1).str("graph_id").sint(-1).bytes()),
       "invalid value: integer `-1`, expected u32"},
      {"graph_id 2^32", error_reading<read_graph_msg>(Doc().map(1).str("graph_id").uint(4294967296u).bytes()),
       "invalid value: integer `4294967296`, expected u32"},
      {"graph_id in another case",
       error_reading<read_graph_msg>(Doc()
                                         .map(10).str("Graph_Id").uint(1).str("graph_name").str("g")
                                         .str("charset_name").str("c").str("collate_name").str("c")
                                         .str("comment").str("").str("create_time").uint(1)
                                         .str("partition_number").uint(1).str("replica_number").uint(1)
                                         .str("status").str("s").str("version").uint(1)
                                         .bytes()),
       "missing field `graph_id`"},
      {"GraphMsg as a string", error_reading<read_graph_msg>(Doc().str("g").bytes()),
       "invalid type: string \"g\", expected struct GraphMsg"},
      {"GraphMsg as nil", error_reading<read_graph_msg>(Doc().nil().bytes()),
       "invalid type: unit value, expected struct GraphMsg"},
      {"nil key", error_reading<read_graph_msg>(Doc().map(1).nil().uint(1).bytes()),
       "invalid type: unit value, expected field identifier"},
      {"int 8 key", error_reading<read_graph_msg>(Doc().map(1).int8(0).uint(1).bytes()),
       "invalid type: integer `0`, expected field identifier"},
  };
  // `SCOPED_TRACE` labels any mismatch with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(c.text, c.want);
  }
}

TEST(MsgpackSchemaMessageTest, WideIntegersWhereTheFieldAllowsThem) {
  // GraphMsg positions are graph_id (here the top u32), graph_name, charset_name, collate_name,
  // comment, create_time (the raw bytes the test expects to read as UINT64_MAX), partition_number,
  // replica_number, status and version (-1, a signed field).
  const std::string doc = Doc()
                              .array(10).uint(4294967295u).str("g").str("c").str("c").str("")
                              .hex("cf ff ff ff ff ff ff ff ff").uint(1).uint(1).str("s").sint(-1)
                              .bytes();
  Reader r(doc);
  auto graph = read_graph_msg(r);
  ASSERT_TRUE(graph.ok()) << graph.error().message();
  EXPECT_EQ(graph->graph_id(), 4294967295u);
  EXPECT_EQ(graph->create_time(), UINT64_MAX);
  EXPECT_EQ(graph->version(), -1);
}

TEST(MsgpackSchemaMessageTest, DefaultValueLeadsBackIntoTheSchemaMessages) {
  Doc d;
  // A property whose default value holds a 13-element VertexSchemaMsg. That schema has no
  // properties, a nil (absent) partition schema, and rankable set to true. It is followed by the
  // property's remaining positions.
  d.array(14).uint(1).str("p").str("t").uint(1).boolean(false).boolean(false)
      .array(1).map(1).str("ValueVertexSchema")
          .array(13).uint(1).uint(9).str("inner").uint(1).uint(1).str("s").str("k").uint(8).array(0)
          .nil().boolean(true).str("").array(0)
      .uint(0).uint(0).str("").boolean(false).boolean(false).nil().boolean(false);
  const std::string doc = d.bytes();
  Reader r(doc);
  auto property = read_property_msg(r);
  ASSERT_TRUE(property.ok()) << property.error().message();
  ASSERT_TRUE(property->default_value().has_value_vertex_schema());
  EXPECT_EQ(property->default_value().value_vertex_schema().vertex_type_id(), 9u);
  EXPECT_FALSE(property->default_value().value_vertex_schema().has_partition_schema());
  EXPECT_TRUE(property->default_value().value_vertex_schema().rankable());
}

// Every proper prefix of a valid document must fail, and the failure must be classed as end of
// input rather than a type or value error.
TEST(MsgpackSchemaMessageTest, EveryPrefixFailsCleanly) {
  const std::string doc = vertex_schema_doc();
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    // A prefix of length 0 is included, so an empty input is tested too.
    Reader r(std::string_view(doc).substr(0, n));
    auto schema = read_vertex_schema_msg(r);
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(r.last_error_kind(), DecodeErrorKind::kEndOfInput);
  }
}

// A ValueMsg nesting `arrays` ValueArray payloads. Each level is three
// containers (the ValueMsg, the ArrayMsg and its list); the innermost ValueMsg
// is [nil] (one container) or holds an empty ValueArray (three).
std::string nested_values(size_t arrays, bool empty_array_inside) {
  // Per level, `array(1)` is the ValueMsg record, the map tags the `ValueArray` one-of, and the
  // two `array(1)` are the ArrayMsg and its list, whose one element is the next level.
  Doc d;
  for (size_t i = 0; i < arrays; ++i) d.array(1).map(1).str("ValueArray").array(1).array(1);
  if (empty_array_inside) {
    // Key 7 tags the same one-of by position instead of by name, and its list is empty.
    d.array(1).map(1).uint(7).array(1).array(0);
  } else {
    d.array(1).nil();
  }
  return d.bytes();
}

TEST(MsgpackSchemaMessageTest, NestingLimitBoundsTheMutualRecursion) {
  testing::run_on_worker([] {
    // 340 levels of 3 containers plus 3 for the inner empty array give 1023, which must still be
    // accepted.
    const std::string at_limit = nested_values(340, true);    // 1023 containers
    // 341 levels of 3 plus the inner [nil] give 1024, one past the accepted depth.
    const std::string over_limit = nested_values(341, false);  // 1024 containers
    Reader ok(at_limit);
    auto v = read_value_msg(ok);
    EXPECT_TRUE(v.ok()) << v.error().message();
    Reader deep(over_limit);
    EXPECT_EQ(error_of(read_value_msg(deep)), "depth limit exceeded");

    // Through the schema messages: property default -> vertex schema -> property ...
    Doc d;
    // Each round opens a property, its default ValueMsg and a vertex schema whose one-element
    // properties list starts the next round. The innermost list is never closed, so reporting the
    // depth limit rather than end of input shows that depth is checked before the input runs out.
    for (int i = 0; i < 100'000; ++i) {
      d.array(14).uint(1).str("p").str("t").uint(1).boolean(false).boolean(false)
          .array(1).map(1).str("ValueVertexSchema")
          .array(13).uint(1).uint(9).str("inner").uint(1).uint(1).str("s").str("k").uint(8).array(1);
    }
    const std::string hostile = d.bytes();
    Reader r(hostile);
    EXPECT_EQ(error_of(read_property_msg(r)), "depth limit exceeded");
  });
}

}  // namespace
}  // namespace velmora::msgpack
