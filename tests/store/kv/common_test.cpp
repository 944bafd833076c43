/*
 * Tests the key-value store's shared helpers by pinning exact outputs, so any change to an
 * encoding's bytes fails here. The order-preserving cases check that unsigned comparison of
 * encoded values follows numeric order, including signed extremes, signed zeros, denormals and
 * infinities. The NullIndexMap cases fix how the entry count sets the bitmap size and how
 * replacing entries changes the largest bit.
 */
#include "store/kv/utils/common.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/kv/utils/coding.h"
#include "store/kv/utils/null_index_map.h"

namespace velmora::kv {
namespace {

// Cases cover empty input, a single byte with no separator, and leading zeros kept as two digits.
TEST(HexFormatTest, UpperCaseDigitsSeparatedByBlanks) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x0A}, "0A"},
      {{0x00, 0x0F, 0xAB}, "00 0F AB"},
      {{0xFF, 0x10}, "FF 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_format(c.bytes), c.text);
  }
}

TEST(HexFormatTest, AppendsAfterExistingText) {
  std::string out = "Encoded properties: ";
  append_hex_format(out, std::vector<uint8_t>{0x01, 0x02});
  EXPECT_EQ(out, "Encoded properties: 01 02");
}

TEST(OrderPreservingTest, GoldenBits) {
  // Min maps to zero, max to all ones, and -1 sits directly below 0's value, so unsigned
  // comparison of encodings matches signed order.
  EXPECT_EQ(order_preserving_i64(-1), 0x7FFFFFFFFFFFFFFFULL);
  EXPECT_EQ(order_preserving_i64(0), 0x8000000000000000ULL);
  EXPECT_EQ(order_preserving_i64(std::numeric_limits<int64_t>::min()), 0ULL);
  EXPECT_EQ(order_preserving_i64(std::numeric_limits<int64_t>::max()), ~0ULL);
  EXPECT_EQ(order_preserving_i32(-2), 0x7FFFFFFEU);
  EXPECT_EQ(order_preserving_f32(1.5f), 0xBFC00000U);
  EXPECT_EQ(order_preserving_f32(-1.5f), 0x403FFFFFU);
  // -0.0f encodes one below 0.0f, so the two zeros stay distinct and ordered.
  EXPECT_EQ(order_preserving_f32(0.0f), 0x80000000U);
  EXPECT_EQ(order_preserving_f32(-0.0f), 0x7FFFFFFFU);
  EXPECT_EQ(order_preserving_f64(1.5), 0xBFF8000000000000ULL);
  EXPECT_EQ(order_preserving_f64(-1.5), 0x4007FFFFFFFFFFFFULL);
}

TEST(OrderPreservingTest, InfinitiesBoundTheFiniteRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double ordered[] = {-inf, -max, -1.0, -tiny, -0.0, 0.0, tiny, 1.0, max, inf};
  // Starting at 1 compares each adjacent pair; strict less-than demands distinct encodings even
  // for -0.0 and 0.0.
  for (size_t i = 1; i < std::size(ordered); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(order_preserving_f64(ordered[i - 1]), order_preserving_f64(ordered[i]));
  }
}

TEST(FixedWidthTest, ByteOrders) {
  Bytes out;
  put_fixed16_be(out, 0x0102);
  put_fixed32_be(out, 0x03040506);
  put_fixed64_be(out, 0x0708090A0B0C0D0EULL);
  put_fixed32_le(out, 0x03040506);
  put_fixed64_le(out, 0x0708090A0B0C0D0EULL);
  // Big-endian writes put the most significant byte first and little-endian writes the reverse;
  // every write appends to the same buffer in call order.
  EXPECT_EQ(hex_format(out),
            "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 06 05 04 03 0E 0D 0C 0B 0A 09 08 07");
}

TEST(NullIndexMapTest, CountsEntriesAndSizesTheBitmap) {
  NullIndexMap empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.bitmap_bytes(), 0u);
  EXPECT_EQ(empty.bit_of(0), NullIndexMap::kNoSlot);

  NullIndexMap m{{0, 0}, {2, 1}};
  EXPECT_EQ(m.entry_count(), 2u);
  EXPECT_EQ(m.bitmap_bytes(), 1u);
  EXPECT_EQ(m.bit_of(0), 0u);
  EXPECT_FALSE(m.has_slot(1));
  EXPECT_EQ(m.bit_of(2), 1u);
  EXPECT_FALSE(m.has_slot(1000));  // beyond every recorded position
  EXPECT_TRUE(m.bits_fit_bitmap());

  m.set(2, 5);  // replacing keeps one entry per position
  EXPECT_EQ(m.entry_count(), 2u);
  EXPECT_EQ(m.max_bit(), 5u);
  // Lowering bit 5 back to 1 drops max_bit to 1, so it follows the current entries rather than the
  // highest bit ever set.
  m.set(2, 1);
  EXPECT_EQ(m.max_bit(), 1u);
  EXPECT_EQ(m, (NullIndexMap{{0, 0}, {2, 1}}));
}

TEST(NullIndexMapTest, BitsBeyondTheBitmapAreDetected) {
  // Two entries give one bitmap byte: bits 0..7 fit, bit 8 does not.
  EXPECT_TRUE((NullIndexMap{{0, 0}, {1, 7}}).bits_fit_bitmap());
  EXPECT_FALSE((NullIndexMap{{0, 0}, {1, 8}}).bits_fit_bitmap());
  NullIndexMap nine;
  // Nine entries need two bitmap bytes, so bit 8, which failed with two entries, fits here.
  for (uint32_t i = 0; i < 9; ++i) nine.set(i, i);
  EXPECT_EQ(nine.bitmap_bytes(), 2u);
  EXPECT_TRUE(nine.bits_fit_bitmap());
}

}  // namespace
}  // namespace velmora::kv
