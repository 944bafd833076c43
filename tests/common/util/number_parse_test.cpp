#include "common/util/number_parse.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmora::number_parse {
namespace {

constexpr std::string_view kEmpty = "Fail to parse int: cannot parse integer from empty string";
constexpr std::string_view kInvalid = "Fail to parse int: invalid digit found in string";
constexpr std::string_view kTooLarge = "Fail to parse int: number too large to fit in target type";
constexpr std::string_view kTooSmall = "Fail to parse int: number too small to fit in target type";

template <class T>
struct GoodInt {
  std::string_view text;
  T value;
};

template <class T>
void expect_good(std::initializer_list<GoodInt<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = parse_int<T>(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.value);
  }
}

struct BadInt {
  std::string_view text;
  std::string_view message;
};

template <class T>
void expect_bad(std::initializer_list<BadInt> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = parse_int<T>(c.text);
    ASSERT_FALSE(r.ok()) << +*r;
    EXPECT_EQ(r.error().kind(), ErrorCode::Kind::ValueTransformError);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ParseIntTest, SignedLimitsAndSigns) {
  expect_good<int8_t>({{"-128", -128}, {"127", 127}, {"+5", 5}, {"-0", 0}, {"+0", 0}, {"007", 7}});
  expect_good<int16_t>({{"-32768", -32768}, {"32767", 32767}});
  expect_good<int32_t>({{"-2147483648", std::numeric_limits<int32_t>::min()},
                        {"2147483647", std::numeric_limits<int32_t>::max()}});
  expect_good<int64_t>({{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                        {"00000000000000000000000000042", 42}});
}

TEST(ParseIntTest, UnsignedLimits) {
  expect_good<uint8_t>({{"255", 255}, {"0", 0}, {"+255", 255}});
  expect_good<uint16_t>({{"65535", 65535}});
  expect_good<uint32_t>({{"4294967295", 4294967295u}});
  expect_good<uint64_t>({{"18446744073709551615", std::numeric_limits<uint64_t>::max()}});
}

TEST(ParseIntTest, BadSignedTexts) {
  expect_bad<int8_t>({
      {"", kEmpty},
      {"128", kTooLarge},    // max + 1
      {"-129", kTooSmall},   // min - 1
      {"1000", kTooLarge},
      {"+", kInvalid},       // sign without digits
      {"-", kInvalid},
      {"+-1", kInvalid},
      {"--1", kInvalid},
      {" 7", kInvalid},      // no blanks on either side
      {"7 ", kInvalid},
      {"0x10", kInvalid},    // decimal only
      {"1_000", kInvalid},
      {"1.0", kInvalid},
      {"\xC2\xB5", kInvalid},
  });
  expect_bad<int64_t>({
      {"9223372036854775808", kTooLarge},
      {"-9223372036854775809", kTooSmall},
  });
}

TEST(ParseIntTest, BadUnsignedTexts) {
  expect_bad<uint8_t>({
      {"256", kTooLarge},
      {"-0", kInvalid},  // no minus sign at all for unsigned types
      {"-1", kInvalid},
      {"-", kInvalid},
  });
  expect_bad<uint64_t>({
      {"18446744073709551616", kTooLarge},
      {"99999999999999999999", kTooLarge},
  });
}

TEST(ParseIntTest, FirstFaultFromTheLeftDecides) {
  // Overflow is noticed at the digit that causes it, before a later bad byte.
  expect_bad<uint8_t>({{"2560x", kTooLarge}, {"25x0", kInvalid}});
}

// Texts with as many digits as the type always holds are read without range
// checks; one digit more goes the checked way. Both sides of that line.
TEST(ParseIntTest, DigitCountsAroundTheUncheckedLength) {
  expect_good<uint8_t>({{"99", 99}, {"+99", 99}, {"099", 99}, {"255", 255}});
  expect_bad<uint8_t>({{"9x", kInvalid}, {"x9", kInvalid}, {"25x", kInvalid}, {"999", kTooLarge}});
  expect_good<int32_t>({{"999999999", 999999999},
                        {"-999999999", -999999999},
                        {"0999999999", 999999999},
                        {"-0000000001", -1}});
  expect_bad<int32_t>({{"12345678a", kInvalid},
                       {"-1234a5678", kInvalid},
                       {"123456789a", kInvalid},
                       {"9999999999", kTooLarge},
                       {"-9999999999", kTooSmall}});
  expect_good<uint32_t>({{"999999999", 999999999u}, {"4294967295", 4294967295u}});
  expect_bad<uint32_t>({{"4294967296", kTooLarge}, {"99999999a", kInvalid}});
  expect_good<int64_t>({{"-999999999999999999", -999999999999999999}, {"999999999999999999", 999999999999999999}});
  expect_good<uint64_t>({{"9999999999999999999", 9999999999999999999u}});
  expect_bad<uint64_t>({{"999999999999999999a", kInvalid}});
}

// The word-at-a-time reading gives what the byte loop gives, for texts of
// every length and sign, with digits and other bytes at every place, and
// other bytes after the text up to the 16 it may read.
template <class T>
void expect_padded_matches_plain(uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::string_view alphabet = "0123456789+-. a/:\xff";
  for (int round = 0; round < 20000; ++round) {
    char buffer[40];
    for (char& c : buffer) c = static_cast<char>(random());
    const size_t n = random() % 22;
    for (size_t i = 0; i < n; ++i) {
      // Mostly digits, so that most texts read; now and then another byte.
      buffer[i] = random() % 8 != 0 ? static_cast<char>('0' + random() % 10) : alphabet[random() % alphabet.size()];
    }
    if (n != 0 && random() % 3 == 0) buffer[0] = random() % 2 == 0 ? '-' : '+';
    const std::string_view text(buffer, n);
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(parse_plain_int_padded<T>(text), parse_plain_int<T>(text));
  }
}

TEST(ParseIntTest, PaddedReadingMatchesTheLoop) {
  expect_padded_matches_plain<uint8_t>(1);
  expect_padded_matches_plain<int32_t>(2);
  expect_padded_matches_plain<uint32_t>(3);
  expect_padded_matches_plain<int64_t>(4);
  expect_padded_matches_plain<uint64_t>(5);
  // The edges of one word and of two, and the largest of each type that the
  // word reading takes.
  const char* const texts[] = {"0",        "7",         "-0",        "+12345678", "-99999999",
                               "123456789", "0000000001", "9999999999999999", "-1234567890123456", "99",
                               "255",      "2147483647", "-2147483648", "12345678:", "1234567/"};
  for (const char* t : texts) {
    char buffer[40] = {};
    const std::string_view text(t);
    std::memcpy(buffer, text.data(), text.size());
    const std::string_view in_buffer(buffer, text.size());
    SCOPED_TRACE(t);
    EXPECT_EQ(parse_plain_int_padded<int64_t>(in_buffer), parse_plain_int<int64_t>(text));
    EXPECT_EQ(parse_plain_int_padded<int32_t>(in_buffer), parse_plain_int<int32_t>(text));
    EXPECT_EQ(parse_plain_int_padded<uint8_t>(in_buffer), parse_plain_int<uint8_t>(text));
  }
}

struct GoodFloat {
  std::string_view text;
  double value;
};

TEST(ParseFloatTest, GoodF64Texts) {
  const GoodFloat cases[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {"1", 1.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1.e3", 1000.0},
      {"2.5e-3", 0.0025},
      {"2.5E+3", 2500.0},
      {"0.1", 0.1},
      {"1e20", 1e20},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e400", std::numeric_limits<double>::infinity()},   // beyond range: infinity
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},                                      // below range: zero
      {"1e99999999999999999999", std::numeric_limits<double>::infinity()},
      {"0e99999999999999999999", 0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"+INF", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto r = parse_f64(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.value);
  }
}

TEST(ParseFloatTest, SignedZerosAndNaN) {
  auto underflow = parse_f64("-1e-400");
  ASSERT_TRUE(underflow.ok());
  EXPECT_EQ(*underflow, 0.0);
  EXPECT_TRUE(std::signbit(*underflow));
  auto neg_zero = parse_f32("-0.0");
  ASSERT_TRUE(neg_zero.ok());
  EXPECT_TRUE(std::signbit(*neg_zero));
  for (std::string_view t : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(std::string(t));
    auto d = parse_f64(t);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(std::isnan(*d));
    auto f = parse_f32(t);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(std::isnan(*f));
  }
}

TEST(ParseFloatTest, F32RoundsOnceToSinglePrecision) {
  // Rounded through double first, this text would land exactly halfway
  // between two floats and round to even (1.0f); read directly, it lies just
  // above halfway and rounds up.
  auto r = parse_f32("1.000000059604644775390626");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nextafter(1.0f, 2.0f));
  struct Case {
    std::string_view text;
    float value;
  };
  const Case cases[] = {
      {"0.1", 0.1f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.4028236e38", std::numeric_limits<float>::infinity()},  // rounds past max
      {"1e39", std::numeric_limits<float>::infinity()},
      {"1e-46", 0.0f},
      {"1e-40", 1e-40f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto f = parse_f32(c.text);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(*f, c.value);
  }
}

// Plain decimals that convert exactly are computed directly; the others go
// through the library. Every digit string below, with the point at every
// place, must give the bits of the C library's correctly rounded strtod and
// strtof: around 2^53 and 2^24 (the exact integers), 19 and 20 digits, and
// 10 and 11 fraction digits and more (the exact powers of ten).
TEST(ParseFloatTest, PlainDecimalsMatchTheLibraryBitForBit) {
  const std::string digit_strings[] = {
      "0",
      "7",
      "00000000000000000001",
      "16777215",
      "16777216",
      "16777217",
      "33554433",
      "9007199254740991",
      "9007199254740992",
      "9007199254740993",
      "18014398509481985",
      "1234567890123456789",
      "9999999999999999999",
      "12345678901234567890",
      "18446744073709551617",  // 2^64 + 1: wraps to 1 in a 64-bit integer
      "1000000000000000000000001",
  };
  for (const std::string& digits : digit_strings) {
    for (size_t point = 0; point <= digits.size(); ++point) {
      for (const char* sign : {"", "-", "+"}) {
        const std::string text = sign + digits.substr(0, point) + "." + digits.substr(point);
        SCOPED_TRACE(text);
        const Result<double> d = parse_f64(text);
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        EXPECT_EQ(std::bit_cast<uint64_t>(*d), std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)));
        const Result<float> f = parse_f32(text);
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        EXPECT_EQ(std::bit_cast<uint32_t>(*f), std::bit_cast<uint32_t>(std::strtof(text.c_str(), nullptr)));
      }
    }
    const Result<double> whole = parse_f64(digits);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, std::strtod(digits.c_str(), nullptr)) << digits;
  }
}

TEST(ParseFloatTest, BadTexts) {
  constexpr std::string_view kFloatEmpty = "Fail to parse float: cannot parse float from empty string";
  constexpr std::string_view kFloatInvalid = "Fail to parse float: invalid float literal";
  const BadInt cases[] = {
      {"", kFloatEmpty},
      {"+", kFloatInvalid},
      {"-", kFloatInvalid},
      {".", kFloatInvalid},
      {"+-1", kFloatInvalid},
      {" 1.5", kFloatInvalid},
      {"1.5 ", kFloatInvalid},
      {"1e", kFloatInvalid},      // exponent without digits
      {"1e+", kFloatInvalid},
      {"e5", kFloatInvalid},
      {".e5", kFloatInvalid},
      {"1.2.3", kFloatInvalid},
      {"0x1p3", kFloatInvalid},   // no hexadecimal floats
      {"nan(1)", kFloatInvalid},
      {"infin", kFloatInvalid},
      {"1,5", kFloatInvalid},
      {"1_0", kFloatInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto d = parse_f64(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), ErrorCode::Kind::ValueTransformError);
    EXPECT_EQ(d.error().message(), c.message);
    auto f = parse_f32(c.text);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velmora::number_parse
