/*
 * Tests three encoders: the property record built by encode_value and encode_value_into, the
 * RecordLayout that plans a record for fixed column kinds together with its position-by-position
 * Writer, and the index binary and key built by encode_index_binary and
 * encode_unique_index_scan_prefix. A record is a little-endian 4-byte version, then a null bitmap
 * sized by the null index map, then one fixed-area entry for each stored non-null value. Each
 * variable value's bytes are placed after the fixed area in reverse order and located by an offset
 * counted back from the record's end. RecordLayout and its Writer are checked byte for byte
 * against the general encoder, refusals included. Index tests check the order-preserving number
 * forms, the reversed length suffix, and that a refused input leaves every buffer as it was.
 */
#include "store/kv/utils/code_util.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_type/json_value.h"
#include "store/kv/utils/common.h"

namespace velmora::kv {
namespace {

// Renders bytes as upper-case two-digit hex separated by single spaces, the form every expected
// string below uses, so a mismatch points at the differing byte.
std::string hex(std::span<const uint8_t> bytes) { return hex_format(bytes); }

// Parses JSON text for the Json cases and reports a parse failure with the offending text. The
// encoders write the parsed value compactly, so spaces in the test inputs never appear in the
// expected bytes.
JsonValue json(std::string_view text) {
  auto j = JsonValue::create(text);
  EXPECT_TRUE(j.ok()) << text;
  return std::move(j).value();
}

// Parses a decimal for the BigDecimal cases; the record stores its text form, so "-1.50" becomes
// the five bytes 2D 31 2E 35 30.
BigDecimalValue decimal(std::string_view text) {
  auto d = BigDecimalValue::parse(text);
  EXPECT_TRUE(d.ok()) << text;
  return std::move(d).value();
}

// Encodes a whole record and returns its hex, or "error: " plus the refusal, so a refused record
// fails the equality check with its reason instead of stopping the test.
std::string record_hex(uint32_t version, const std::vector<Value>& values, const NullIndexMap& nullable) {
  auto r = encode_value(version, values, nullable);
  if (!r.ok()) return "error: " + r.error().to_string();
  return hex(*r);
}

// ---------------------------------------------------------------------------
// Property record

TEST(EncodeValueTest, WorkedExample) {
  // Six values, one of them None at a nullable position; None writes nothing in the fixed area,
  // only its bit.
  const std::vector<Value> values = {Value::Int64(42),    Value::None(),      Value::String("ab"),
                                     Value::Boolean(true), Value::Text("xyz"), Value::Date(1709596800)};
  // Two map entries make a one-byte bitmap. Position 1 maps to bit 0, the byte's top bit, so the
  // null gives 0x80. Position 2 maps to bit 1 but holds a value, so that bit stays 0.
  auto r = encode_value(3, values, NullIndexMap{{1, 0}, {2, 1}});
  ASSERT_TRUE(r.ok());
  // 4 version + 1 bitmap + 8 Int64 + 8 String entry + 1 Boolean + 8 Text entry + 8 Date + 3 + 2
  // variable bytes = 43.
  EXPECT_EQ(r->size(), 43u);
  EXPECT_EQ(hex(*r),
            "03 00 00 00 "                // version
            "80 "                         // position 1 null -> bit 0
            "2A 00 00 00 00 00 00 00 "    // Int64 42
            "00 00 00 00 02 00 00 00 "    // String: offset 0, length 2
            "01 "                         // Boolean
            "02 00 00 00 03 00 00 00 "    // Text: offset 2, length 3
            "00 00 00 00 65 E6 60 80 "    // Date, big-endian
            "78 79 7A "                   // "xyz" first
            "61 62");                     // "ab" last
}

TEST(EncodeValueTest, StringArrayWorkedExample) {
  const std::vector<Value> values = {Value::ArrayString(StringArrayValue{{"a", "bc"}})};
  // The single array takes offset 0 and length 15: a 4-byte count of 2, then each element as a
  // 4-byte length and its bytes, so 4 + (4+1) + (4+2) = 15.
  EXPECT_EQ(record_hex(1, values, {}),
            "01 00 00 00 00 00 00 00 0F 00 00 00 "
            "02 00 00 00 01 00 00 00 61 02 00 00 00 62 63");
}

// Text, JSON and an integer array: every variable value's bytes end `offset`
// bytes before the end of the record.
TEST(EncodeValueTest, MixedVariableValuesLieLastFirst) {
  const std::vector<Value> values = {
      Value::Text("hi"),
      Value::Int32(-2),
      Value::Json(json(R"({ "k" : [1, 2.5] })")),
      Value::ArrayInt32(ArrayValue<int32_t>{{1, -1}}),
      Value::ArrayInt64(ArrayValue<int64_t>{{2}}),
      Value::BigDecimal(decimal("-1.50")),
  };
  // Version 7 with an empty map gives no bitmap, so the fixed area begins right after the version.
  auto r = encode_value(7, values, {});
  ASSERT_TRUE(r.ok());
  // Offsets accumulate in value order: Text 0, Json 0+2=2, then 2+13=15, 15+8=23 and 23+8=31. The
  // first variable value sits at the very end, and later ones move toward the fixed area.
  EXPECT_EQ(hex(*r),
            "07 00 00 00 "
            "00 00 00 00 02 00 00 00 "  // Text: offset 0, length 2
            "FE FF FF FF "              // Int32 -2
            "02 00 00 00 0D 00 00 00 "  // Json: offset 2, length 13
            "0F 00 00 00 08 00 00 00 "  // ArrayInt32: offset 15, length 8
            "17 00 00 00 08 00 00 00 "  // ArrayInt64: offset 23, length 8
            "1F 00 00 00 05 00 00 00 "  // BigDecimal: offset 31, length 5
            "2D 31 2E 35 30 "           // "-1.50"
            "02 00 00 00 00 00 00 00 "  // [2]
            "01 00 00 00 FF FF FF FF "  // [1, -1]
            "7B 22 6B 22 3A 5B 31 2C 32 2E 35 5D 7D "  // {"k":[1,2.5]}
            "68 69");                   // "hi"

  // The same placement rule, read back through the fixed area.
  const Bytes& rec = *r;
  // Reads a little-endian 32-bit field at a byte index, the form of every offset and length in the
  // fixed area.
  auto u32 = [&](size_t at) {
    return uint32_t{rec[at]} | uint32_t{rec[at + 1]} << 8 | uint32_t{rec[at + 2]} << 16 |
           uint32_t{rec[at + 3]} << 24;
  };
  auto var = [&](size_t entry) {
    const uint32_t offset = u32(entry), length = u32(entry + 4);
    // Example: the record is 84 bytes and the BigDecimal entry gives offset 31 and length 5, so
    // its bytes begin at 84 - 31 - 5 = 48, right after the 48-byte fixed area.
    const size_t begin = rec.size() - offset - length;
    return std::string(rec.begin() + begin, rec.begin() + begin + length);
  };
  // Entry indexes: 4 is right after the version; 16 = 4 + 8 (Text entry) + 4 (Int32); 40 = 16 +
  // three 8-byte entries.
  EXPECT_EQ(var(4), "hi");
  EXPECT_EQ(var(16), R"({"k":[1,2.5]})");
  EXPECT_EQ(var(40), "-1.50");
}

// Every variable kind whose length is known before its bytes are written:
// the same last-first placement when the record is sized in one step.
TEST(EncodeValueTest, SizedVariableValuesLieLastFirst) {
  const std::vector<Value> values = {
      Value::Text("hi"),
      Value::Int32(-2),
      Value::Blob(BlobValue{InlineBlobValue{{0x00, 0xFF}}}),
      Value::ArrayInt32(ArrayValue<int32_t>{{1, -1}}),
      Value::ArrayInt64(ArrayValue<int64_t>{{2}}),
      Value::ArrayF32(ArrayValue<float>{{1.5f}}),
      Value::String("xyz"),
  };
  // Offsets again add up in value order (0, 2, 4, 12, 20, 24), and the variable bytes total
  // 2+2+8+8+4+3 = 27.
  EXPECT_EQ(record_hex(7, values, {}),
            "07 00 00 00 "
            "00 00 00 00 02 00 00 00 "  // Text: offset 0, length 2
            "FE FF FF FF "              // Int32 -2
            "02 00 00 00 02 00 00 00 "  // Blob: offset 2, length 2
            "04 00 00 00 08 00 00 00 "  // ArrayInt32: offset 4, length 8
            "0C 00 00 00 08 00 00 00 "  // ArrayInt64: offset 12, length 8
            "14 00 00 00 04 00 00 00 "  // ArrayF32: offset 20, length 4
            "18 00 00 00 03 00 00 00 "  // String: offset 24, length 3
            "78 79 7A "                 // "xyz"
            "00 00 C0 3F "              // [1.5]
            "02 00 00 00 00 00 00 00 "  // [2]
            "01 00 00 00 FF FF FF FF "  // [1, -1]
            "00 FF "                    // blob
            "68 69");                   // "hi"
}

TEST(EncodeValueTest, FixedEntriesMatchTheScalarEncoding) {
  auto uuid = UuidValue::parse_str("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(uuid.ok());
  const Value cases[] = {
      Value::Byte(0xAB),
      Value::Boolean(false),
      Value::Int64(std::numeric_limits<int64_t>::min()),
      Value::UInt64(0x0102030405060708ULL),
      Value::Int32(-2),
      Value::UInt32(0xDEADBEEF),
      Value::Float(-1.5f),
      Value::Double(1.0),
      Value::Uuid(*uuid),
      Value::Timestamp(1709641845),
      Value::Time(45000),
      Value::DateTime(~0ULL),
  };
  // Each fixed kind alone in a version-0 record must equal four zero bytes followed by the Value's
  // own append_encoded bytes, so the record form and the scalar form cannot drift apart.
  for (const Value& v : cases) {
    SCOPED_TRACE(v.debug_string());
    auto r = encode_value(0, std::vector<Value>{v}, {});
    ASSERT_TRUE(r.ok());
    Bytes expected = {0, 0, 0, 0};
    ASSERT_TRUE(v.append_encoded(expected));
    EXPECT_EQ(hex(*r), hex(expected));
  }
  // Golden forms of the two byte orders that the scalar form mixes.
  EXPECT_EQ(record_hex(0, {Value::Uuid(*uuid)}, {}),
            "00 00 00 00 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF");
  // In the Uuid the first three groups come out byte-reversed (33 22 11 00, 55 44, 77 66) while
  // its last eight bytes keep their order; the Double is its plain little-endian IEEE bits.
  EXPECT_EQ(record_hex(0, {Value::Double(1.0)}, {}), "00 00 00 00 00 00 00 00 00 00 F0 3F");
}

TEST(EncodeValueTest, InlineBlobAndFloatArray) {
  const std::vector<Value> values = {
      Value::Blob(BlobValue{InlineBlobValue{{0x00, 0xFF}}}),
      Value::ArrayF32(ArrayValue<float>{{1.5f}}),
  };
  // The blob takes offset 0 and length 2, and the float array takes offset 2 and length 4, so the
  // float's bytes lie just before the blob's at the end.
  EXPECT_EQ(record_hex(2, values, {}),
            "02 00 00 00 "
            "00 00 00 00 02 00 00 00 "
            "02 00 00 00 04 00 00 00 "
            "00 00 C0 3F "  // 1.5f little-endian
            "00 FF");
}

TEST(EncodeValueTest, NullBitmapWidths) {
  struct Case {
    const char* name;
    size_t entries;            // positions 0..entries-1, bit = position
    std::vector<size_t> nulls;  // positions holding None
    std::string bitmap;
  } cases[] = {
      {"three nulls", 3, {0, 1, 2}, "E0"},
      {"eight entries, last null", 8, {7}, "01"},
      {"nine entries, ninth null", 9, {8}, "00 80"},
      {"ten nulls", 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "FF C0"},
      {"sixteen entries, none null", 16, {}, "00 00"},
      {"seventeen entries, bits 0 and 16", 17, {0, 16}, "80 00 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NullIndexMap nullable;
    std::vector<Value> values;
    for (size_t p = 0; p < c.entries; ++p) {
      // Every position is nullable and its bit equals its position, so bit p lands in byte p / 8
      // under mask 0x80 >> (p % 8); position 8, for example, gives "00 80".
      nullable.set(p, static_cast<uint32_t>(p));
      const bool is_null = std::find(c.nulls.begin(), c.nulls.end(), p) != c.nulls.end();
      // Each non-null entry is a Boolean, one byte, which keeps the record size easy to predict.
      values.push_back(is_null ? Value::None() : Value::Boolean(true));
    }
    auto r = encode_value(0, values, nullable);
    ASSERT_TRUE(r.ok());
    // The bitmap has one bit per map entry, rounded up to whole bytes: 9 entries need 2 bytes and
    // 17 need 3.
    const size_t bitmap_bytes = (c.entries + 7) / 8;
    // Version, bitmap, then one byte per non-null Boolean; a null adds nothing beyond its bit.
    ASSERT_EQ(r->size(), 4 + bitmap_bytes + c.entries - c.nulls.size());
    EXPECT_EQ(hex(std::span<const uint8_t>(*r).subspan(4, bitmap_bytes)), c.bitmap);
  }
}

TEST(EncodeValueTest, LayoutEdgeCases) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    NullIndexMap nullable;
    std::string record;
  } cases[] = {
      {"no nullable property: no bitmap", {Value::Byte(5)}, {}, "01 00 00 00 05"},
      {"non-null value at a nullable position leaves its bit 0",
       {Value::Byte(5), Value::None()}, {{0, 0}, {1, 1}}, "01 00 00 00 40 05"},
      {"a null bit may be any bit of the bitmap",
       {Value::None(), Value::Byte(1)}, {{0, 7}, {1, 0}}, "01 00 00 00 01 01"},
      {"kinds that store nothing do not move the offset",
       {Value::String("a"), Value::Vector({Value::Int64(1)}), Value::VertexKey(VertexKey(9)),
        Value::String("b")},
       {}, "01 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 62 61"},
      {"empty string: offset and length 0, the next value shares the offset",
       {Value::String(""), Value::String("z")}, {},
       "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 7A"},
      {"no values", {}, {}, "01 00 00 00"},
      {"all null", {Value::None()}, {{0, 0}}, "01 00 00 00 80"},
  };
  // In the store-nothing case the Vector and the VertexKey leave neither a fixed entry nor
  // variable bytes, so "b" takes offset 1 right after the single byte of "a".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record_hex(1, c.values, c.nullable), c.record);
  }
}

// Records appended one after another must each equal the standalone record, since offsets count
// back from each record's own end, not from the buffer's end.
TEST(EncodeValueTest, AppendsToTheCallersBuffer) {
  const std::vector<Value> row1 = {Value::String("ab"), Value::Text("c")};
  const std::vector<Value> row2 = {Value::None(), Value::Int32(1)};
  const NullIndexMap nullable{{0, 0}};
  // A byte already in the buffer must survive in front of both records.
  Bytes out = {0xEE};
  ASSERT_TRUE(encode_value_into(out, 9, row1, nullable).ok());
  ASSERT_TRUE(encode_value_into(out, 9, row2, nullable).ok());
  EXPECT_EQ(hex(out), "EE " + record_hex(9, row1, nullable) + " " + record_hex(9, row2, nullable));

  out.clear();  // the builders reuse one buffer per row
  ASSERT_TRUE(encode_value_into(out, 9, row2, nullable).ok());
  EXPECT_EQ(hex(out), record_hex(9, row2, nullable));
}

// Each refusal must carry its exact message and leave the buffer holding only its earlier two
// bytes.
TEST(EncodeValueTest, RefusesRecordsThatWouldBeMisread) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    NullIndexMap nullable;
    std::string error;
  } cases[] = {
      // An empty cell of a non-nullable column: writing nothing would shift
      // every later field.
      {"null without a bit", {Value::Int32(1), Value::None(), Value::Int32(2)}, {{0, 0}},
       "ENCODE_FAIL: value at position 1 is null, but the null index map has no bit for that "
       "position."},
      {"null without a bit between strings", {Value::String("a"), Value::None(), Value::String("b")}, {},
       "ENCODE_FAIL: value at position 1 is null, but the null index map has no bit for that "
       "position."},
      {"null past the map's positions", {Value::None(), Value::None()}, {{0, 0}},
       "ENCODE_FAIL: value at position 1 is null, but the null index map has no bit for that "
       "position."},
      // One entry sizes a one-byte bitmap: bit 8 would be written past it.
      {"bit outside the bitmap", {Value::Int32(1)}, {{0, 8}},
       "ENCODE_FAIL: null index map gives bit 8, outside the 8-bit null bitmap of 1 entries."},
      {"blob locator", {Value::String("a"), Value::Blob(BlobValue{BlobLocator{42}})}, {},
       "ENCODE_FAIL: blob at position 1 is a locator; only inline blobs can be stored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0x01, 0x02};
    Status s = encode_value_into(out, 1, c.values, c.nullable);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), c.error);
    EXPECT_EQ(hex(out), "01 02");  // nothing of the refused record remains
  }
}

