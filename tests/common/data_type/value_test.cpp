/*
 * Exercises the value model: turning type names into a ValueType, turning cell text into a Value
 * with from_string_value and its error codes, the fixed-width byte encoding, the debug text, the
 * numbering of both kind enums, and the copy, move, equality and visit rules of Value. Most tests
 * are table-driven: a local Case array is looped, and SCOPED_TRACE names the input, so a failure
 * points at its row. hex_bytes and the PrintTo overloads come from test_util.h, and big_decimal
 * below builds the expected decimals.
 */
#include "common/data_type/value.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_type/json_value.h"
#include "common/data_type/test_util.h"
#include "common/proto/common.pb.h"

namespace velmora {
namespace {

using K = ValueType::Kind;

// Per the rows, names match in any letter case, and bare "bigdecimal" takes precision 35 and scale
// 18. A name with leading or trailing blanks, a partial word or an unknown word comes back as the
// Empty kind rather than as an error.
TEST(ValueTypeTest, FromName) {
  // One row: the name given to ValueType::from and the type it must yield. Plain K kinds convert
  // to ValueType implicitly.
  struct Case {
    const char* name;
    ValueType type;
  };
  // Every unrecognised row expects K::Empty, so from reports a bad name only through that kind. In
  // "bigdecimal(x)bigdecimal(3,4)" the malformed first expression is passed over and the search
  // goes on to the second.
  const Case cases[] = {
      {"byte", K::Byte},
      {"int64", K::Int64},
      {"INT(64)", K::Int64},
      {"bigint", K::BigInt},
      {"Int32", K::Int32},
      {"int(32)", K::Int32},
      {"int16", K::Int16},
      {"int(16)", K::Int16},
      {"int(8)", K::Int8},
      {"INT8", K::Int8},
      {"uint64", K::Uint64},
      {"uint(64)", K::Uint64},
      {"uint32", K::Uint32},
      {"UINT(32)", K::Uint32},
      {"bool", K::Bool},
      {"Boolean", K::Bool},
      {"float", K::Float},
      {"double", K::Double},
      {"String", K::String},
      {"vector", K::Vector},
      {"text", K::Text},
      {"VertexKey", K::VertexKey},
      {"edgekey", K::EdgeKey},
      {"vertex", K::Vertex},
      {"edge", K::Edge},
      {"path", K::Path},
      {"PathWithProperty", K::PathWithProperty},
      {"uuid", K::Uuid},
      {"blob", K::Blob},
      {"timestamp", K::Timestamp},
      {"DateTime", K::DateTime},
      {"date", K::Date},
      {"time", K::Time},
      {"json", K::Json},
      {"arrayf32", K::ArrayF32},
      {"ArrayInt32", K::ArrayInt32},
      {"arrayint64", K::ArrayInt64},
      {"ARRAYSTRING", K::ArrayString},
      {"BIGDECIMAL", ValueType::BigDecimal(35, 18)},
      {"bigdecimal(10,2)", ValueType::BigDecimal(10, 2)},
      // The expression is searched anywhere, leftmost match first.
      {"x bigdecimal(10,2) y", ValueType::BigDecimal(10, 2)},
      {"BigDecimal(0255,0)", ValueType::BigDecimal(255, 0)},
      {"bigdecimal(1,2)bigdecimal(3,4)", ValueType::BigDecimal(1, 2)},
      {"bigdecimal(x)bigdecimal(3,4)", ValueType::BigDecimal(3, 4)},
      // KELVIN SIGN lower-cases to 'k'.
      {"VERTEX\xE2\x84\xAA" "EY", K::VertexKey},
      // Not recognised.
      {"bigdecimal(10, 2)", K::Empty},
      {"bigdecimal(10,2", K::Empty},
      {"bigdecimal()", K::Empty},
      // A precision or scale above 255 is never narrowed.
      {"bigdecimal(256,2)", K::Empty},
      {"bigdecimal(10,300)", K::Empty},
      {"bigdecimal(99999999999999999999,2)", K::Empty},
      {" int64", K::Empty},
      {"int64 ", K::Empty},
      {"int", K::Empty},
      {"", K::Empty},
      {"strings", K::Empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the decimal rows the expected type carries a precision and a scale, so the result must
    // match more than the kind.
    EXPECT_EQ(ValueType::from(c.name), c.type);
  }
}

// debug_string names the kind, and for a decimal it also shows both parameters, with a comma and a
// blank between them.
TEST(ValueTypeTest, DebugForm) {
  EXPECT_EQ(ValueType::from("bigdecimal").debug_string(), "BigDecimal(35, 18)");
  EXPECT_EQ(ValueType(K::Int16).debug_string(), "Int16");
  EXPECT_EQ(ValueType(K::PathWithProperty).debug_string(), "PathWithProperty");
  // A default-built ValueType is the Empty kind.
  EXPECT_EQ(ValueType().debug_string(), "Empty");
  EXPECT_EQ(ValueType(K::ArrayString).debug_string(), "ArrayString");
}

// One accepted cell: its text, the declared column type and the Value it must become.
struct GoodCell {
  const char* text;
  ValueType type;
  Value expected;
};

// Builds an expected decimal from a literal. The parse result is dereferenced without a check, so
// only literals that parse may be passed here.
Value big_decimal(const char* text) { return Value::BigDecimal(*BigDecimalValue::parse(text)); }

// The empty-text rows show that an empty cell becomes None even for Int16 and Empty, which refuse
// any non-empty text, so the empty check comes before the type is looked at. BigInt text yields an
// Int64 value. A time before the epoch wraps into the unsigned word, which gives all bits set in
// the 1969 row. "-12.345" with scale 2 becomes -12.34.
TEST(FromStringValueTest, Parses) {
  const GoodCell cases[] = {
      // Empty cells: only String keeps an empty string.
      {"", K::String, Value::String("")},
      {"", K::Text, Value::None()},
      {"", K::Int64, Value::None()},
      {"", K::Int16, Value::None()},
      {"", K::Empty, Value::None()},
      {"", K::Json, Value::None()},
      {"255", K::Byte, Value::Byte(255)},
      {"+0", K::Byte, Value::Byte(0)},
      {"-9223372036854775808", K::Int64, Value::Int64(INT64_MIN)},
      {"+42", K::BigInt, Value::Int64(42)},
      {"-2147483648", K::Int32, Value::Int32(INT32_MIN)},
      {"18446744073709551615", K::Uint64, Value::UInt64(UINT64_MAX)},
      {"+7", K::Uint32, Value::UInt32(7)},
      {"true", K::Bool, Value::Boolean(true)},
      {"false", K::Bool, Value::Boolean(false)},
      {"1.5", K::Float, Value::Float(1.5f)},
      {"-1e-3", K::Double, Value::Double(-1e-3)},
      {" padded ", K::String, Value::String(" padded ")},
      {"abc", K::Text, Value::Text("abc")},
      {"00112233-4455-6677-8899-aabbccddeeff", K::Uuid, Value::Uuid(*UuidValue::parse_str("00112233445566778899aabbccddeeff"))},
      {"hi", K::Blob, Value::Blob(BlobValue{InlineBlobValue{{'h', 'i'}}})},
      {"2024-03-05", K::Date, Value::Date(1709596800)},
      {"2024-03-05 12:30:45.999", K::Timestamp, Value::Timestamp(1709641845)},
      {"2024/03/05 12:30:45", K::DateTime, Value::DateTime(1709641845)},
      {"12:30", K::Time, Value::Time(45000)},
      {"1969-12-31 23:59:59", K::Timestamp, Value::Timestamp(UINT64_MAX)},
      {R"({"a":1})", K::Json, Value::Json(*JsonValue::create(R"({"a":1})"))},
      {"1.5", ValueType::from("BIGDECIMAL"), big_decimal("1.500000000000000000")},
      {"-12.345", ValueType::BigDecimal(10, 2), big_decimal("-12.34")},
  };
  for (const GoodCell& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + c.type.debug_string());
    Result<Value> v = Value::from_string_value(c.text, c.type);
    // Stops at the first failing row so that *v is never read from an error result; the message
    // shows that error.
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(*v, c.expected);
    // The kind a builder plans its records with, for every non-empty cell.
    if (*c.text != '\0') {
      // string_value_kind gives the resulting kind from the type alone, for example BigInt gives
      // Int64. Empty cells are skipped because they give None whatever kind is declared.
      EXPECT_EQ(Value::string_value_kind(c.type), v->kind());
    }
  }
  // Types with no text form, and Empty, have no planned kind.
  EXPECT_EQ(Value::string_value_kind(K::Vertex), std::nullopt);
  EXPECT_EQ(Value::string_value_kind(K::Empty), std::nullopt);
  // The decimal keeps its declared scale in its text.
  Result<Value> d = Value::from_string_value("1.5", ValueType::from("bigdecimal"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->as_big_decimal().to_string(), "1.500000000000000000");
}

// The literal lies a hair above 1 + 2^-24, the midpoint between 1.0f and the next float. Through
// double, the excess (far below a double's precision) is lost, leaving an exact tie that rounds to
// even, 1.0f. Rounding once gives the next float up.
TEST(FromStringValueTest, FloatsRoundOnceToTheirWidth) {
  // Rounded straight to single precision, not through double.
  Result<Value> v = Value::from_string_value("1.00000005960464477539062500000000001", K::Float);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_float(), std::nextafter(1.0f, 2.0f));
}

// The text is taken by value and moved into the String or Text payload, so the character buffer is
// the same one. The 100 characters keep it out of the short-string buffer, where a move would copy
// the characters and the pointer check would show nothing.
TEST(FromStringValueTest, StringTakesTheTextOver) {
  std::string text(100, 'x');
  const char* chars = text.data();
  Result<Value> v = Value::from_string_value(std::move(text), K::String);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string().data(), chars);
  std::string other(100, 'y');
  chars = other.data();
  // Text takes its string over in the same way as String.
  v = Value::from_string_value(std::move(other), K::Text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string().data(), chars);
}

// No input is trimmed and no alternative spelling is accepted: blanks, hex, "+-", "-0" for
// unsigned types, a comma decimal point and bool words other than lowercase true or false all
// fail. An impossible date reports the text itself. Decimal errors quote the text with its quote
// escaped. Types without a text form report FieldDefaultValueError with the escaped text and the
// kind name.
TEST(FromStringValueTest, Refuses) {
  struct Case {
    const char* text;
    ValueType type;
    ErrorCode error;
  };
  // The expected errors carry the exact messages that the parser is meant to produce, and several
  // rows share them.
  const ErrorCode invalid_int = ErrorCode::ValueTransformError("Fail to parse int: invalid digit found in string");
  const ErrorCode invalid_float = ErrorCode::ValueTransformError("Fail to parse float: invalid float literal");
  const ErrorCode bad_bool =
      ErrorCode::ValueTransformError("Fail to parse bool: provided string was not `true` or `false`");
  const Case cases[] = {
      {"256", K::Byte, ErrorCode::ValueTransformError("Fail to parse int: number too large to fit in target type")},
      {"-1", K::Uint64, invalid_int},
      {"-0", K::Uint32, invalid_int},  // no '-' for unsigned types
      {"+-1", K::Int64, invalid_int},
      {" 7", K::Int32, invalid_int},
      {"7 ", K::Int32, invalid_int},
      {"0x10", K::Int64, invalid_int},
      {"1.0", K::Int64, invalid_int},
      {"-9223372036854775809", K::BigInt,
       ErrorCode::ValueTransformError("Fail to parse int: number too small to fit in target type")},
      {"1,5", K::Double, invalid_float},
      {" 1.5", K::Float, invalid_float},
      {"0x1p3", K::Double, invalid_float},
      {"TRUE", K::Bool, bad_bool},
      {"1", K::Bool, bad_bool},
      {" true", K::Bool, bad_bool},
      {"2024-04-31", K::Date, ErrorCode::InvalidTimestamp("2024-04-31")},
      {"1.5.0", ValueType::BigDecimal(10, 2),
       ErrorCode::InvalidValue("Fail to parse value as BigDecimal, \"1.5.0\"")},
      {"1e999999999", ValueType::BigDecimal(35, 18),
       ErrorCode::InvalidValue("Fail to parse value as BigDecimal, \"1e999999999\"")},
      {"a\"b", ValueType::BigDecimal(35, 18),
       ErrorCode::InvalidValue("Fail to parse value as BigDecimal, \"a\\\"b\"")},
      {"7", K::Int16, ErrorCode::FieldDefaultValueError("Fail to deserialize string \"7\" as Int16")},
      {"7", K::Int8, ErrorCode::FieldDefaultValueError("Fail to deserialize string \"7\" as Int8")},
      {"x", K::Empty, ErrorCode::FieldDefaultValueError("Fail to deserialize string \"x\" as Empty")},
      {"[1]", K::Vector, ErrorCode::FieldDefaultValueError("Fail to deserialize string \"[1]\" as Vector")},
      {"5", K::VertexKey, ErrorCode::FieldDefaultValueError("Fail to deserialize string \"5\" as VertexKey")},
      {"a\tb", K::ArrayString,
       ErrorCode::FieldDefaultValueError("Fail to deserialize string \"a\\tb\" as ArrayString")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as " + c.type.debug_string());
    Result<Value> v = Value::from_string_value(c.text, c.type);
    // On an unexpected success, prints the value that was produced.
    ASSERT_FALSE(v.ok()) << v->debug_string();
    EXPECT_EQ(v.error(), c.error);
  }
}

// Uuid and Json failures keep their own error kinds rather than the ValueTransformError of the
// numeric parsers. Only the kind is compared, so their messages may change freely.
TEST(FromStringValueTest, OtherFailuresKeepTheirCodes) {
  Result<Value> v = Value::from_string_value("xyz", K::Uuid);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ErrorCode::Kind::InvalidExpression);
  v = Value::from_string_value("{", K::Json);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ErrorCode::Kind::InvalidJSON);
}

