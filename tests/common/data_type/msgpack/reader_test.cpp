/*
 * Exercises the low-level MessagePack reader. It checks how a marker byte maps to a family, and
 * how read_item decodes one item's header and payload without copying strings and binaries. It
 * also checks which error kind and message the reader keeps when input ends early or a marker is
 * reserved. Other cases cover the free helpers the decoding rules use: describe for error texts,
 * the nesting counter, narrowing doubles to float, and the UTF-8 prefix check and lossy
 * conversion. Each case builds its input with hex and reads it with a fresh Reader, so no state
 * carries over between cases.
 */
#include "common/data_type/msgpack/reader.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/data_type/msgpack/doc.h"

namespace velmora::msgpack {
namespace {

using testing::hex;

// Each pair sits on the first or last marker of a range, so a boundary off by one in family_of
// shows up here; 0xc1 is the only marker expected to give kReserved.
TEST(MsgpackReaderTest, FamilyAtTheEdgesOfEveryMarkerRange) {
  struct Case {
    uint8_t marker;
    Family family;
  } cases[] = {
      {0x00, Family::kUnsigned}, {0x7f, Family::kUnsigned}, {0x80, Family::kMap},      {0x8f, Family::kMap},
      {0x90, Family::kArray},    {0x9f, Family::kArray},    {0xa0, Family::kString},   {0xbf, Family::kString},
      {0xc0, Family::kNil},      {0xc1, Family::kReserved}, {0xc2, Family::kBoolean},  {0xc3, Family::kBoolean},
      {0xc4, Family::kBinary},   {0xc6, Family::kBinary},   {0xc7, Family::kExtension}, {0xc9, Family::kExtension},
      {0xca, Family::kFloat},    {0xcb, Family::kFloat},    {0xcc, Family::kUnsigned}, {0xcf, Family::kUnsigned},
      {0xd0, Family::kSigned},   {0xd3, Family::kSigned},   {0xd4, Family::kExtension}, {0xd8, Family::kExtension},
      {0xd9, Family::kString},   {0xdb, Family::kString},   {0xdc, Family::kArray},    {0xdd, Family::kArray},
      {0xde, Family::kMap},      {0xdf, Family::kMap},      {0xe0, Family::kSigned},   {0xff, Family::kSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    EXPECT_EQ(family_of(c.marker), c.family);
  }
}

// A fixint has width 0; otherwise width is the number of bytes after the marker. bits holds the
// value sign-extended to 64 bits, so d1 ff 7f, which is -129, is stored as its two's complement.
TEST(MsgpackReaderTest, IntegersKeepTheirFamilyAndWidth) {
  struct Case {
    const char* bytes;
    bool is_signed;
    uint8_t width;
    uint64_t bits;
  } cases[] = {
      {"05", false, 0, 5},
      {"cc 05", false, 1, 5},
      {"d0 05", true, 1, 5},  // signed family although not negative
      {"d0 00", true, 1, 0},
      {"cc 00", false, 1, 0},
      {"e0", true, 0, static_cast<uint64_t>(-32)},
      {"ff", true, 0, static_cast<uint64_t>(-1)},
      {"d1 ff 7f", true, 2, static_cast<uint64_t>(-129)},
      {"d2 80 00 00 00", true, 4, static_cast<uint64_t>(int64_t{-2147483648})},
      {"d3 80 00 00 00 00 00 00 00", true, 8, uint64_t{1} << 63},
      {"cd 01 00", false, 2, 256},
      {"ce ff ff ff ff", false, 4, 4294967295u},
      {"cf ff ff ff ff ff ff ff ff", false, 8, std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string doc = hex(c.bytes);
    Reader r(doc);
    auto item = r.read_item();
    ASSERT_TRUE(item.ok()) << item.error().message();
    EXPECT_EQ(item->integer.is_signed, c.is_signed);
    EXPECT_EQ(item->integer.width, c.width);
    EXPECT_EQ(item->integer.bits, c.bits);
    // A remaining() of 0 shows read_item consumed exactly the marker plus width bytes.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(MsgpackReaderTest, StringsAndBinariesAreViewsIntoTheInput) {
  // Three items sit back to back: fixstr a2 with two bytes, then bin 8 c4 with one byte, then str
  // 8 d9 declaring length zero.
  const std::string doc = hex("a2 68 69 c4 01 ff d9 00");
  Reader r(doc);
  auto s = r.read_item();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->text(), "hi");
  // This compares pointers, not contents: the text must start at offset 1 of doc, right after the
  // marker, which proves the item is a view rather than a copy.
  EXPECT_EQ(reinterpret_cast<const char*>(s->bytes.data()), doc.data() + 1);
  auto b = r.read_item();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->family, Family::kBinary);
  EXPECT_EQ(b->length, 1u);
  auto empty = r.read_item();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->family, Family::kString);
  // A zero length still yields a string item, with an empty span and no error.
  EXPECT_TRUE(empty->bytes.empty());
}

TEST(MsgpackReaderTest, DeclaredLengthBeyondTheInputIsEndOfInput) {
  // Each declares 2^32-1 bytes and is followed by six: nothing is taken.
  const char* cases[] = {
      "db ff ff ff ff 61 62 63 64 65 66",     // str 32
      "c6 ff ff ff ff 61 62 63 64 65 66",     // bin 32
      "c9 ff ff ff ff 01 61 62 63 64 65 66",  // ext 32
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const std::string doc = hex(c);
    Reader r(doc);
    // A declared length larger than the input is reported like a short read, with the end-of-input
    // kind and the data wording, not as an invalid length.
    auto item = r.read_item();
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(r.last_error_kind(), DecodeErrorKind::kEndOfInput);
    EXPECT_EQ(item.error().message(), "I/O error while reading data: failed to fill whole buffer");
  }
}

// in_marker is true only when not even a marker byte is left. Every other cut reports the data
// wording, whether it falls in a number, a length, string contents or an extension's data.
TEST(MsgpackReaderTest, EndOfInputSaysWhetherTheMarkerOrTheDataWasCut) {
  struct Case {
    const char* bytes;
    bool in_marker;
  } cases[] = {
      {"", true},               // empty input fails on the first marker
      {"cd 01", false},         // inside a number
      {"da 00", false},         // inside a length
      {"a3 61 62", false},      // inside a string's contents
      {"cb 00 00 00", false},   // inside a float
      {"d4 01", false},         // fixext without its data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string doc = hex(c.bytes);
    Reader r(doc);
    auto item = r.read_item();
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(r.last_error_kind(), DecodeErrorKind::kEndOfInput);
    EXPECT_EQ(item.error().message(), c.in_marker ? "I/O error while reading marker: failed to fill whole buffer"
                                                  : "I/O error while reading data: failed to fill whole buffer");
  }
}

// The reserved marker fails at the marker itself; to_string adds the DECODE_FAIL prefix and a
// closing full stop around the same text that message() gives.
TEST(MsgpackReaderTest, ReservedMarkerFails) {
  const std::string doc = hex("c1");
  Reader r(doc);
  auto item = r.read_item();
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(r.last_error_kind(), DecodeErrorKind::kUnexpectedMarker);
  EXPECT_EQ(item.error().to_string(), "DECODE_FAIL: unexpected marker 0xc1.");
}

// describe names a value for type errors. Integers print in full in either family, and floats keep
// a fractional part, so 3 prints as 3.0. Strings are quoted with inner quotes escaped. Nil,
// binaries, containers and extensions give only a fixed phrase.
TEST(MsgpackReaderTest, DescriptionsOfTheValueFound) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {hex("d0 fb"), "integer `-5`"},
      {hex("cf ff ff ff ff ff ff ff ff"), "integer `18446744073709551615`"},
      {testing::Doc().f64(1.5).bytes(), "floating point `1.5`"},
      {testing::Doc().f64(3).bytes(), "floating point `3.0`"},
      {testing::Doc().f32(-0.5f).bytes(), "floating point `-0.5`"},
      {hex("c0"), "unit value"},
      {hex("c3"), "boolean `true`"},
      {hex("c2"), "boolean `false`"},
      {testing::Doc().str("a\"b").bytes(), "string \"a\\\"b\""},
      {hex("c4 00"), "byte array"},
      {hex("90"), "sequence"},
      {hex("80"), "map"},
      {hex("d4 01 00"), "newtype struct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.bytes);
    auto item = r.read_item();
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(describe(*item), c.text);
  }
}

// The second constructor argument is a starting budget. Each enter_level spends one, and the call
// that would reach zero fails, so a start of 4 admits three levels.
TEST(MsgpackReaderTest, NestingCounterAllowsOneLessThanItsStart) {
  Reader r(std::string_view(), 4);
  EXPECT_TRUE(r.enter_level().ok());
  EXPECT_TRUE(r.enter_level().ok());
  EXPECT_TRUE(r.enter_level().ok());
  EXPECT_FALSE(r.enter_level().ok());
  EXPECT_EQ(r.last_error_kind(), DecodeErrorKind::kNestingLimit);
}

// The largest float is 0x1.fffffep127, and the tie between it and 2^128 is 0x1.ffffffp127.
// Anything below the tie rounds down to the maximum. The tie itself rounds to the even neighbour
// 2^128, which overflows to infinity.
TEST(MsgpackReaderTest, NarrowingToFloatRoundsLikeTheHardware) {
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_to_float(0.1), 0.1f);
  EXPECT_EQ(narrow_to_float(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(0x1.fffffefp127), kMax);  // just below halfway to 2^128
  EXPECT_EQ(narrow_to_float(0x1.ffffffp127), std::numeric_limits<float>::infinity());  // the halfway point
  EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
}

// The cases use lengths below, at and above eight bytes, and put the bad byte at the start, in the
// overlapping last word and at the very end. This checks that a check done a word at a time misses
// no position.
TEST(MsgpackReaderTest, ValidUtf8PrefixFindsTheFirstBadByteAnywhere) {
  struct Case {
    std::string_view text;
    size_t prefix;
  } cases[] = {
      {"", 0},
      {"abcdefg", 7},                  // shorter than a word
      {"abcdefgh", 8},                 // one word
      {"abcdefghijk", 11},             // the last word overlaps the first
      {"abc\xff", 3},
      {"abcdefgh\xff", 8},             // only in the overlapping last word
      {"abcdefghi\xffkl", 9},
      {"\xff" "bcdefghijklmnop", 0},
      {"abcdefghijklmno\xff", 15},
      {"abcdefghij\xC3\xA9klmnop", 18},  // valid, not ASCII
      {"abcdefghijklmnopq\xC3", 17},     // a sequence cut at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(utf8_valid_prefix(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.text.data()),
                                                         c.text.size())),
              c.prefix);
  }
}

// U+FFFD is EF BF BD in UTF-8; each case counts how many of them the lossy conversion emits for
// one stretch of bad input.
TEST(MsgpackReaderTest, LossyTextReplacesEachInvalidSequenceOnce) {
  auto lossy = [](std::string_view s) {
    return utf8_lossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");  // a cut three-byte sequence is one fault
  // A four-byte sequence missing its last byte is likewise a single replacement.
  EXPECT_EQ(lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three faults
  // Valid input, including multi-byte sequences, comes back unchanged.
  EXPECT_EQ(lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace velmora::msgpack
