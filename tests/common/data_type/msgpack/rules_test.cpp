/*
 * Tests the decoding rules built on the reader: scalar reads with their type and range checks,
 * records, enumerations, lists, skipping of unknown values and the depth limit. Records come as an
 * array by position or as a map keyed by name or position. Enumerations come as a bare identifier
 * or a one-entry map. read_pair and read_shape are small hand-written decoders: they pass a
 * callback to read_record and recurse through read_list, and the tests check both their results
 * and the error kind each Reader keeps in last_error_kind. Huge declared lengths and truncated
 * documents show that reading stops at the end of the input.
 */
#include "common/data_type/msgpack/rules.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/data_type/msgpack/doc.h"
#include "common/data_type/msgpack/worker.h"

namespace velmora::msgpack {
namespace {

using testing::Doc;
using testing::hex;

// A record with a required and an optional field, and an enumeration with a
// unit variant, payload variants and a recursive list: enough to drive every
// rule.
struct Pair {
  uint32_t a = 0;
  std::optional<std::string> b;
};

// Names are listed by position, so a is position 0 and b is position 1; a map key may give either
// the name or the position.
constexpr std::string_view kPairKeys[] = {"a", "b"};
// The mask sets bit 1, the position of b. The tests show b may be left out of a map, while a map
// without a fails as a missing field.
const RecordDesc kPair{"struct Pair", kPairKeys, 0b10};

// read_record calls the callback once per field it finds, passing the field's position p, and the
// callback must consume exactly that field's value. out is returned only if every step succeeded.
Result<Pair> read_pair(Reader& r) {
  Pair out;
  VELMORA_RETURN_IF_ERROR(read_record(r, kPair, [&](Reader& r, size_t p) -> Status {
    if (p == 0) {
      VELMORA_ASSIGN_OR_RETURN(out.a, read_u32(r));
      return ok_status();
    }
    // read_nil consumes a nil and returns true; otherwise the value is left for read_text. This
    // way an explicit nil and a missing key both leave b empty.
    VELMORA_ASSIGN_OR_RETURN(const bool absent, read_nil(r));
    if (absent) return ok_status();
    VELMORA_ASSIGN_OR_RETURN(const std::string_view text, read_text(r));
    out.b = std::string(text);
    return ok_status();
  }));
  return out;
}

struct Shape {
  size_t variant = 0;
  int64_t number = 0;
  Pair pair;
  std::vector<Shape> list;
};

constexpr std::string_view kShapeNames[] = {"None", "Int", "Pair", "List"};
// Bit 0 marks None. The tests show it is the only variant accepted as a bare name or index, and
// its map value must be nil; the other variants need a one-entry map.
const EnumDesc kShape{kShapeNames, 0b0001};

Result<Shape> read_shape(Reader& r) {
  Shape out;
  // read_enum_variant consumes the identifier, and for None also its nil, since no case below
  // reads anything for variant 0; for the other variants it leaves the reader on the payload.
  VELMORA_ASSIGN_OR_RETURN(out.variant, read_enum_variant(r, kShape));
  switch (out.variant) {
    case 1: {
      VELMORA_ASSIGN_OR_RETURN(out.number, read_i64(r));
      break;
    }
    case 2: {
      VELMORA_ASSIGN_OR_RETURN(out.pair, read_pair(r));
      break;
    }
    case 3:
      // Recursion goes through read_list, so each nested List spends one level of the reader's
      // depth budget.
      VELMORA_RETURN_IF_ERROR(read_list(r, out.list, read_shape));
      break;
  }
  return out;
}

template <class T>
std::string error_of(const Result<T>& result) {
  // Returns "<ok>" on success, so an unexpected success shows up as a text mismatch instead of
  // calling error() on a good result.
  return result.ok() ? "<ok>" : result.error().message();
}

// Each row reads one document with one scalar reader and compares either the formatted value or
// the error message. The rows sit on range edges, on reads across families that are allowed, and
// on kinds that are refused.
TEST(MsgpackScalarTest, AcceptanceTable) {
  enum Target { kBool, kU8, kU32, kU64, kI32, kI64, kF32, kF64, kText };
  struct Case {
    const char* comment;
    std::string doc;
    Target target;
    // The expected text encodes the rule. The right kind out of range gives invalid value, the
    // wrong kind gives invalid type, and a string that is not UTF-8 reports the offset of its
    // first bad byte.
    std::string want;  // the value's text, or the error text
  } cases[] = {
      {"boolean", hex("c3"), kBool, "true"},
      {"0 and 1 are no booleans", hex("01"), kBool, "invalid type: integer `1`, expected a boolean"},
      {"u8 top", hex("cc ff"), kU8, "255"},
      {"u8 from the signed family", hex("d0 05"), kU8, "5"},
      {"u8 overflow", hex("cd 01 00"), kU8, "invalid value: integer `256`, expected u8"},
      {"u8 negative", hex("ff"), kU8, "invalid value: integer `-1`, expected u8"},
      {"floats are no integers", Doc().f64(1).bytes(), kU8, "invalid type: floating point `1.0`, expected u8"},
      {"u32 top", hex("ce ff ff ff ff"), kU32, "4294967295"},
      {"u32 overflow", hex("cf 00 00 00 01 00 00 00 00"), kU32,
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 from nil", hex("c0"), kU32, "invalid type: unit value, expected u32"},
      {"u64 top", hex("cf ff ff ff ff ff ff ff ff"), kU64, "18446744073709551615"},
      {"u64 from int 64", hex("d3 00 00 00 00 00 00 00 07"), kU64, "7"},
      {"u64 negative", hex("d3 ff ff ff ff ff ff ff ff"), kU64, "invalid value: integer `-1`, expected u64"},
      {"i32 bottom", hex("d2 80 00 00 00"), kI32, "-2147483648"},
      {"i32 overflow", hex("ce 80 00 00 00"), kI32, "invalid value: integer `2147483648`, expected i32"},
      {"i32 from an array", hex("90"), kI32, "invalid type: sequence, expected i32"},
      {"i64 from a large unsigned", hex("cf 80 00 00 00 00 00 00 00"), kI64,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 top as unsigned", hex("cf 7f ff ff ff ff ff ff ff"), kI64, "9223372036854775807"},
      {"f32 from an integer", hex("03"), kF32, "3"},
      {"f32 from a float 64 is rounded", Doc().f64(0.1).bytes(), kF32, "0.1"},
      {"f32 from a huge float 64", Doc().f64(1e300).bytes(), kF32, "inf"},
      {"f32 from a string", Doc().str("1").bytes(), kF32, "invalid type: string \"1\", expected f32"},
      {"f64 from a float 32 is widened", Doc().f32(0.1f).bytes(), kF64, "0.10000000149011612"},
      {"f64 from a negative integer", hex("f9"), kF64, "-7"},
      {"f64 from a boolean", hex("c2"), kF64, "invalid type: boolean `false`, expected f64"},
      {"text", Doc().str("hi").bytes(), kText, "hi"},
      {"text from a UTF-8 binary", hex("c4 02 68 69"), kText, "hi"},
      {"text from a binary that is not UTF-8", hex("c4 01 ff"), kText,
       "invalid value: byte array, expected a string"},
      {"text from a string that is not UTF-8", hex("a2 61 ff"), kText, "invalid UTF-8 in string from byte 1"},
      {"text from a map", hex("80"), kText, "invalid type: map, expected a string"},
      {"text from an extension", hex("d4 01 00"), kText, "invalid type: newtype struct, expected a string"},
      {"reserved marker", hex("c1"), kText, "unexpected marker 0xc1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Reader r(c.doc);
    std::string got;
    // fmt prints floats in their shortest round-trip form, which is why f32 0.1 prints as 0.1
    // while the widened f64 prints as 0.10000000149011612.
    auto text = [&](const auto& result) {
      if (!result.ok()) return result.error().message();
      return fmt::format("{}", *result);
    };
    switch (c.target) {
      case kBool: got = text(read_bool(r)); break;
      case kU8: got = text(read_u8(r)); break;
      case kU32: got = text(read_u32(r)); break;
      case kU64: got = text(read_u64(r)); break;
      case kI32: got = text(read_i32(r)); break;
      case kI64: got = text(read_i64(r)); break;
      case kF32: got = text(read_f32(r)); break;
      case kF64: got = text(read_f64(r)); break;
      case kText: got = text(read_text(r)); break;
    }
    EXPECT_EQ(got, c.want);
  }
}

// These are five encodings of the same Pair with a 5 and b "x": a positional array, names in
// reverse order, integer positions, a binary name mixed with a position, and a map padded with
// keys that name no field.
TEST(MsgpackRecordTest, ArrayAndMapFormsReadAlike) {
  const std::string forms[] = {
      Doc().array(2).uint(5).str("x").bytes(),
      Doc().map(2).str("b").str("x").str("a").uint(5).bytes(),
      Doc().map(2).uint(1).str("x").uint(0).uint(5).bytes(),
      Doc().map(2).bin("a").uint(5).uint(1).str("x").bytes(),  // binary name, mixed with a position
      // Keys naming no field are skipped whatever they hold.
      Doc().map(4).uint(7).array(1).array(1).map(1).nil().array(0)
          .str("a").uint(5).str("B").ext(3, "zz").str("b").str("x").bytes(),
  };
  // In the last form, key 7 holds nested containers and "B" holds an extension; it misses b only
  // by case. Both are skipped whole, and the four entries still yield a and b.
  for (const std::string& doc : forms) {
    Reader r(doc);
    auto pair = read_pair(r);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_EQ(pair->a, 5u);
    EXPECT_EQ(pair->b, "x");
    // A remaining() of 0 shows skipped values were consumed in full, not just their headers.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// The array form needs both slots, so there absence is an explicit nil; the map form can simply
// leave out the key b.
TEST(MsgpackRecordTest, OptionalFieldAbsentAsNilOrMissingKey) {
  for (const std::string& doc : {Doc().array(2).uint(5).nil().bytes(), Doc().map(1).str("a").uint(5).bytes()}) {
    Reader r(doc);
    auto pair = read_pair(r);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_FALSE(pair->b.has_value());
  }
}

// Container shape errors have their own kinds: too few array elements is kInvalidLength, too many
// is kLengthMismatch, and a map that never supplies a is kMissingField. Integer keys must be in
// the unsigned family and match exactly, so 256 is not cut down to 0 and an int 8 zero is refused.
// A string key that is not UTF-8 names no field, whereas a top-level string that is not UTF-8
// fails as kUtf8.
TEST(MsgpackRecordTest, BadForms) {
  struct Case {
    const char* comment;
    std::string doc;
    DecodeErrorKind kind;
    const char* text;
  } cases[] = {
      {"array too short", Doc().array(1).uint(5).bytes(), DecodeErrorKind::kInvalidLength,
       "invalid length 1, expected struct Pair with 2 elements"},
      {"empty array", Doc().array(0).bytes(), DecodeErrorKind::kInvalidLength,
       "invalid length 0, expected struct Pair with 2 elements"},
      // The surplus element is never read, so its reserved marker goes unseen.
      {"array too long", Doc().array(3).uint(5).nil().hex("c1").bytes(), DecodeErrorKind::kLengthMismatch,
       "length mismatch: 2"},
      {"key differing in case only", Doc().map(1).str("A").uint(5).bytes(), DecodeErrorKind::kMissingField,
       "missing field `a`"},
      {"int 8 key", Doc().map(1).int8(0).uint(5).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: integer `0`, expected field identifier"},
      {"uint 16 key 256 is no field 0", Doc().map(1).hex("cd 01 00").uint(5).bytes(), DecodeErrorKind::kMissingField,
       "missing field `a`"},
      {"uint 64 key names no field", Doc().map(1).hex("cf ff ff ff ff ff ff ff ff").uint(5).bytes(),
       DecodeErrorKind::kMissingField, "missing field `a`"},
      {"string key not UTF-8 names no field", Doc().map(1).hex("a1 ff").uint(5).bytes(),
       DecodeErrorKind::kMissingField, "missing field `a`"},
      {"negative key", Doc().map(1).sint(-1).uint(5).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: integer `-1`, expected field identifier"},
      {"nil key", Doc().map(1).nil().uint(5).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit value, expected field identifier"},
      {"array key", Doc().map(1).array(0).uint(5).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: sequence, expected field identifier"},
      // The repeated key is reported before its value, which here is cut off.
      {"duplicate key, truncated value", Doc().map(2).str("a").uint(1).str("a").hex("db 00 00 01 00").bytes(),
       DecodeErrorKind::kDuplicateField, "duplicate field `a`"},
      {"duplicate by name and position", Doc().map(2).str("a").uint(1).uint(0).uint(2).bytes(),
       DecodeErrorKind::kDuplicateField, "duplicate field `a`"},
      {"optional given nil counts as seen", Doc().map(3).str("a").uint(1).str("b").nil().str("b").str("x").bytes(),
       DecodeErrorKind::kDuplicateField, "duplicate field `b`"},
      {"empty map", Doc().map(0).bytes(), DecodeErrorKind::kMissingField, "missing field `a`"},
      {"nil", hex("c0"), DecodeErrorKind::kInvalidType, "invalid type: unit value, expected struct Pair"},
      {"string", Doc().str("x").bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: string \"x\", expected struct Pair"},
      {"string not UTF-8", hex("a1 ff"), DecodeErrorKind::kUtf8, "invalid UTF-8 in string from byte 0"},
      {"binary", hex("c4 00"), DecodeErrorKind::kInvalidType, "invalid type: byte array, expected struct Pair"},
      {"extension", hex("d5 01 00 00"), DecodeErrorKind::kInvalidType,
       "invalid type: newtype struct, expected struct Pair"},
      {"field of the wrong kind", Doc().array(2).str("5").nil().bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: string \"5\", expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Reader r(c.doc);
    auto pair = read_pair(r);
    EXPECT_EQ(error_of(pair), c.text);
    // The kind is checked on the reader itself, after the error has passed back up through the
    // callback, read_record and read_pair.
    EXPECT_EQ(r.last_error_kind(), c.kind);
  }
}

// None may appear as a bare name or index, or as a one-entry map to nil. Payload variants appear
// only as a one-entry map, keyed by a string, a binary or an unsigned integer of any width.
TEST(MsgpackEnumTest, GoodForms) {
  struct Case {
    const char* comment;
    std::string doc;
    size_t variant;
  } cases[] = {
      {"bare unit name", Doc().str("None").bytes(), 0},
      {"bare unit index", Doc().uint(0).bytes(), 0},
      {"unit name to nil", Doc().map(1).str("None").nil().bytes(), 0},
      {"unit index to nil", Doc().map(1).uint(0).nil().bytes(), 0},
      {"payload by name", Doc().map(1).str("Int").sint(-7).bytes(), 1},
      {"payload by uint 8 index", Doc().map(1).hex("cc 01").sint(-7).bytes(), 1},
      {"payload by binary name", Doc().map(1).bin("Int").sint(-7).bytes(), 1},
      {"record payload", Doc().map(1).str("Pair").array(2).uint(3).nil().bytes(), 2},
      {"list payload", Doc().map(1).uint(3).array(2).str("None").map(1).str("Int").uint(1).bytes(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Reader r(c.doc);
    auto shape = read_shape(r);
    ASSERT_TRUE(shape.ok()) << shape.error().message();
    EXPECT_EQ(shape->variant, c.variant);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// The identifier is checked before any payload is read, so an unknown name is reported even when
// its payload is truncated. A binary name that is not UTF-8 appears lossily in the unknown-variant
// text, whereas a string name fails as kUtf8. None given a value other than nil fails on that
// value's marker, 0x05 for the fixint 5.
TEST(MsgpackEnumTest, BadForms) {
  struct Case {
    const char* comment;
    std::string doc;
    DecodeErrorKind kind;
    const char* text;
  } cases[] = {
      {"bare name of a payload variant", Doc().str("Int").bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit variant, expected newtype variant"},
      {"bare index of a payload variant", Doc().uint(1).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit variant, expected newtype variant"},
      {"unit variant to a value", Doc().map(1).str("None").uint(5).bytes(), DecodeErrorKind::kUnexpectedMarker,
       "unexpected marker 0x05"},
      {"empty map", Doc().map(0).bytes(), DecodeErrorKind::kLengthMismatch, "length mismatch: 0"},
      {"two entries", Doc().map(2).str("None").nil().str("None").nil().bytes(), DecodeErrorKind::kLengthMismatch,
       "length mismatch: 2"},
      {"nil", hex("c0"), DecodeErrorKind::kInvalidType, "invalid type: unit value, expected variant identifier"},
      {"index out of range", Doc().map(1).uint(4).nil().bytes(), DecodeErrorKind::kInvalidValue,
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"int 8 index", Doc().map(1).int8(1).uint(7).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: integer `1`, expected variant identifier"},
      {"name in the wrong case", Doc().map(1).str("int").uint(7).bytes(), DecodeErrorKind::kUnknownVariant,
       "unknown variant `int`, expected one of `None`, `Int`, `Pair`, `List`"},
      // Identification comes first: the cut payload is never reached.
      {"unknown name, truncated payload", Doc().map(1).str("Nope").hex("db 00 00 10 00 61").bytes(),
       DecodeErrorKind::kUnknownVariant, "unknown variant `Nope`, expected one of `None`, `Int`, `Pair`, `List`"},
      {"binary name not UTF-8", Doc().map(1).hex("c4 02 ff 78").nil().bytes(), DecodeErrorKind::kUnknownVariant,
       "unknown variant `\xEF\xBF\xBDx`, expected one of `None`, `Int`, `Pair`, `List`"},
      {"string name not UTF-8", Doc().map(1).hex("a2 ff 78").nil().bytes(), DecodeErrorKind::kUtf8,
       "invalid UTF-8 in string from byte 0"},
      {"float identifier", Doc().f64(0).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: floating point `0.0`, expected variant identifier"},
      {"array identifier", Doc().array(0).bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: sequence, expected variant identifier"},
      {"payload of the wrong kind", Doc().map(1).str("Int").str("7").bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: string \"7\", expected i64"},
      {"list payload given a binary", Doc().map(1).str("List").bin("ab").bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: byte array, expected a sequence"},
      {"list payload given nil", Doc().map(1).str("List").nil().bytes(), DecodeErrorKind::kInvalidType,
       "invalid type: unit value, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Reader r(c.doc);
    auto shape = read_shape(r);
    EXPECT_EQ(error_of(shape), c.text);
    EXPECT_EQ(r.last_error_kind(), c.kind);
  }
}

// With exactly two names, the message joins them with "or" instead of "one of" and a comma list.
TEST(MsgpackEnumTest, TwoVariantsAreListedWithOr) {
  constexpr std::string_view kNames[] = {"Inline", "Locator"};
  const EnumDesc desc{kNames, 0};
  const std::string doc = Doc().map(1).str("Blob").nil().bytes();
  Reader r(doc);
  EXPECT_EQ(error_of(read_enum_variant(r, desc)), "unknown variant `Blob`, expected `Inline` or `Locator`");
}

TEST(MsgpackEnumTest, AnIndexOfNamesFindsWhatComparingEveryNameFinds) {
  // "aa", "fX" and "kO" share a slot of the index; "" is never in it.
  constexpr std::string_view kNames[] = {"aa", "Int", "fX", "", "kO", "List"};
  // indexed differs from plain only in carrying the index, so result, error text and bytes
  // consumed must all match the search over every name.
  static constexpr NameIndex kIndex{kNames};
  const EnumDesc plain{kNames, 0};
  const EnumDesc indexed{kNames, 0, &kIndex};
  std::vector<std::string> docs;
  // Each name is encoded three ways, as fixstr, str 8 and binary, so docs gets three entries per
  // name in the order of kNames.
  for (std::string_view name : kNames) {
    docs.push_back(Doc().map(1).str(name).nil().bytes());                         // the short form
    // The str 8 header is built by hand from d9 and the name's length, so the same text arrives
    // through a different marker.
    docs.push_back(Doc().map(1).hex(fmt::format("d9 {:02x}", name.size())).raw(name).nil().bytes());  // str 8
    docs.push_back(Doc().map(1).bin(name).nil().bytes());
  }
  // These are near misses of the names: another case, one byte short or long, a changed last byte,
  // and a lone 0xff. Each must give the same outcome with and without the index.
  for (const char* other : {"AA", "a", "aaa", "kP", "Lis", "Lists", "\xff"}) {
    docs.push_back(Doc().map(1).str(other).nil().bytes());
  }
  // Index 4 selects kO by position, so no name lookup takes place.
  docs.push_back(Doc().map(1).uint(4).nil().bytes());
  for (const std::string& doc : docs) {
    SCOPED_TRACE(::testing::PrintToString(doc));
    Reader a(doc);
    Reader b(doc);
    const Result<size_t> want = read_enum_variant(a, plain);
    const Result<size_t> got = read_enum_variant(b, indexed);
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
      // Equal offsets show both readers consumed the same identifier and nil.
      EXPECT_EQ(b.offset(), a.offset());
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
  // docs[6] is name 2's first form, 2 * 3 + 0, because each name adds three documents.
  Reader r(docs[6]);
  EXPECT_EQ(read_enum_variant(r, indexed).value(), 2u);  // "fX" by its short form
}

// Each of the six trailing bytes decodes as a positive fixint before the next marker read runs
// out, so six elements reach out. The capacity bound shows the reserve followed the bytes left,
// not the declared count.
TEST(MsgpackListTest, HugeDeclaredCountReservesOnlyWhatTheInputCanHold) {
  // Array 32 declaring 2^32-1 elements, followed by six bytes.
  const std::string doc = hex("dd ff ff ff ff 01 02 03 04 05 06");
  Reader r(doc);
  std::vector<uint64_t> out;
  Status st = read_list(r, out, read_u64);
  EXPECT_EQ(error_of(st), "I/O error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(out.size(), 6u);
  EXPECT_LE(out.capacity(), 64u);
}

// The header is consumed first, so remaining() counts only the 4 MiB of zeros. A request for
// 2^32-1 elements of 8 bytes gets 2^17, since 2^17 * 8 is exactly 1 MiB, even though the input
// could hold more. A count of 3 is returned unchanged.
TEST(MsgpackListTest, ReserveIsCappedAtOneMebibyteOfElements) {
  const std::string doc = std::string(hex("dd ff ff ff ff")) + std::string(size_t{4} << 20, '\0');
  Reader r(doc);
  r.read_item().value();
  EXPECT_EQ(list_reserve(r, 0xffffffff, 8), size_t{1} << 17);
  EXPECT_EQ(list_reserve(r, 3, 8), 3u);
}

TEST(MsgpackRecordTest, HugeDeclaredMapEndsAtTheInput) {
  // This is a map 32 declaring 2^32-1 entries, followed by one entry, 7 to nil, that is skipped
  // because 7 names no field; the next key read finds no marker.
  const std::string doc = hex("df ff ff ff ff 07 c0");
  Reader r(doc);
  EXPECT_EQ(error_of(read_pair(r)), "I/O error while reading marker: failed to fill whole buffer");
}

TEST(MsgpackReaderTest, BytesAfterTheValueAreNotLookedAt) {
  // After the two-element array, c1 dd ff is left. read_pair does not look past its value, so even
  // a reserved marker there causes no error.
  const std::string doc = Doc().array(2).uint(5).nil().hex("c1 dd ff").bytes();
  Reader r(doc);
  ASSERT_TRUE(read_pair(r).ok());
  EXPECT_EQ(r.remaining(), 3u);
}

// Each level is a one-entry map from List to an array of one element holding the next level; the
// innermost value is None.
std::string nested_lists(size_t depth) {
  Doc doc;
  for (size_t i = 0; i < depth; ++i) doc.map(1).str("List").array(1);
  doc.str("None");
  return doc.bytes();
}

// Builds depth one-element arrays, with nil innermost.
std::string nested_arrays(size_t depth) {
  Doc doc;
  for (size_t i = 0; i < depth; ++i) doc.array(1);
  doc.nil();
  return doc.bytes();
}

// With the default budget, 1023 levels succeed and 1024 fail on each path that counts nesting:
// enum lists, skip_value, and skipping under a record key that names no field.
TEST(MsgpackNestingTest, LimitHoldsThroughRecursionAndSkippedValues) {
  testing::run_on_worker([] {
    {
      // The enumeration's one-entry map takes no level; each list takes one.
      const std::string ok = nested_lists(1023);
      Reader r(ok);
      EXPECT_TRUE(read_shape(r).ok());
      const std::string deep = nested_lists(1024);
      Reader r2(deep);
      EXPECT_EQ(error_of(read_shape(r2)), "depth limit exceeded");
      EXPECT_EQ(r2.last_error_kind(), DecodeErrorKind::kNestingLimit);
    }
    {
      const std::string ok = nested_arrays(1023);
      Reader r(ok);
      EXPECT_TRUE(skip_value(r).ok());
      const std::string deep = nested_arrays(1024);
      Reader r2(deep);
      EXPECT_EQ(error_of(skip_value(r2)), "depth limit exceeded");
    }
    {
      // Under a key that names no field: the record's map is one level.
      const std::string ok = Doc().map(2).uint(7).raw(nested_arrays(1022)).str("a").uint(1).bytes();
      Reader r(ok);
      EXPECT_TRUE(read_pair(r).ok());
      // One more array makes 1024 levels counting the map, one past what is allowed.
      const std::string deep = Doc().map(2).uint(7).raw(nested_arrays(1023)).str("a").uint(1).bytes();
      Reader r2(deep);
      EXPECT_EQ(error_of(read_pair(r2)), "depth limit exceeded");
    }
    {
      // A hostile document far deeper than the limit stops at the limit.
      const std::string hostile = nested_arrays(1'000'000);
      Reader r(hostile);
      EXPECT_EQ(error_of(skip_value(r)), "depth limit exceeded");
    }
  });
}

TEST(MsgpackReaderTest, EveryPrefixOfAValidDocumentFailsCleanly) {
  // The five list items are None; Int by index 1 holding the int64 minimum; Pair as a map whose b
  // is str 16 "abc", with key 9 holding an extension before a as uint 16 256; Pair by index 2 as
  // an array of the u32 maximum and binary "xyz"; and an empty List.
  const std::string doc = Doc()
                              .map(1).str("List").array(5)
                              .str("None")
                              .map(1).uint(1).hex("d3 80 00 00 00 00 00 00 00")
                              .map(1).str("Pair").map(3).str("b").hex("da 00 03 61 62 63").uint(9).ext(1, "q")
                              .str("a").hex("cd 01 00")
                              .map(1).uint(2).array(2).hex("ce ff ff ff ff").bin("xyz")
                              .map(1).str("List").array(0)
                              .bytes();
  {
    Reader r(doc);
    auto shape = read_shape(r);
    ASSERT_TRUE(shape.ok()) << shape.error().message();
    ASSERT_EQ(shape->list.size(), 5u);
    EXPECT_EQ(shape->list[1].number, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(shape->list[2].pair.a, 256u);
    EXPECT_EQ(shape->list[2].pair.b, "abc");
    EXPECT_EQ(shape->list[3].pair.b, "xyz");
  }
  // Every strict prefix, from empty to one byte short, must fail as end of input. The cut points
  // fall inside markers, lengths, payloads, skipped values and between siblings.
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    Reader r(std::string_view(doc).substr(0, n));
    auto shape = read_shape(r);
    ASSERT_FALSE(shape.ok());
    EXPECT_EQ(r.last_error_kind(), DecodeErrorKind::kEndOfInput);
  }
}

}  // namespace
}  // namespace velmora::msgpack