// The rows show integers and floats in little-endian order: Int64 -2 is FE followed by seven FF,
// and Float 1.0 is 00 00 80 3F. Date, Timestamp, Time and DateTime are big-endian: Timestamp
// 0x0102030405060708 is 01 to 08 in order. For Uuid, the first three groups are byte-reversed (33
// 22 11 00, 55 44, 77 66) and the last eight bytes keep their order.
TEST(ValueEncodeTest, FixedWidthBytes) {
  struct Case {
    Value value;
    const char* bytes;
  };
  const Case cases[] = {
      {Value::Byte(0xAB), "AB"},
      {Value::Boolean(true), "01"},
      {Value::Boolean(false), "00"},
      {Value::Int64(-2), "FE FF FF FF FF FF FF FF"},
      {Value::UInt64(0x0102030405060708), "08 07 06 05 04 03 02 01"},
      {Value::Int32(-2), "FE FF FF FF"},
      {Value::UInt32(0x01020304), "04 03 02 01"},
      {Value::Float(1.0f), "00 00 80 3F"},
      {Value::Double(1.0), "00 00 00 00 00 00 F0 3F"},
      {Value::Uuid(*UuidValue::parse_str("00112233-4455-6677-8899-aabbccddeeff")),
       "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
      {Value::Date(1709596800), "00 00 00 00 65 E6 60 80"},
      {Value::Timestamp(0x0102030405060708), "01 02 03 04 05 06 07 08"},
      {Value::Time(45000), "00 00 00 00 00 00 AF C8"},
      {Value::DateTime(UINT64_MAX), "FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    std::optional<std::vector<uint8_t>> bytes = c.value.encode();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, hex_bytes(c.bytes));
  }
  // Kinds with no fixed-width form: None, both texts, lists, keys, blobs, Json, decimals and
  // arrays.
  const Value no_form[] = {
      Value::None(),
      Value::String("a"),
      Value::Text("a"),
      Value::Vector({Value::Int32(1)}),
      Value::VertexKey(VertexKey(1)),
      Value::Blob(BlobValue{InlineBlobValue{{1}}}),
      Value::Json(JsonValue()),
      Value::BigDecimal(BigDecimalValue()),
      Value::ArrayInt32(ArrayValue<int32_t>{{1}}),
  };
  for (const Value& v : no_form) {
    SCOPED_TRACE(v.debug_string());
    EXPECT_FALSE(v.encode().has_value());
    // The buffer starts with a byte of its own, so a partial write by a refused append would show
    // up.
    std::vector<uint8_t> out = {9};
    EXPECT_FALSE(v.append_encoded(out));
    EXPECT_EQ(out, std::vector<uint8_t>{9});
  }
}

// Floats keep a ".0" when whole (Float(3.0)), NaN is spelled NaN, strings are quoted with quote,
// backslash and newline escaped, and records print as "Name { field: value, ... }" nested inside
// the kind name.
TEST(ValueDebugTest, EveryVariant) {
  struct Case {
    Value value;
    const char* debug;
  };
  const Case cases[] = {
      {Value::None(), "None"},
      {Value::Byte(7), "Byte(7)"},
      {Value::Boolean(true), "Boolean(true)"},
      {Value::Int64(-1), "Int64(-1)"},
      {Value::Int32(2), "Int32(2)"},
      {Value::UInt64(UINT64_MAX), "UInt64(18446744073709551615)"},
      {Value::UInt32(7), "UInt32(7)"},
      {Value::Float(3.0f), "Float(3.0)"},
      {Value::Float(0.1f), "Float(0.1)"},
      {Value::Double(1e20), "Double(1e20)"},
      {Value::Double(std::numeric_limits<double>::quiet_NaN()), "Double(NaN)"},
      {Value::String("person"), "String(\"person\")"},
      {Value::String("a\"b\\\n"), "String(\"a\\\"b\\\\\\n\")"},
      {Value::Vector({}), "Vector([])"},
      {Value::Vector({Value::None(), Value::Vector({Value::Boolean(false)})}),
       "Vector([None, Vector([Boolean(false)])])"},
      {Value::VertexKey(VertexKey(5)), "VertexKey(VertexKey(5))"},
      {Value::Vertex(::velmora::Vertex(VertexKey(5), {Value::Int64(1)})),
       "Vertex(Vertex { vid: VertexKey(5), properties: [Int64(1)] })"},
      {Value::EdgeKey(EdgeKey{VertexKey(1), VertexKey(2), 3}),
       "EdgeKey(EdgeKey { src_vertex_key: VertexKey(1), dst_vertex_key: VertexKey(2), combined_rank: 3 })"},
      {Value::Edge(::velmora::Edge(EdgeKey{VertexKey(1), VertexKey(2), 3}, {})),
       "Edge(Edge { edge_id: EdgeKey { src_vertex_key: VertexKey(1), dst_vertex_key: VertexKey(2), "
       "combined_rank: 3 }, properties: [] })"},
      {Value::Path(::velmora::Path{VertexKey(1), {}}), "Path(Path { source_vertex_id: VertexKey(1), sub_paths: [] })"},
      {Value::PathWithProperty(::velmora::PathWithProperty(::velmora::Path{VertexKey(1), {}}, {Value::UInt32(1)})),
       "PathWithProperty(PathWithProperty { path: Path { source_vertex_id: VertexKey(1), sub_paths: [] }, "
       "properties: [UInt32(1)] })"},
      {Value::Text("t"), "Text(\"t\")"},
      {Value::Uuid(*UuidValue::parse_str("00112233445566778899aabbccddeeff")),
       "Uuid(UuidValue(00112233-4455-6677-8899-aabbccddeeff))"},
      {Value::Blob(BlobValue{InlineBlobValue{{104, 105}}}), "Blob(Inline(InlineBlobValue([104, 105])))"},
      {Value::Blob(BlobValue{BlobLocator{42}}), "Blob(Locator(BlobLocator { guid: 42 }))"},
      {Value::Timestamp(1), "Timestamp(1)"},
      {Value::Date(2), "Date(2)"},
      {Value::Time(3), "Time(3)"},
      {Value::DateTime(4), "DateTime(4)"},
      {Value::Json(*JsonValue::create(R"({"a":[1]})")), R"(Json(JsonValue(Object {"a": Array [Number(1)]})))"},
      {Value::ArrayF32(ArrayValue<float>{{1.0f, 2.5f}}), "ArrayF32(ArrayValue { vals: [1.0, 2.5] })"},
      {Value::ArrayInt32(ArrayValue<int32_t>{{-1}}), "ArrayInt32(ArrayValue { vals: [-1] })"},
      {Value::ArrayInt64(ArrayValue<int64_t>{{INT64_MIN}}),
       "ArrayInt64(ArrayValue { vals: [-9223372036854775808] })"},
      {Value::ArrayString(StringArrayValue{{"a", "b"}}), "ArrayString(StringArrayValue([\"a\", \"b\"]))"},
      {Value::BigDecimal(*BigDecimalValue::parse("1.5")), "BigDecimal(BigDecimalValue(BigDecimal(\"1.5\")))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.value.debug_string(), c.debug);
  }
}

// Only the prefix, the message type name and the closing parenthesis are checked, because the
// middle is the message's own text form. Two default schema messages of the same kind are equal,
// and different schema kinds are not.
TEST(ValueDebugTest, SchemaVariantsUseTheMessageForm) {
  common::VertexTypePairMsg pair;
  const Value v = Value::VertexTypePair(pair);
  const std::string debug = v.debug_string();
  EXPECT_EQ(debug.substr(0, 15), "VertexTypePair(");
  EXPECT_NE(debug.find("VertexTypePairMsg"), std::string::npos) << debug;
  EXPECT_EQ(debug.back(), ')');
  EXPECT_EQ(Value::VertexSchema(common::VertexSchemaMsg()), Value::VertexSchema(common::VertexSchemaMsg()));
  EXPECT_FALSE(Value::VertexSchema(common::VertexSchemaMsg()) == Value::EdgeSchema(common::EdgeSchemaMsg()));
  EXPECT_EQ(Value::kind_name(Value::Kind::GraphSchema), "GraphSchema");
  EXPECT_EQ(Value::kind_name(Value::Kind::IndexSchema), "IndexSchema");
}

// Pins the numbers of both enums, so any reordering of either shows up here. The two are numbered
// apart: Timestamp is 20 in Value::Kind but 23 in ValueType::Kind.
TEST(ValueTest, VariantNumbering) {
  EXPECT_EQ(static_cast<int>(Value::Kind::None), 0);
  EXPECT_EQ(static_cast<int>(Value::Kind::Text), 17);
  EXPECT_EQ(static_cast<int>(Value::Kind::Timestamp), 20);
  EXPECT_EQ(static_cast<int>(Value::Kind::Json), 24);
  EXPECT_EQ(static_cast<int>(Value::Kind::GraphSchema), 29);
  EXPECT_EQ(static_cast<int>(Value::Kind::BigDecimal), 34);
  EXPECT_EQ(static_cast<int>(ValueType::Kind::Timestamp), 23);
  EXPECT_EQ(static_cast<int>(ValueType::Kind::BigDecimal), 28);
  EXPECT_EQ(static_cast<int>(ValueType::Kind::ArrayString), 32);
}

// Every number below kVariantCount is cast to a kind. With 35 and 33 kinds, a set of that size
// proves each name is distinct, and the count("") check proves none is empty.
TEST(ValueTest, EveryKindHasItsOwnName) {
  std::set<std::string> value_names;
  for (int i = 0; i < Value::kVariantCount; ++i) {
    value_names.insert(std::string(Value::kind_name(static_cast<Value::Kind>(i))));
  }
  EXPECT_EQ(value_names.size(), 35u);
  EXPECT_EQ(value_names.count(""), 0u);
  std::set<std::string> type_names;
  for (int i = 0; i < ValueType::kVariantCount; ++i) {
    type_names.insert(ValueType(static_cast<ValueType::Kind>(i)).debug_string());
  }
  EXPECT_EQ(type_names.size(), 33u);
  EXPECT_EQ(type_names.count(""), 0u);
  EXPECT_EQ(ValueType(K::ArrayString).debug_string(), "ArrayString");
}

// Changing an element of the copy leaves the original alone, so a copy duplicates nested vectors
// and strings.
TEST(ValueTest, CopiesAreDeepAndMovesEmpty) {
  Value original = Value::Vector({Value::String("a"), Value::Vector({Value::Int64(1)})});
  Value copy = original;
  copy.as_vector()[0].as_string() = "changed";
  EXPECT_EQ(original.as_vector()[0].as_string(), "a");
  EXPECT_EQ(copy.as_vector()[0].as_string(), "changed");

  Value moved = std::move(copy);
  // A moved-from Value must read as None.
  EXPECT_TRUE(copy.is_none());  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(moved.as_vector().size(), 2u);

  // Assigning a value one of its own elements keeps that element alive.
  Value nested = original;
  // The right-hand side lives inside the vector that the assignment replaces, so it must be taken
  // before that vector is freed.
  nested = nested.as_vector()[1];
  EXPECT_EQ(nested, Value::Vector({Value::Int64(1)}));
  Value nested2 = original;
  // The same rule holds when the element is moved out of its own parent.
  nested2 = std::move(nested2.as_vector()[1]);
  EXPECT_EQ(nested2, Value::Vector({Value::Int64(1)}));

  Value self = original;
  const Value& alias = self;
  // Self-assignment through a reference must leave the value unchanged.
  self = alias;
  EXPECT_EQ(self, original);
}

// Equal numbers of different kinds differ (Timestamp against Date, String against Text). Doubles
// compare as IEEE numbers: NaN differs from itself, and 0.0 equals -0.0. Decimals compare by
// numeric value.
TEST(ValueTest, EqualityComparesKindAndPayload) {
  EXPECT_EQ(Value::Timestamp(5), Value::Timestamp(5));
  EXPECT_FALSE(Value::Timestamp(5) == Value::Date(5));
  EXPECT_FALSE(Value::String("a") == Value::Text("a"));
  EXPECT_FALSE(Value::Double(std::nan("")) == Value::Double(std::nan("")));
  EXPECT_EQ(Value::Double(0.0), Value::Double(-0.0));
  EXPECT_EQ(big_decimal("1.50"), big_decimal("1.5"));
}

TEST(ValueTest, Visit) {
  const Value values[] = {Value::None(), Value::Int32(-3), Value::Text("abc"), Value::Date(9),
                          Value::VertexKey(VertexKey(4))};
  std::string seen;
  for (const Value& v : values) {
    // visit passes the kind and the typed payload. The payload of None is none of the three
    // matched types, so only "None:" is added. Text arrives as std::string and Date as a number.
    v.visit([&](auto kind, const auto& payload) {
      using P = std::decay_t<decltype(payload)>;
      seen += std::string(Value::kind_name(kind)) + ":";
      if constexpr (std::is_same_v<P, std::string>) {
        seen += payload;
      } else if constexpr (std::is_same_v<P, VertexKey>) {
        seen += std::to_string(payload.vid);
      } else if constexpr (std::is_arithmetic_v<P>) {
        seen += std::to_string(payload);
      }
      seen += ' ';
    });
  }
  EXPECT_EQ(seen, "None: Int32:-3 Text:abc Date:9 VertexKey:4 ");
}

}  // namespace
}  // namespace velmora