// A record layout must give what the general encoder gives: the same bytes
// appended after the same earlier content, or the same refusal with the
// buffer left as it was.
void expect_layout_matches(const RecordLayout& layout, const std::vector<Value>& values,
                           const NullIndexMap& nullable) {
  Bytes general = {0xAB};
  Bytes planned = {0xAB};
  const Status g = encode_value_into(general, 3, values, nullable);
  const Status p = layout.encode_into(planned, 3, values);
  // When the general encoder refuses, the layout must refuse with the identical message; either
  // way both buffers must match byte for byte.
  ASSERT_EQ(p.ok(), g.ok());
  if (!g.ok()) {
    EXPECT_EQ(p.error().to_string(), g.error().to_string());
  }
  EXPECT_EQ(hex(planned), hex(general));
}

// Twelve planned kinds, each of known size, and a row of matching values that each case below
// alters.
TEST(RecordLayoutTest, GivesTheGeneralEncodersBytesAndRefusals) {
  using K = Value::Kind;
  const std::vector<K> kinds = {K::UInt64, K::String, K::Int32,  K::Double, K::Date, K::Text,
                                K::Boolean, K::Byte,  K::Float, K::Int64, K::Uuid, K::UInt32};
  // Five nullable positions give a one-byte bitmap; positions 2, 3, 5, 9 and 10 map to bits 0 to
  // 4.
  const NullIndexMap nullable{{2, 0}, {3, 1}, {5, 2}, {9, 3}, {10, 4}};
  const RecordLayout layout(kinds, nullable);
  const UuidValue uuid = *UuidValue::parse_str("00112233-4455-6677-8899-aabbccddeeff");
  const std::vector<Value> full = {
      Value::UInt64(0x0180000000000007),  Value::String("abc"), Value::Int32(-5),    Value::Double(2.5),
      Value::Date(1709596800),            Value::Text("t"),     Value::Boolean(true), Value::Byte(9),
      Value::Float(-0.0f),                Value::Int64(-1),     Value::Uuid(uuid),   Value::UInt32(7)};
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, Value>> changes;
  } cases[] = {
      {"every value of its planned kind", {}},
      {"nulls where the map has bits", {{2, Value::None()}, {5, Value::None()}, {10, Value::None()}}},
      {"every nullable position null", {{2, Value::None()}, {3, Value::None()}, {5, Value::None()},
                                        {9, Value::None()}, {10, Value::None()}}},
      {"empty and long strings", {{1, Value::String("")}, {5, Value::Text(std::string(300, 'x'))}}},
      {"a null without a bit", {{1, Value::None()}}},
      {"a value of another kind", {{2, Value::Int64(1)}}},
      {"a kind of no known size", {{5, Value::Json(json(R"({"a":[1,2]})"))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> values = full;
    // Each case overwrites some positions of the full row. In the last three the row leaves the
    // plan, yet the layout must still give whatever the general encoder gives, bytes or refusal.
    for (const auto& [at, v] : c.changes) values[at] = v;
    expect_layout_matches(layout, values, nullable);
  }
  // Fewer values than planned positions.
  expect_layout_matches(layout, std::vector<Value>(full.begin(), full.begin() + 3), nullable);
  // A layout that plans a kind of no known size, and one whose map leaves
  // its bitmap, leave every record to the general encoder.
  expect_layout_matches(RecordLayout({K::String, K::Json}, {}), {Value::String("s"), Value::Json(json("1"))}, {});
  // Bit 8 lies outside the one-byte bitmap that a single entry sizes, so both encoders must give
  // the same refusal.
  expect_layout_matches(RecordLayout({K::Int32}, NullIndexMap{{0, 8}}), {Value::Int32(1)}, NullIndexMap{{0, 8}});
}

// A record written position by position gives the bytes that its Values
// give. Every kind the writer takes, each in its own form.
TEST(RecordLayoutTest, WriterGivesTheBytesOfTheValues) {
  using K = Value::Kind;
  using Form = RecordLayout::Form;
  // Twelve kinds with Timestamp and no Uuid, so this layout takes a writer.
  const std::vector<K> kinds = {K::UInt64, K::String, K::Int32, K::Double,  K::Date,  K::Text,
                                K::Boolean, K::Byte,  K::Float, K::Int64,   K::UInt32, K::Timestamp};
  const NullIndexMap nullable{{2, 0}, {3, 1}, {5, 2}, {9, 3}};
  const RecordLayout layout(kinds, nullable);
  ASSERT_TRUE(layout.takes_writer());
  // The forms the layout reports per kind: UInt64 little-endian 64-bit, Int32 little-endian
  // 32-bit, Date big-endian 64-bit, Text variable, Boolean one byte.
  EXPECT_EQ(layout.form(0), Form::kLittle64);
  EXPECT_EQ(layout.form(2), Form::kLittle32);
  EXPECT_EQ(layout.form(4), Form::kBig64);
  EXPECT_EQ(layout.form(5), Form::kVariable);
  EXPECT_EQ(layout.form(6), Form::kByte);
  EXPECT_EQ(layout.null_bit(9), 3u);
  // Position 1 has no map entry, so it gives kNoSlot rather than a bit.
  EXPECT_EQ(layout.null_bit(1), NullIndexMap::kNoSlot);
  const std::string text(300, 'x');
  const std::vector<Value> values = {
      Value::UInt64(0x0180000000000007), Value::String("abc"), Value::Int32(-5),     Value::Double(-2.5),
      Value::Date(1709596800),           Value::Text(text),    Value::Boolean(true), Value::Byte(0xF9),
      Value::Float(-0.0f),               Value::Int64(-1),     Value::UInt32(7),     Value::Timestamp(~uint64_t{0})};
  // One scratch buffer for every record, as a row loop keeps it: never
  // cleared, and full of other bytes (0xFF) before each record. It starts
  // too small for a record with the 300-byte text, so finish grows it.
  Bytes scratch(8, 0xFF);
  // One view slot per position; the string test below uses two slots for its two variable
  // positions.
  std::vector<std::string_view> strings(kinds.size());
  // Writes `v`, a null where it holds None.
  const auto write = [&](const std::vector<Value>& v) {
    // The last constructor argument is the record version, the same 3 that encode_into gets in
    // expect_same.
    RecordLayout::Writer writer(layout, scratch, strings.data(), 3);
    // A None position gets only put_null with its mapped bit and nothing else, as the general
    // encoder writes only the bit for a null.
    const auto put = [&](size_t i, auto&& put_value) {
      if (v[i].is_none()) {
        writer.put_null(layout.null_bit(i));
      } else {
        put_value();
      }
    };
    // Each call passes the raw bits in the form the layout reports. The Double and Float go in as
    // bit patterns through bit_cast, Int32 -5 as its two's-complement uint32, Date and Timestamp
    // big-endian, and the Boolean as byte 1.
    put(0, [&] { writer.put_little64(0x0180000000000007); });
    put(1, [&] { writer.put_bytes("abc"); });
    put(2, [&] { writer.put_little32(static_cast<uint32_t>(-5)); });
    put(3, [&] { writer.put_little64(std::bit_cast<uint64_t>(-2.5)); });
    put(4, [&] { writer.put_big64(1709596800); });
    put(5, [&] { writer.put_bytes(text); });
    put(6, [&] { writer.put_byte(1); });
    put(7, [&] { writer.put_byte(0xF9); });
    put(8, [&] { writer.put_little32(std::bit_cast<uint32_t>(-0.0f)); });
    put(9, [&] { writer.put_little64(~uint64_t{0}); });
    put(10, [&] { writer.put_little32(7); });
    put(11, [&] { writer.put_big64(~uint64_t{0}); });
    return writer.finish();
  };
  const auto expect_same = [&](const std::vector<Value>& v) {
    Bytes from_values;
    ASSERT_TRUE(layout.encode_into(from_values, 3, v).ok());
    // The writer's record must equal what encode_into gives for the same values and version.
    EXPECT_EQ(hex(write(v)), hex(from_values));
    // Refilling scratch with 0xFF, including any part that finish grew, makes a byte the next
    // record fails to write show up as FF instead of carrying over from the record before.
    std::fill(scratch.begin(), scratch.end(), 0xFF);
  };
  expect_same(values);

  // Nulls where the map has bits, then the values again.
  std::vector<Value> with_nulls = values;
  for (const size_t i : {2, 3, 5, 9}) with_nulls[i] = Value::None();
  // Nulls, then the full row again: the second run shows that nothing from the null record lingers
  // in scratch.
  expect_same(with_nulls);
  expect_same(values);

  // A refused record, and variable bytes past 32 bits (a view that is never
  // read: finish refuses before copying), give nothing.
  RecordLayout::Writer refused(layout, scratch, strings.data(), 3);
  // Once the record is marked refused, finish gives nothing.
  refused.refuse();
  EXPECT_TRUE(refused.finish().empty());
  RecordLayout::Writer too_long(layout, scratch, strings.data(), 3);
  too_long.put_little64(1);
  // A view of 2^32 bytes is longer than a 32-bit length field can hold. Per the comment above, its
  // bytes are never read because finish refuses first.
  too_long.put_bytes(std::string_view(text.data(), size_t{1} << 32));
  EXPECT_TRUE(too_long.finish().empty());
  // The next record is whole again.
  expect_same(values);

  // A Uuid, or a kind of no known size, keeps a layout from taking a writer.
  EXPECT_FALSE(RecordLayout({K::Int32, K::Uuid}, {}).takes_writer());
  EXPECT_FALSE(RecordLayout({K::Int32, K::Json}, {}).takes_writer());
}

// Strings of every length up to past the widest inline copy, each byte its
// own, before and after a number: the writer's record is the record of the
// Values.
TEST(RecordLayoutTest, WriterCopiesStringsOfEveryLength) {
  using K = Value::Kind;
  // A String and a Text around a fixed Int32, with an empty map, so there is no bitmap.
  const RecordLayout layout({K::String, K::Int32, K::Text}, {});
  // 64 bytes of 0xFF: at n = 40 the record needs 4 + 8 + 4 + 8 + 80 = 104 bytes, so scratch must
  // grow there while shorter records fit.
  Bytes scratch(64, 0xFF);
  std::string_view strings[2];
  for (size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string a;
    std::string b;
    for (size_t i = 0; i < n; ++i) {
      // Lower-case letters stepping by 1 and upper-case letters stepping by 7 modulo 26 make every
      // byte differ from its neighbours, so a copy that shifts or repeats a chunk changes the
      // output.
      a += static_cast<char>('a' + i % 26);
      b += static_cast<char>('A' + (i * 7) % 26);
    }
    // Version 1 and two view slots, one per variable position.
    RecordLayout::Writer writer(layout, scratch, strings, 1);
    writer.put_bytes(a);
    writer.put_little32(7);
    writer.put_bytes(b);
    const std::vector<Value> values = {Value::String(a), Value::Int32(7), Value::Text(b)};
    Bytes from_values;
    ASSERT_TRUE(layout.encode_into(from_values, 1, values).ok());
    EXPECT_EQ(hex(writer.finish()), hex(from_values));
  }
}

// ---------------------------------------------------------------------------
// Index binary and index key

std::string index_data_hex(const std::vector<Value>& values) {
  // Returns only the data part; the length suffix has its own test.
  auto r = encode_index_binary(values);
  if (!r.ok()) return "error: " + r.error().to_string();
  return hex(r->data);
}

TEST(IndexKeyTest, WorkedExample) {
  const std::vector<Value> values = {Value::Int32(-2), Value::String("ab"), Value::Boolean(true)};
  // Header: 7 as four big-endian bytes, then the one-byte arguments 0 and 5, then 3 as two
  // big-endian bytes. The values' data and their length suffix follow.
  auto r = encode_unique_index_scan_prefix(7, 0, 5, 3, values);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 19u);
  // Int32 -2 has its sign bit flipped to 7F FF FF FE, "ab" is raw bytes, true is 01, and the
  // trailing 80 00 00 02 is the string's length 2 with the top bit set: 8 + 4 + 2 + 1 + 4 = 19.
  EXPECT_EQ(hex(*r), "00 00 00 07 00 05 00 03 7F FF FF FE 61 62 01 80 00 00 02");
}

TEST(IndexKeyTest, NormalIndexWorkedExampleAppendsAfterTheKey) {
  // Graph 7, index 4, an Int64 30, then the complemented vid of type 3, oid 42.
  Bytes out;
  // The scan prefix is appended to out, so the caller can append more after it.
  ASSERT_TRUE(encode_unique_index_scan_prefix_into(out, 7, 0, 5, 4, std::vector{Value::Int64(30)}).ok());
  // Complementing reverses unsigned order, so a larger vid gives smaller bytes: 0x01 becomes FE,
  // 0x80 becomes 7F and 0x2A becomes D5.
  put_fixed64_be(out, ~0x018000000000002AULL);
  EXPECT_EQ(hex(out), "00 00 00 07 00 05 00 04 80 00 00 00 00 00 00 1E FE 7F FF FF FF FF FF D5");
}

TEST(IndexKeyTest, EmptyValueListGivesTheLeadingBytesAlone) {
  auto binary = encode_index_binary({});
  ASSERT_TRUE(binary.ok());
  EXPECT_TRUE(binary->data.empty());
  EXPECT_TRUE(binary->suffix.empty());
  // With no values the key is only its 8-byte header, which shows each argument's width: 4, 1, 1
  // and 2 bytes, big-endian.
  auto key = encode_unique_index_scan_prefix(0xA1B2C3D4, 0x11, 7, 0xFFFF, {});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hex(*key), "A1 B2 C3 D4 11 07 FF FF");
}

