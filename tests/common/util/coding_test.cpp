/*
 * Checks the fixed-width integer codecs against one golden byte buffer. The put_ functions append
 * to a vector, store_ writes at a pointer, load_ reads at a pointer, and get_ reads from a span
 * cursor. Each width of 16, 32 and 64 bits is covered in both byte orders, plus a single byte. The
 * short-input tests fix the failure contract: a get_ call with too few bytes returns false and
 * leaves both the cursor and the output variable untouched.
 */
#include "common/util/coding.h"

#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// One word in each width and order, with its golden bytes.
const std::vector<uint8_t> kGolden = {
    0x01, 0x02,                                      // 0x0102, 16-bit big-endian
    0x02, 0x01,                                      // 0x0102, 16-bit little-endian
    0x03, 0x04, 0x05, 0x06,                          // 0x03040506, 32-bit big-endian
    0x06, 0x05, 0x04, 0x03,                          // 0x03040506, 32-bit little-endian
    0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,  // 64-bit big-endian
    0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07,  // 64-bit little-endian
    0xFF,                                            // a byte
};
constexpr uint16_t k16 = 0x0102;
constexpr uint32_t k32 = 0x03040506;
constexpr uint64_t k64 = 0x0708090A0B0C0D0E;

TEST(CodingTest, AppendersAndOverwritersWriteTheGoldenBytes) {
  // The leading 0xAA shows that the appenders write after existing content without clearing it.
  std::vector<uint8_t> out = {0xAA};  // earlier content stays
  put_fixed16_be(out, k16);
  put_fixed16_le(out, k16);
  put_fixed32_be(out, k32);
  put_fixed32_le(out, k32);
  put_fixed64_be(out, k64);
  put_fixed64_le(out, k64);
  put_fixed8(out, 0xFF);
  std::vector<uint8_t> expected = {0xAA};
  expected.insert(expected.end(), kGolden.begin(), kGolden.end());
  EXPECT_EQ(out, expected);

  // The buffer covers only the six words. Their offsets 0, 2, 4, 8, 12 and 20 are running sums of
  // the widths 2, 2, 4, 4, 8 and 8, ending at 28 bytes.
  std::vector<uint8_t> stored(kGolden.size() - 1, 0);
  uint8_t* p = stored.data();
  store_fixed16_be(p, k16);
  store_fixed16_le(p + 2, k16);
  store_fixed32_be(p + 4, k32);
  store_fixed32_le(p + 8, k32);
  store_fixed64_be(p + 12, k64);
  store_fixed64_le(p + 20, k64);
  EXPECT_EQ(stored, std::vector<uint8_t>(kGolden.begin(), kGolden.end() - 1));
}

TEST(CodingTest, ReadersGiveTheWordsBack) {
  const uint8_t* p = kGolden.data();
  EXPECT_EQ(load_fixed16_be(p), k16);
  EXPECT_EQ(load_fixed16_le(p + 2), k16);
  EXPECT_EQ(load_fixed32_be(p + 4), k32);
  EXPECT_EQ(load_fixed32_le(p + 8), k32);
  EXPECT_EQ(load_fixed64_be(p + 12), k64);
  EXPECT_EQ(load_fixed64_le(p + 20), k64);

  // The span works as a cursor: each successful get_ call moves it past the bytes it read, so the
  // calls below must follow the golden order.
  std::span<const uint8_t> in(kGolden);
  uint16_t a = 0, b = 0;
  uint32_t c = 0, d = 0;
  uint64_t e = 0, f = 0;
  uint8_t g = 0;
  ASSERT_TRUE(get_fixed16_be(in, &a));
  ASSERT_TRUE(get_fixed16_le(in, &b));
  ASSERT_TRUE(get_fixed32_be(in, &c));
  ASSERT_TRUE(get_fixed32_le(in, &d));
  ASSERT_TRUE(get_fixed64_be(in, &e));
  ASSERT_TRUE(get_fixed64_le(in, &f));
  ASSERT_TRUE(get_fixed8(in, &g));
  EXPECT_EQ(a, k16);
  EXPECT_EQ(b, k16);
  EXPECT_EQ(c, k32);
  EXPECT_EQ(d, k32);
  EXPECT_EQ(e, k64);
  EXPECT_EQ(f, k64);
  EXPECT_EQ(g, 0xFF);
  // The seven reads consume all 29 bytes, so the span is empty and any further read fails.
  EXPECT_TRUE(in.empty());
  EXPECT_FALSE(get_fixed8(in, &g));
}

// A cursor reader with the value thrown away.
template <class T, bool (*kGet)(std::span<const uint8_t>&, T*)>
bool read_one(std::span<const uint8_t>& in) {
  T v{};
  return kGet(in, &v);
}

TEST(CodingTest, ShortInputFailsAndLeavesTheCursor) {
  struct Reader {
    const char* name;
    size_t width;
    bool (*read)(std::span<const uint8_t>& in);
  };
  const Reader readers[] = {
      {"get_fixed8", 1, read_one<uint8_t, get_fixed8>},
      {"get_fixed16_be", 2, read_one<uint16_t, get_fixed16_be>},
      {"get_fixed16_le", 2, read_one<uint16_t, get_fixed16_le>},
      {"get_fixed32_be", 4, read_one<uint32_t, get_fixed32_be>},
      {"get_fixed32_le", 4, read_one<uint32_t, get_fixed32_le>},
      {"get_fixed64_be", 8, read_one<uint64_t, get_fixed64_be>},
      {"get_fixed64_le", 8, read_one<uint64_t, get_fixed64_le>},
  };
  const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const Reader& r : readers) {
    // n runs from 0 to 9, one byte past the widest reader, so each reader sees input shorter than,
    // equal to and longer than its width.
    for (size_t n = 0; n <= sizeof bytes; ++n) {
      SCOPED_TRACE(testing::Message() << r.name << " over " << n << " bytes");
      std::span<const uint8_t> in(bytes, n);
      const bool read = r.read(in);
      EXPECT_EQ(read, n >= r.width);
      // On success the cursor moves forward by exactly the width; on failure its data pointer and
      // size stay as they were.
      EXPECT_EQ(in.data(), read ? bytes + r.width : bytes);
      EXPECT_EQ(in.size(), read ? n - r.width : n);
    }
  }
}

TEST(CodingTest, ShortInputLeavesTheValue) {
  const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  std::span<const uint8_t> in(bytes);
  uint64_t v = 99;
  // The input has seven bytes, one short of the eight needed, so the call fails and v keeps 99.
  EXPECT_FALSE(get_fixed64_be(in, &v));
  EXPECT_EQ(v, 99u);
}

}  // namespace
}  // namespace velmora
