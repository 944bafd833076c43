/*
 * Checks the two text forms of floating-point numbers. The display form always writes plain
 * positional digits and drops a trailing .0. The debug form keeps .0 on whole numbers and switches
 * to exponent notation for large or small magnitudes. Both forms use the shortest digits that read
 * back at the type's own precision, write NaN whatever its sign, write infinities as inf and -inf,
 * and keep the sign of negative zero. A randomised round trip through number_parse confirms that
 * every form reads back bit for bit.
 */
#include "common/util/float_format.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <random>

#include <gtest/gtest.h>

#include "common/util/number_parse.h"

namespace velmora::text {
namespace {

struct F64Case {
  double value;
  std::string_view display;
  std::string_view debug;
};

TEST(FloatFormatTest, F64Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The debug form switches to exponent notation from 1e16 upward and below 1e-4. For example,
  // 1e15 and 9999999999999998 stay positional with .0, while 1e16 becomes 1e16; 1e-4 stays 0.0001,
  // but 1e-5 becomes 1e-5.
  const F64Case cases[] = {
      {1.5, "1.5", "1.5"},
      {2.0, "2", "2.0"},
      {1.0, "1", "1.0"},
      {-0.5, "-0.5", "-0.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {123.456, "123.456", "123.456"},
      {1e20, "100000000000000000000", "1e20"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e16, "15000000000000000", "1.5e16"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},  // just below 1e16
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5"},
      {-1.25e-10, "-0.000000000125", "-1.25e-10"},
      {std::nan(""), "NaN", "NaN"},
      {-std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(f64_display(c.value), c.display);
    EXPECT_EQ(f64_debug(c.value), c.debug);
  }
}

TEST(FloatFormatTest, ExtremeDisplayHasNoExponent) {
  EXPECT_EQ(f64_debug(std::numeric_limits<double>::max()), "1.7976931348623157e308");
  EXPECT_EQ(f64_debug(5e-324), "5e-324");
  const std::string max = f64_display(std::numeric_limits<double>::max());
  // The largest double is 17 significant digits followed by zeros, 309 digits in all, because its
  // decimal exponent is 308.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
  const std::string tiny = f64_display(5e-324);
  // 5e-324 needs "0.", then 323 zeros, then the 5, which makes 326 characters.
  EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.back(), '5');
}

struct F32Case {
  float value;
  std::string_view display;
  std::string_view debug;
};

TEST(FloatFormatTest, F32FormsUseSinglePrecisionDigits) {
  // Floats are given the shortest digits that identify the float itself, not the digits of its
  // exact value once widened to double.
  const F32Case cases[] = {
      {0.1f, "0.1", "0.1"},  // not 0.10000000149011612
      {3.0f, "3", "3.0"},
      {1.5f, "1.5", "1.5"},
      {-0.0f, "-0", "-0.0"},
      {1e20f, "100000000000000000000", "1e20"},  // digits of the float, not its exact value
      {1e-7f, "0.0000001", "1e-7"},
      {1e16f, "10000000000000000", "1e16"},
      {1e-4f, "0.0001", "0.0001"},
      {1e-5f, "0.00001", "1e-5"},
      {16777216.0f, "16777216", "16777216.0"},
      {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "inf", "inf"},
      {std::nanf(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(f32_display(c.value), c.display);
    EXPECT_EQ(f32_debug(c.value), c.debug);
  }
}

TEST(FloatFormatTest, AppendKeepsExistingText) {
  std::string out = "x=";
  append_f64_display(out, 2.5);
  out += ", y=";
  append_f32_debug(out, 4.0f);
  // Both appenders write after the text already in the string, and the debug form still keeps its
  // .0.
  EXPECT_EQ(out, "x=2.5, y=4.0");
}

// Both forms must read back as the same value over the whole range,
// subnormals included.
TEST(FloatFormatTest, FormsReadBackExactly) {
  // The fixed seed keeps the 20000 draws the same on every run. Reinterpreting random bits as
  // floats reaches every exponent, subnormals included, and non-finite draws are skipped.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    const float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    if (!std::isfinite(d) || !std::isfinite(f)) continue;
    for (const std::string& t : {f64_display(d), f64_debug(d)}) {
      auto back = number_parse::parse_f64(t);
      ASSERT_TRUE(back.ok()) << t;
      // Bit patterns are compared instead of values, so a read-back that lost the sign of zero
      // would also fail.
      ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(d)) << t;
    }
    for (const std::string& t : {f32_display(f), f32_debug(f)}) {
      auto back = number_parse::parse_f32(t);
      ASSERT_TRUE(back.ok()) << t;
      ASSERT_EQ(std::bit_cast<uint32_t>(*back), std::bit_cast<uint32_t>(f)) << t;
    }
  }
}

}  // namespace
}  // namespace velmora::text