// Number forms keep byte order equal to numeric order. Signed integers flip the sign bit. A float
// or double with sign 0 gets the sign bit set, and one with sign 1 has every bit inverted, so
// -1.5f (BF C0 00 00) becomes 40 3F FF FF. Unsigned values and Timestamp are plain big-endian,
// strings and compact JSON are raw bytes, and each float array element takes the Float form.
TEST(IndexBinaryTest, Encodings) {
  struct Case {
    Value value;
    std::string data;
  } cases[] = {
      {Value::Int64(-1), "7F FF FF FF FF FF FF FF"},
      {Value::Int64(0), "80 00 00 00 00 00 00 00"},
      {Value::Int64(1), "80 00 00 00 00 00 00 01"},
      {Value::Int32(-1), "7F FF FF FF"},
      {Value::Int32(0), "80 00 00 00"},
      {Value::Float(1.5f), "BF C0 00 00"},
      {Value::Float(-1.5f), "40 3F FF FF"},
      {Value::Float(0.0f), "80 00 00 00"},
      {Value::Float(-0.0f), "7F FF FF FF"},
      {Value::Double(1.5), "BF F8 00 00 00 00 00 00"},
      {Value::Double(-1.5), "40 07 FF FF FF FF FF FF"},
      {Value::Double(std::numeric_limits<double>::infinity()), "FF F0 00 00 00 00 00 00"},
      {Value::Double(-std::numeric_limits<double>::infinity()), "00 0F FF FF FF FF FF FF"},
      {Value::Boolean(true), "01"},
      {Value::Boolean(false), "00"},
      {Value::UInt64(0x0102030405060708ULL), "01 02 03 04 05 06 07 08"},
      {Value::UInt32(0xDEADBEEF), "DE AD BE EF"},
      {Value::Timestamp(1709596800), "00 00 00 00 65 E6 60 80"},
      {Value::String("ab"), "61 62"},
      {Value::Json(json(R"({"a": [true, null]})")), "7B 22 61 22 3A 5B 74 72 75 65 2C 6E 75 6C 6C 5D 7D"},
      {Value::ArrayF32(ArrayValue<float>{{1.5f, -1.5f}}), "BF C0 00 00 40 3F FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug_string());
    EXPECT_EQ(index_data_hex({c.value}), c.data);
  }
}

TEST(IndexBinaryTest, LengthSuffixLastValueFirst) {
  {
    // The bytes of the two strings run together in data with no separator; the suffix holds their
    // lengths.
    auto r = encode_index_binary(std::vector{Value::String("ab"), Value::String("xyz")});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(hex(r->data), "61 62 78 79 7A");
    // Lengths come last value first, "xyz" 3 then "ab" 2, each as four big-endian bytes with the
    // top bit set.
    EXPECT_EQ(hex(r->suffix), "80 00 00 03 80 00 00 02");
  }
  {
    auto r = encode_index_binary(std::vector{Value::String("")});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->data.empty());
    // Even an empty string adds a suffix entry: length 0 with the top bit set.
    EXPECT_EQ(hex(r->suffix), "80 00 00 00");
  }
  {
    // Fixed values between them add nothing to the suffix.
    const std::vector<Value> values = {
        Value::String("a"), Value::Int64(5), Value::Json(json("[1]")),
        Value::ArrayF32(ArrayValue<float>{{1.0f, 2.0f, 3.0f}}), Value::Boolean(false),
        Value::String(std::string(300, 'q')),
    };
    auto r = encode_index_binary(values);
    ASSERT_TRUE(r.ok());
    // The variable values are "a" (1), Json [1] (3), three floats (12 = 0x0C) and 300 q's (0x12C),
    // listed from the last. Int64 and Boolean have fixed widths and take no entry.
    EXPECT_EQ(hex(r->suffix), "80 00 01 2C 80 00 00 0C 80 00 00 03 80 00 00 01");
    auto key = encode_unique_index_scan_prefix(1, 0, 7, 2, values);
    ASSERT_TRUE(key.ok());
    // The key is the header followed by data and then suffix, exactly as encode_index_binary
    // splits them.
    Bytes expected = {0, 0, 0, 1, 0, 7, 0, 2};
    expected.insert(expected.end(), r->data.begin(), r->data.end());
    expected.insert(expected.end(), r->suffix.begin(), r->suffix.end());
    EXPECT_EQ(*key, expected);
  }
  {
    // More variable values than a key usually holds.
    std::vector<Value> many;
    for (int i = 0; i < 20; ++i) many.push_back(Value::String(std::string(i, 'x')));
    auto r = encode_index_binary(many);
    ASSERT_TRUE(r.ok());
    // Twenty strings of lengths 0 to 19, four suffix bytes each.
    ASSERT_EQ(r->suffix.size(), 80u);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      // The length of string i sits at entry 19 - i, because the last string's length comes first.
      const size_t at = 4 * static_cast<size_t>(19 - i);
      EXPECT_EQ(hex(std::span<const uint8_t>(r->suffix).subspan(at, 4)),
                hex(Bytes{0x80, 0x00, 0x00, static_cast<uint8_t>(i)}));
    }
  }
}

