/*
 * Tests `read_value`, which decodes the tagged `Value` type from msgpack documents built with
 * `Doc`. Each case compares the value's debug string, or the error text, against an expected
 * string. A variant is chosen by a one-entry map whose key is the variant's name or index and
 * whose value is the payload, while the unit variant None may also be given bare. The tests cover
 * integer and float conversions with range checks, UUID, decimal and JSON payloads, key, record,
 * blob and array payloads, schema payloads read by the message readers, failure on every
 * truncation, and the nesting limit.
 */
#include "common/data_type/msgpack/value_reader.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/data_type/msgpack/doc.h"
#include "common/data_type/msgpack/worker.h"
#include "common/proto/common.pb.h"

namespace velmora::msgpack {
namespace {

using testing::Doc;
using testing::hex;

// The value's debug form, or "error: " and the error text; a reading that
// leaves bytes behind is a failure too.
std::string read(const std::string& doc) {
  // Builds the reader over `doc` and turns the outcome into one comparable string, so a case needs
  // only an expected text.
  Reader r(doc);
  Result<Value> v = read_value(r);
  if (!v.ok()) return "error: " + v.error().message();
  // A value followed by extra bytes counts as a failure, which catches readers that stop early.
  if (r.remaining() != 0) return fmt::format("{} bytes left after {}", r.remaining(), v->debug_string());
  return v->debug_string();
}

// The length is given explicitly because the first byte is NUL, and a C-string constructor would
// stop there and give an empty view.
constexpr std::string_view kUuidBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

struct Case {
  const char* comment;
  std::string doc;
  std::string want;
};

// Runs each case and labels any mismatch with the case's comment.
void check(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(read(c.doc), c.want);
  }
}

TEST(ValueReaderTest, VariantTagAndScalarPayloads) {
  // Scalars are converted with range checks. An int 8, a float 32 or an integer is accepted where
  // it fits the target type, and anything else is an "invalid value" or "invalid type" error.
  // Index 23 tags DateTime and index 34 tags BigDecimal, while 35 is out of range, so variant
  // indexes run from 0 to 34. A None payload must be nil, and a tag map must have exactly one
  // entry.
  const Case cases[] = {
      {"Int32 from an int 8", Doc().map(1).str("Int32").int8(5).bytes(), "Int32(5)"},
      {"Int32 out of range", Doc().map(1).str("Int32").uint(2147483648u).bytes(),
       "error: invalid value: integer `2147483648`, expected i32"},
      {"Float from an integer", Doc().map(1).str("Float").uint(3).bytes(), "Float(3.0)"},
      {"Double from a float 32", Doc().map(1).str("Double").f32(0.5f).bytes(), "Double(0.5)"},
      {"Byte out of range", Doc().map(1).str("Byte").uint(256).bytes(),
       "error: invalid value: integer `256`, expected u8"},
      {"Boolean from 1", Doc().map(1).str("Boolean").uint(1).bytes(),
       "error: invalid type: integer `1`, expected a boolean"},
      {"Int64 negative", Doc().map(1).str("Int64").sint(-9).bytes(), "Int64(-9)"},
      {"UInt64 top", Doc().map(1).str("UInt64").uint(UINT64_MAX).bytes(), "UInt64(18446744073709551615)"},
      {"UInt32 negative", Doc().map(1).str("UInt32").sint(-1).bytes(),
       "error: invalid value: integer `-1`, expected u32"},
      {"String from a UTF-8 binary", Doc().map(1).str("String").bin("hi").bytes(), "String(\"hi\")"},
      {"Text", Doc().map(1).str("Text").str("t").bytes(), "Text(\"t\")"},
      {"Timestamp kept as sent", Doc().map(1).str("Timestamp").uint(1234).bytes(), "Timestamp(1234)"},
      {"DateTime by index 23", Doc().map(1).uint(23).uint(7).bytes(), "DateTime(7)"},
      // None: the only unit variant.
      {"bare None", Doc().str("None").bytes(), "None"},
      {"bare 0", Doc().uint(0).bytes(), "None"},
      {"None to nil", Doc().map(1).str("None").nil().bytes(), "None"},
      {"0 to nil", Doc().map(1).uint(0).nil().bytes(), "None"},
      {"None to 0", Doc().map(1).str("None").uint(0).bytes(), "error: unexpected marker 0x00"},
      {"nil alone", Doc().nil().bytes(), "error: invalid type: unit value, expected variant identifier"},
      {"bare payload variant", Doc().str("Int64").bytes(),
       "error: invalid type: unit variant, expected newtype variant"},
      {"index 34 is BigDecimal", Doc().map(1).uint(34).uint(7).bytes(),
       "BigDecimal(BigDecimalValue(BigDecimal(\"7\")))"},
      {"index 35", Doc().map(1).uint(35).uint(7).bytes(),
       "error: invalid value: integer `35`, expected variant index 0 <= i < 35"},
      {"two entries", Doc().map(2).str("Int64").uint(1).str("Int64").uint(1).bytes(), "error: length mismatch: 2"},
  };
  check(cases);
}

TEST(ValueReaderTest, VariantNamesAreTheKindNamesInOrder) {
  std::string names;
  // Builds "`A`, `B`, …" from `kind_name` for every kind index in order, matching the list the
  // unknown-variant error prints.
  for (int i = 0; i < Value::kVariantCount; ++i) {
    if (i > 0) names += ", ";
    names += fmt::format("`{}`", Value::kind_name(static_cast<Value::Kind>(i)));
  }
  // Variant names are case-sensitive, so "int64" matches no variant.
  EXPECT_EQ(read(Doc().map(1).str("int64").uint(1).bytes()),
            "error: unknown variant `int64`, expected one of " + names);
}

TEST(ValueReaderTest, UuidReader) {
  const std::string want = "Uuid(UuidValue(00112233-4455-6677-8899-aabbccddeeff))";
  // 16 bytes that are not UTF-8 (the first is 0xff) sent as a string.
  const std::string not_utf8 = "\xff" + std::string(kUuidBytes.substr(1));
  // A UUID payload must be exactly 16 bytes. It may come as a binary, or as a string that is not
  // valid UTF-8, whose raw bytes are then used. A UTF-8 string is rejected as text even at 16
  // bytes, and a non-UTF-8 string of another length fails its UTF-8 check.
  const Case cases[] = {
      {"16-byte binary", Doc().map(1).str("Uuid").bin(kUuidBytes).bytes(), want},
      {"16 bytes as a string that is not UTF-8", Doc().map(1).str("Uuid").str(not_utf8).bytes(),
       "Uuid(UuidValue(ff112233-4455-6677-8899-aabbccddeeff))"},
      {"15-byte binary", Doc().map(1).str("Uuid").bin(kUuidBytes.substr(1)).bytes(),
       "error: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"empty binary", Doc().map(1).str("Uuid").bin("").bytes(),
       "error: UUID parsing failed: invalid length: expected 16 bytes, found 0"},
      {"the text form", Doc().map(1).str("Uuid").str("00112233-4455-6677-8899-aabbccddeeff").bytes(),
       "error: invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected bytes"},
      {"16 UTF-8 bytes as a string", Doc().map(1).str("Uuid").str("0123456789abcdef").bytes(),
       "error: invalid type: string \"0123456789abcdef\", expected bytes"},
      {"15 bytes as a string that is not UTF-8", Doc().map(1).str("Uuid").str(not_utf8.substr(0, 15)).bytes(),
       "error: invalid UTF-8 in string from byte 0"},
      {"array of bytes", Doc().map(1).str("Uuid").array(1).uint(0).bytes(),
       "error: invalid type: sequence, expected bytes"},
      {"nil", Doc().map(1).str("Uuid").nil().bytes(), "error: invalid type: unit value, expected bytes"},
  };
  check(cases);
}

TEST(ValueReaderTest, DecimalReader) {
  // Wraps a decimal's text in the debug form that a BigDecimal value prints.
  auto big = [](std::string_view text) { return fmt::format("BigDecimal(BigDecimalValue(BigDecimal(\"{}\")))", text); };
  // Text keeps its written scale ("12.50"), while an exponent is expanded ("-1.5e3" gives
  // "-1500"). Floats use their shortest digits, so 0.1 as a float 32 reads as "0.1" and not as its
  // widened double. NaN, infinity, booleans and binaries are rejected.
  const Case cases[] = {
      {"text keeps its scale", Doc().map(1).str("BigDecimal").str("12.50").bytes(), big("12.50")},
      {"text with exponent", Doc().map(1).str("BigDecimal").str("-1.5e3").bytes(), big("-1500")},
      {"unsigned integer", Doc().map(1).str("BigDecimal").uint(UINT64_MAX).bytes(), big("18446744073709551615")},
      {"signed integer", Doc().map(1).str("BigDecimal").sint(INT64_MIN).bytes(), big("-9223372036854775808")},
      {"float 64 by its shortest digits", Doc().map(1).str("BigDecimal").f64(0.1).bytes(), big("0.1")},
      {"float 32 by its own shortest digits", Doc().map(1).str("BigDecimal").f32(0.1f).bytes(), big("0.1")},
      {"large float", Doc().map(1).str("BigDecimal").f64(1e20).bytes(), big("100000000000000000000")},
      {"NaN", Doc().map(1).str("BigDecimal").f64(std::nan("")).bytes(),
       "error: the floating point value NaN has no decimal value"},
      {"infinity", Doc().map(1).str("BigDecimal").f32(-INFINITY).bytes(),
       "error: the floating point value -inf has no decimal value"},
      {"comma", Doc().map(1).str("BigDecimal").str("12,5").bytes(), "error: invalid digit found in string"},
      {"empty text", Doc().map(1).str("BigDecimal").str("").bytes(), "error: Failed to parse empty string"},
      // Bounded instead of expanded: one value must not claim gigabytes.
      {"huge exponent", Doc().map(1).str("BigDecimal").str("1e999999999").bytes(),
       "error: the number would need more than 4096 digits before or after the point"},
      {"boolean", Doc().map(1).str("BigDecimal").boolean(true).bytes(),
       "error: invalid type: boolean `true`, expected a number or formatted decimal string"},
      {"binary", Doc().map(1).str("BigDecimal").bin("1").bytes(),
       "error: invalid type: byte array, expected a number or formatted decimal string"},
      {"string not UTF-8", Doc().map(1).str("BigDecimal").str("1\xff").bytes(),
       "error: invalid UTF-8 in string from byte 1"},
  };
  check(cases);
}

TEST(ValueReaderTest, JsonReader) {
  const std::string object = "Json(JsonValue(Object {\"a\": Number(1)}))";
  // Two hundred nested arrays, deeper than the JSON parser accepts.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const Case cases[] = {
      {"text", Doc().map(1).str("Json").str(R"( {"a": 1} )").bytes(), object},
      {"UTF-8 binary", Doc().map(1).str("Json").bin(R"({"a":1})").bytes(), object},
      {"scalar document", Doc().map(1).str("Json").str("null").bytes(), "Json(JsonValue(Null))"},
      {"not one document", Doc().map(1).str("Json").str("{} x").bytes(), ""},
      {"nesting beyond the JSON limit", Doc().map(1).str("Json").str(deep).bytes(), ""},
      {"integer", Doc().map(1).str("Json").uint(1).bytes(), "error: invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const std::string got = read(c.doc);
    // An empty `want` marks a case where only the error's prefix is checked.
    if (c.want.empty()) {
      // The JSON reader's own message, as a decoding error of the document.
      EXPECT_TRUE(got.starts_with("error: Json parse fail for ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ValueReaderTest, KeysAndRecords) {
  // Records accept array or map form, with map keys in any order ("properties" before "vid") and
  // binary keys as field names (`bin("eid")`). An integer key is a field position: in the path
  // case, key 1 gives sub_paths and key 0 gives the source vertex. A rank word of 2^63 sent as an
  // unsigned integer is rejected because it does not fit i64. A list, such as `sub_paths` or the
  // Vector payload, may be empty but not nil.
  const Case cases[] = {
      {"vid with all bits", Doc().map(1).str("VertexKey").uint(UINT64_MAX).bytes(),
       "VertexKey(VertexKey(18446744073709551615))"},
      {"vid as a map", Doc().map(1).str("VertexKey").map(1).str("vid").uint(1).bytes(),
       "error: invalid type: map, expected u64"},
      {"edge key with a negative rank word", Doc().map(1).str("EdgeKey").array(3).uint(1).uint(2).sint(-5).bytes(),
       "EdgeKey(EdgeKey { src_vertex_key: VertexKey(1), dst_vertex_key: VertexKey(2), combined_rank: -5 })"},
      {"edge key too short", Doc().map(1).str("EdgeKey").array(2).uint(1).uint(2).bytes(),
       "error: invalid length 2, expected struct EdgeKey with 3 elements"},
      {"rank word of 2^63 as unsigned", Doc().map(1).str("EdgeKey").array(3).uint(1).uint(2).uint(1ULL << 63).bytes(),
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"vertex in map form", Doc().map(1).str("Vertex").map(2).str("properties").array(1).str("None")
                                  .str("vid").uint(5).bytes(),
       "Vertex(Vertex { vid: VertexKey(5), properties: [None] })"},
      {"vertex without properties", Doc().map(1).str("Vertex").map(1).str("vid").uint(5).bytes(),
       "error: missing field `properties`"},
      {"edge", Doc().map(1).str("Edge").array(2).array(3).uint(1).uint(2).uint(0)
                   .array(1).map(1).str("Int64").uint(1).bytes(),
       "Edge(Edge { edge_id: EdgeKey { src_vertex_key: VertexKey(1), dst_vertex_key: VertexKey(2), "
       "combined_rank: 0 }, properties: [Int64(1)] })"},
      {"path with a step by field positions", Doc().map(1).str("Path").map(2).uint(1).array(1)
                   .map(2).str("dst_vid").uint(3).bin("eid").array(3).uint(1).uint(3).uint(0)
                   .uint(0).uint(1).bytes(),
       "Path(Path { source_vertex_id: VertexKey(1), sub_paths: [SubPath { eid: EdgeKey { src_vertex_key: "
       "VertexKey(1), dst_vertex_key: VertexKey(3), combined_rank: 0 }, dst_vid: VertexKey(3) }] })"},
      {"path without steps", Doc().map(1).str("Path").array(2).uint(1).array(0).bytes(),
       "Path(Path { source_vertex_id: VertexKey(1), sub_paths: [] })"},
      {"path with nil steps", Doc().map(1).str("Path").array(2).uint(1).nil().bytes(),
       "error: invalid type: unit value, expected a sequence"},
      {"path with property", Doc().map(1).str("PathWithProperty").array(2).array(2).uint(1).array(0)
                   .array(1).map(1).str("Boolean").boolean(true).bytes(),
       "PathWithProperty(PathWithProperty { path: Path { source_vertex_id: VertexKey(1), sub_paths: [] }, "
       "properties: [Boolean(true)] })"},
      {"path with property lacking its path", Doc().map(1).str("PathWithProperty").map(1).str("properties")
                   .array(0).bytes(),
       "error: missing field `path`"},
      {"vector of a bare None and a tagged value", Doc().map(1).str("Vector").array(2).str("None")
                   .map(1).str("Int64").uint(1).bytes(),
       "Vector([None, Int64(1)])"},
      {"vector from nil", Doc().map(1).str("Vector").nil().bytes(),
       "error: invalid type: unit value, expected a sequence"},
  };
  check(cases);
}

TEST(ValueReaderTest, BlobsAndArrays) {
  // Blob's own variants are Inline (index 0) and Locator (index 1). Inline takes a sequence of u8,
  // so a binary is rejected. Locator takes a record with one field, `guid`, in either form, and a
  // longer array is rejected. Array payloads are one-field records around `vals`, whose elements
  // are converted and range-checked like scalars, so the integer 1 becomes the float 1.0.
  const Case cases[] = {
      {"inline", Doc().map(1).str("Blob").map(1).str("Inline").array(2).uint(104).uint(105).bytes(),
       "Blob(Inline(InlineBlobValue([104, 105])))"},
      {"inline from a binary", Doc().map(1).str("Blob").map(1).str("Inline").bin("hi").bytes(),
       "error: invalid type: byte array, expected a sequence"},
      {"inline byte out of range", Doc().map(1).str("Blob").map(1).uint(0).array(1).uint(256).bytes(),
       "error: invalid value: integer `256`, expected u8"},
      {"locator as an array", Doc().map(1).str("Blob").map(1).str("Locator").array(1).uint(42).bytes(),
       "Blob(Locator(BlobLocator { guid: 42 }))"},
      {"locator as a map", Doc().map(1).str("Blob").map(1).str("Locator").map(1).str("guid").uint(42).bytes(),
       "Blob(Locator(BlobLocator { guid: 42 }))"},
      {"locator too long", Doc().map(1).str("Blob").map(1).uint(1).array(2).uint(42).uint(0).bytes(),
       "error: length mismatch: 1"},
      {"bare Inline", Doc().map(1).str("Blob").str("Inline").bytes(),
       "error: invalid type: unit variant, expected newtype variant"},
      {"blob variant 2", Doc().map(1).str("Blob").map(1).uint(2).nil().bytes(),
       "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"unknown blob variant", Doc().map(1).str("Blob").map(1).str("inline").nil().bytes(),
       "error: unknown variant `inline`, expected `Inline` or `Locator`"},
      {"f32 array", Doc().map(1).str("ArrayF32").array(1).array(2).uint(1).f64(2.5).bytes(),
       "ArrayF32(ArrayValue { vals: [1.0, 2.5] })"},
      {"i32 array empty, map form", Doc().map(1).str("ArrayInt32").map(1).str("vals").array(0).bytes(),
       "ArrayInt32(ArrayValue { vals: [] })"},
      {"i64 array", Doc().map(1).str("ArrayInt64").array(1).array(2).sint(-1).uint(UINT64_MAX >> 1).bytes(),
       "ArrayInt64(ArrayValue { vals: [-1, 9223372036854775807] })"},
      {"i32 array element out of range", Doc().map(1).str("ArrayInt32").array(1).array(1).sint(-2147483649LL).bytes(),
       "error: invalid value: integer `-2147483649`, expected i32"},
      {"array value too short", Doc().map(1).str("ArrayF32").array(0).bytes(),
       "error: invalid length 0, expected struct ArrayValue with 1 element"},
      {"string array empty", Doc().map(1).str("ArrayString").array(0).bytes(), "ArrayString(StringArrayValue([]))"},
      {"string array", Doc().map(1).str("ArrayString").array(2).str("a").bin("b").bytes(),
       "ArrayString(StringArrayValue([\"a\", \"b\"]))"},
  };
  check(cases);
}

TEST(ValueReaderTest, SchemaPayloadsUseTheMessageReaders) {
  // The VertexTypePair payload follows the map form the schema message reader accepts, and the
  // result keeps that reader's presence rules, such as an unset `from_name`.
  const std::string doc = Doc().map(1).str("VertexTypePair").map(3).str("from_id").uint(3).str("to_id").uint(5)
                              .str("status").str("ok").bytes();
  Reader r(doc);
  Result<Value> v = read_value(r);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->kind(), Value::Kind::VertexTypePair);
  EXPECT_EQ(v->as_vertex_type_pair().from_id(), 3u);
  EXPECT_EQ(v->as_vertex_type_pair().to_id(), 5u);
  EXPECT_FALSE(v->as_vertex_type_pair().has_from_name());

  // Index 29 tags the GraphMsg payload, and its reader rejects nil with its own message.
  EXPECT_EQ(read(Doc().map(1).uint(29).nil().bytes()), "error: invalid type: unit value, expected struct GraphMsg");
}

TEST(ValueReaderTest, EveryPrefixFailsCleanly) {
  // One list mixing records, a multi-byte UTF-8 string, UUID, decimal, JSON, blob and array
  // payloads, so the truncation points fall inside each kind of payload, including mid-character.
  const std::string doc = Doc().map(1).str("Vector").array(6)
                              .map(1).str("Vertex").array(2).uint(5).array(1).map(1).str("String").str("héllo")
                              .map(1).str("Uuid").bin(kUuidBytes)
                              .map(1).str("BigDecimal").str("1.25")
                              .map(1).str("Json").str(R"({"k":[1,2]})")
                              .map(1).str("Blob").map(1).str("Locator").map(1).str("guid").uint(9)
                              .map(1).str("ArrayF32").array(1).array(1).f32(1.5f)
                              .bytes();
  // Confirms that the full document reads successfully, so every failure below is caused by
  // truncation alone.
  ASSERT_EQ(read(doc).substr(0, 7), "Vector(");
  for (size_t n = 0; n < doc.size(); ++n) {
    Reader r(std::string_view(doc).substr(0, n));
    Result<Value> v = read_value(r);
    EXPECT_FALSE(v.ok()) << "prefix of " << n << " bytes";
  }
}

// A value nested `depth` lists deep: {Vector: [{Vector: [ ... [] ]}]}.
std::string nested_vectors(int depth) {
  Doc d;
  // Every level holds one element except the innermost, whose list is empty.
  for (int i = 0; i < depth; ++i) d.map(1).str("Vector").array(i + 1 < depth ? 1 : 0);
  return d.bytes();
}

// `depth` vertices, each the only property of the one outside it.
std::string nested_vertices(int depth) {
  Doc d;
  // Vertex `i` has vid `i`, and its one-element property list holds vertex `i + 1`; the innermost
  // vertex has no properties.
  for (int i = 0; i < depth; ++i) d.map(1).str("Vertex").array(2).uint(i).array(i + 1 < depth ? 1 : 0);
  return d.bytes();
}

TEST(ValueReaderTest, NestingLimitOnAFixedStack) {
  testing::run_on_worker([] {
    // Read alone, the outermost list takes the first level: 1023 lists fit.
    EXPECT_EQ(read(nested_vectors(1023)).substr(0, 8), "Vector([");
    // One list more than 1023 exceeds the limit.
    EXPECT_EQ(read(nested_vectors(1024)), "error: depth limit exceeded");
    // A vertex costs two levels: its record and its property list.
    EXPECT_EQ(read(nested_vertices(511)).substr(0, 8), "Vertex(V");
    EXPECT_EQ(read(nested_vertices(512)), "error: depth limit exceeded");
  });
}

}  // namespace
}  // namespace velmora::msgpack