TEST(IndexBinaryTest, UnsupportedValuesLeaveNoOutput) {
  auto uuid = UuidValue::parse_str("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(uuid.ok());
  const Value unsupported[] = {
      Value::None(),
      Value::Byte(1),
      Value::Text("a"),
      Value::Uuid(*uuid),
      Value::Blob(BlobValue{InlineBlobValue{{1}}}),
      Value::Date(1),
      Value::Time(1),
      Value::DateTime(1),
      Value::Vector({}),
      Value::VertexKey(VertexKey(1)),
      Value::ArrayInt32(ArrayValue<int32_t>{{1}}),
      Value::ArrayInt64(ArrayValue<int64_t>{{1}}),
      Value::ArrayString(StringArrayValue{{"a"}}),
      Value::BigDecimal(decimal("1.5")),
  };
  for (const Value& bad : unsupported) {
    SCOPED_TRACE(bad.debug_string());
    // Encodable values before the bad one must not leak into the output.
    const std::vector<Value> values = {Value::String("ok"), Value::Int64(1), bad, Value::String("after")};
    // The message embeds the bad value's debug string.
    const std::string expected =
        "UNSUPPORTED_INDEX_VALUE_TYPE: " + bad.debug_string() + " is not supported to be encoded in index.";

    // Each output buffer starts with a byte of its own, so any partial write, even of "ok" and 1
    // before the bad value, would show.
    Bytes data = {0xAA}, suffix = {0xBB};
    Status s = encode_index_binary_into(data, suffix, values);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), expected);
    EXPECT_EQ(hex(data), "AA");
    EXPECT_EQ(hex(suffix), "BB");

    Bytes key = {0xCC};
    s = encode_unique_index_scan_prefix_into(key, 1, 0, 5, 1, values);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), expected);
    EXPECT_EQ(hex(key), "CC");
  }
  // One kind's message spelled out in full: Text's debug string quotes its content.
  auto r = encode_index_binary(std::vector{Value::Text("a")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "UNSUPPORTED_INDEX_VALUE_TYPE: Text(\"a\") is not supported to be encoded in index.");
}

// Sorting by encoded bytes must give numeric order.
template <class T, class Make>
void expect_byte_order_follows(std::vector<T> numbers, Make make) {
  // Encodes each number alone and keeps its data bytes next to it.
  std::vector<std::pair<Bytes, T>> encoded;
  for (T n : numbers) {
    auto r = encode_index_binary(std::vector{make(n)});
    ASSERT_TRUE(r.ok());
    encoded.emplace_back(std::move(r->data), n);
  }
  // Lexicographic comparison of the unsigned data bytes.
  std::sort(encoded.begin(), encoded.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });  // byte-wise
  for (size_t i = 1; i < encoded.size(); ++i) {
    const T a = encoded[i - 1].second, b = encoded[i].second;
    // After sorting, each pair must be numerically non-decreasing. Where two values compare equal,
    // as -0.0 and 0.0 do, the one with the sign bit must come first: signbit 1 >= 0 passes and the
    // reverse fails. Integer duplicates share a sign and pass.
    ASSERT_TRUE(a < b || (a == b && std::signbit(static_cast<double>(a)) >= std::signbit(static_cast<double>(b))))
        << a << " sorts before " << b;
  }
}

TEST(IndexBinaryTest, ByteOrderFollowsNumericOrder) {
  // A fixed seed gives the same random inputs on every run.
  std::mt19937_64 rng(20240305);
  const double inf = std::numeric_limits<double>::infinity();

  std::vector<double> doubles = {-inf, inf, -0.0, 0.0, std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(), 1.0, -1.0};
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  // A value in [-1, 1) scaled by a power of two from -300 to 300 spreads doubles of both signs
  // over about 600 binary orders of magnitude.
  for (int i = 0; i < 2000; ++i) doubles.push_back(std::ldexp(unit(rng), exponent(rng)));
  expect_byte_order_follows(doubles, [](double d) { return Value::Double(d); });

  std::vector<float> floats = {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                               -0.0f, 0.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
  // Dividing the exponent by 8 keeps the scale between 2^-37 and 2^37, well inside what a float
  // holds.
  for (int i = 0; i < 2000; ++i) floats.push_back(static_cast<float>(std::ldexp(unit(rng), exponent(rng) / 8)));
  expect_byte_order_follows(floats, [](float f) { return Value::Float(f); });

  std::vector<int64_t> int64s = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1, 0, 1};
  // An arithmetic right shift by 0 to 63 bits keeps the sign and spreads values over every
  // magnitude, not just near the extremes.
  for (int i = 0; i < 2000; ++i) int64s.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
  expect_byte_order_follows(int64s, [](int64_t v) { return Value::Int64(v); });

  std::vector<int32_t> int32s = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1, 0, 1};
  for (int i = 0; i < 2000; ++i) int32s.push_back(static_cast<int32_t>(rng()) >> (rng() % 32));
  expect_byte_order_follows(int32s, [](int32_t v) { return Value::Int32(v); });
}

TEST(IndexBinaryTest, NegativeZeroSortsJustBelowPositiveZero) {
  auto neg = encode_index_binary(std::vector{Value::Double(-0.0)});
  auto pos = encode_index_binary(std::vector{Value::Double(0.0)});
  auto below = encode_index_binary(std::vector{Value::Double(-std::numeric_limits<double>::denorm_min())});
  ASSERT_TRUE(neg.ok() && pos.ok() && below.ok());
  EXPECT_EQ(hex(neg->data), "7F FF FF FF FF FF FF FF");
  EXPECT_EQ(hex(pos->data), "80 00 00 00 00 00 00 00");
  // -denorm_min has the sign bit and a last bit of 1, so inverting gives 7F FF FF FF FF FF FF FE,
  // one below the encoding of -0.0.
  EXPECT_LT(below->data, neg->data);
  EXPECT_LT(neg->data, pos->data);
}

}  // namespace
}  // namespace velmora::kv
