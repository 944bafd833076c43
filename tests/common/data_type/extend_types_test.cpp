#include "common/data_type/extend_types.h"

#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

// ---------------------------------------------------------------------------
// Timestamp

struct GoodTime {
  const char* text;
  uint64_t number;
  const char* shown;  // to_timestamp_string of the result
};

TEST(TimestampTest, ParsesEachList) {
  const GoodTime cases[] = {
      // Worked examples.
      {"2024-03-05", 1709596800, "2024-03-05 00:00:00.000"},
      {"20240305", 1709596800, "2024-03-05 00:00:00.000"},
      {"5-Mar-2024", 1709596800, "2024-03-05 00:00:00.000"},
      {"2024/03/05 12:30:45", 1709641845, "2024-03-05 12:30:45.000"},
      {"2024-03-05 12:30:45.123", 1709641845, "2024-03-05 12:30:45.123"},
      {"2024-03-05T12:30:45.5+08:00", 1709641845, "2024-03-05 12:30:45.500"},
      {"12:30", 45000, "1970-01-01 12:30:00.000"},
      // The other formats of each list.
      {"2024/03/05", 1709596800, "2024-03-05 00:00:00.000"},
      {"2024-03-05 12:30:45", 1709641845, "2024-03-05 12:30:45.000"},
      {"2024-03-05T12:30:45-0130", 1709641845, "2024-03-05 12:30:45.000"},
      {"12:30:45", 45045, "1970-01-01 12:30:45.000"},
      {"12:30:45.123", 45045, "1970-01-01 12:30:45.123"},
      {"12:30:45.123456", 45045, "1970-01-01 12:30:45.123"},
      {"12:30:45 PM", 45045, "1970-01-01 12:30:45.000"},
      {"12:30:45 AM", 1845, "1970-01-01 00:30:45.000"},
      {"01:05:00.250 AM", 3900, "1970-01-01 01:05:00.250"},
      {"01:05:00.250000 pm", 46800 + 300, "1970-01-01 13:05:00.250"},
      {"5-mar-2024", 1709596800, "2024-03-05 00:00:00.000"},
      // Leap day of a leap year.
      {"2000-02-29", 951782400, "2000-02-29 00:00:00.000"},
      // Before 1970: two's complement of the negative count, fraction dropped
      // (rounded down).
      {"1969-12-31 23:59:59.5", 18446744073709551615u, "1969-12-31 23:59:59.500"},
      {"1969-12-31", 18446744073709465216u, "1969-12-31 00:00:00.000"},
      {"1900-01-01", 18446744071500562816u, "1900-01-01 00:00:00.000"},
      {"0001-01-01", 18446744011573954816u, "0001-01-01 00:00:00.000"},
      // The formats' reader takes one digit up to the field width and skips
      // blanks before numbers (not after the text).
      {"2024-3-5", 1709596800, "2024-03-05 00:00:00.000"},
      {" 2024-03-05", 1709596800, "2024-03-05 00:00:00.000"},
      // A leap second is kept, shown as second 60.
      {"23:59:60", 86399, "1970-01-01 23:59:60.000"},
  };
  for (const GoodTime& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Timestamp> t = Timestamp::parse(c.text);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->to_unix_seconds(), c.number);
    EXPECT_EQ(t->to_timestamp_string(), c.shown);
  }
}

TEST(TimestampTest, KeepsTheFraction) {
  Result<Timestamp> t = Timestamp::parse("2024-03-05 12:30:45.123456789");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->nanosecond(), 123456789u);
  // Digits beyond nine are read and ignored.
  t = Timestamp::parse("12:30:45.1234567891");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->nanosecond(), 123456789u);
}

TEST(TimestampTest, RefusesBadTexts) {
  const char* const cases[] = {
      "2024-04-31",           // day 31 of April
      "1900-02-29",           // 1900 is no leap year
      "2024-03-05 ",          // trailing blank
      "24:00:00",             // hour 24
      "2024-03-05 24:00:00",  // hour 24 in a date-time
      "12:60",                // minute 60
      "12:30:61",             // second 61
      "2024-13-01",           // month 13
      "2024-00-10",           // month 0
      "12-30",                // a '-' without ':' is only tried as a date
      "12/30",                // likewise
      "2024-03-05T12:30:45",  // the 'T' format needs the offset
      "2024-03-05T12:30:45+0860",  // offset minutes above 59
      "2024-03-05 12:30",     // the date-time formats need seconds
      "12:30:45.",            // a dot needs a digit
      "13:00:00 PM",          // twelve-hour clock runs 1..12
      "00:10:00 AM",
      "12:30:45 XM",
      "5-Mrz-2024",
      // A year is exactly four digits, without a sign.
      "5-Mar-24",
      "24-03-05",
      "024-03-05",
      "20240-03-05",
      "-0001-01-01",
      "+2024-03-05",
      "+2024-03-05 12:30:45",
      "240305",
      "5-Mar-02024",
      "",
      "abc",
      "2024-03-05x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Timestamp> t = Timestamp::parse(text);
    ASSERT_FALSE(t.ok()) << t->to_timestamp_string();
    EXPECT_EQ(t.error(), ErrorCode::InvalidTimestamp(text));
  }
}

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" take a shortcut. A leading blank
// (dates) or a second blank before the time (date-times) sends the same
// fields through the same first format of the general reader, which must
// agree on every result and refusal, the field ranges included.
TEST(TimestampTest, CommonShapesReadAsTheGeneralReaderReadsThem) {
  const int years[] = {0, 1, 4, 100, 1582, 1900, 1969, 1970, 2000, 2023, 2024, 2100, 2400, 9999};
  const auto expect_same = [](const std::string& shortcut, const std::string& general) {
    SCOPED_TRACE(shortcut);
    const Result<Timestamp> a = Timestamp::parse(shortcut);
    const Result<Timestamp> b = Timestamp::parse(general);
    ASSERT_EQ(a.ok(), b.ok());
    if (a.ok()) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(a.error(), ErrorCode::InvalidTimestamp(shortcut));
    }
  };
  for (const int y : years) {
    for (int m = 0; m <= 13; ++m) {
      for (int d = 0; d <= 32; ++d) {
        const std::string date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
        expect_same(date, " " + date);
      }
    }
  }
  for (const int h : {0, 9, 23, 24, 99}) {
    for (const int mi : {0, 59, 60}) {
      for (const int s : {0, 59, 60, 61}) {
        for (const char* date : {"2024-02-29", "2023-02-29", "1969-12-31"}) {
          expect_same(fmt::format("{} {:02}:{:02}:{:02}", date, h, mi, s),
                      fmt::format("{}  {:02}:{:02}:{:02}", date, h, mi, s));
        }
      }
    }
  }
}

// Every year the shortcut reads, at the month and day edges, and every byte
// of a date replaced by a byte that is no digit or no '-' (the bytes around
// the digits, and those that carry when a word adds to them): the shortcut
// and the general reader agree.
TEST(TimestampTest, CommonShapeDatesMatchTheGeneralReaderEverywhere) {
  const auto expect_same = [](const std::string& text) {
    const Result<Timestamp> a = Timestamp::parse(text);
    const Result<Timestamp> b = Timestamp::parse(" " + text);
    ASSERT_EQ(a.ok(), b.ok()) << text;
    if (a.ok()) {
      EXPECT_EQ(*a, *b) << text;
    }
  };
  for (int y = 0; y <= 9999; ++y) {
    for (const int m : {1, 2, 3, 12}) {
      for (const int d : {1, 28, 29, 31}) expect_same(fmt::format("{:04}-{:02}-{:02}", y, m, d));
    }
  }
  const std::string date = "2024-02-29";
  for (size_t i = 0; i < date.size(); ++i) {
    for (const int b : {0x00, int{'-'}, int{'/'}, '0' - 1, '9' + 1, int{' '}, 0x80, 0xF9, 0xFA, 0xFF}) {
      std::string text = date;
      text[i] = static_cast<char>(b);
      expect_same(text);
    }
  }
}

// Texts of the shortcut's lengths and punctuation that it must leave to the
// general reader.
TEST(TimestampTest, NearCommonShapesGoTheGeneralWay) {
  const GoodTime good[] = {
      // A blank before the year's four digits.
      {" 0024-03-05", 18446744012305244416u, "0024-03-05 00:00:00.000"},
      // A leap second.
      {"2024-03-05 23:59:60", 1709683199, "2024-03-05 23:59:60.000"},
      // Any blank separates the date from the time.
      {"2024-03-05\t12:30:45", 1709641845, "2024-03-05 12:30:45.000"},
      // A blank before a number of the time.
      {"2024-03-05 12: 0:45", 1709640045, "2024-03-05 12:00:45.000"},
  };
  for (const GoodTime& c : good) {
    SCOPED_TRACE(c.text);
    Result<Timestamp> t = Timestamp::parse(c.text);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->to_unix_seconds(), c.number);
    EXPECT_EQ(t->to_timestamp_string(), c.shown);
  }
  const char* const bad[] = {
      "+024-03-05",           // a sign where the year's digits stand
      " 024-03-05",           // a blank there leaves a three-digit year
      "2024-03-0a",           // a letter in the day
      "2024-03-05 12:30:4a",  // a letter in the seconds
      "2024-03-05x12:30:45",  // no blank before the time
      "2024-03-05 12-30-45",  // '-' for ':' leaves no time format to match
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<Timestamp> t = Timestamp::parse(text);
    ASSERT_FALSE(t.ok()) << t->to_timestamp_string();
    EXPECT_EQ(t.error(), ErrorCode::InvalidTimestamp(text));
  }
}

TEST(TimestampTest, FromMilliSeconds) {
  struct Case {
    int64_t ms;
    const char* shown;
  };
  const Case cases[] = {
      {1709641845123, "2024-03-05 12:30:45.123"},
      {0, "1970-01-01 00:00:00.000"},
      {-1, "1969-12-31 23:59:59.999"},
      {-1500, "1969-12-31 23:59:58.500"},
      {-86400000, "1969-12-31 00:00:00.000"},
      {32535215999999, "3000-12-31 23:59:59.999"},
      {-62167219200000, "0000-01-01 00:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    Result<Timestamp> t = Timestamp::from_milli_seconds(c.ms);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->to_timestamp_string(), c.shown);
  }
  for (int64_t ms : {int64_t{32535216000000}, int64_t{-62167219200001}, INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(ms);
    Result<Timestamp> t = Timestamp::from_milli_seconds(ms);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), ErrorCode::InvalidTimestamp(
                             "invalid timestamp '" + std::to_string(ms) +
                             "', Timestamp only ranges from 0000-01-01 00:00:00.000 to 3000-12-31 23:59:59.999"));
  }
}

TEST(TimestampTest, Formatters) {
  Result<Timestamp> t = Timestamp::from_milli_seconds(1709641845123);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->to_timestamp_string(), "2024-03-05 12:30:45.123");
  EXPECT_EQ(t->to_date_string(), "2024-03-05");
  EXPECT_EQ(t->to_time_string(), "12:30:45");
  EXPECT_EQ(t->to_datetime_string(), "2024-03-05T12:30:45.123+0000");
  // Fractions are cut, not rounded.
  t = Timestamp::parse("2024-03-05 12:30:45.9999");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->to_timestamp_string(), "2024-03-05 12:30:45.999");
  // The years a text can hold, 0000 to 9999, keep their four digits.
  t = Timestamp::parse("0000-01-01");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->to_date_string(), "0000-01-01");
  t = Timestamp::parse("9999-12-31 23:59:59");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->to_datetime_string(), "9999-12-31T23:59:59.000+0000");
}

// ---------------------------------------------------------------------------
// UuidValue

TEST(UuidTest, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const UuidValue u = UuidValue::create();
    EXPECT_EQ(u.bytes[6] >> 4, 4) << u.to_string();
    EXPECT_EQ(u.bytes[8] >> 6, 2) << u.to_string();
    const std::string text = u.to_string();
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, TextForms) {
  const char* const forms[] = {
      "00112233445566778899aabbccddeeff",
      "00112233-4455-6677-8899-aabbccddeeff",
      "{00112233-4455-6677-8899-aabbccddeeff}",
      "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899-AABBCCDDEEFF",
      "00112233445566778899AaBbCcDdEeFf",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    Result<UuidValue> u = UuidValue::parse_str(form);
    ASSERT_TRUE(u.ok()) << u.error().to_string();
    EXPECT_EQ(u->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(u->bytes[0], 0x00);
    EXPECT_EQ(u->bytes[15], 0xFF);
  }
  EXPECT_EQ(UuidValue::parse_str(forms[0])->debug_string(), "UuidValue(00112233-4455-6677-8899-aabbccddeeff)");
}

TEST(UuidTest, RefusesOtherTexts) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0011223344556677", "invalid length: expected length 32 for simple format, found 16"},
      {"x0112233-4455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1"},
      {"00112233-4455-6677-8899", "invalid group count: expected 5, found 4"},
      {"00112233-4455-6677-8899-aabbccddeef", "invalid group length in group 4: expected 12, found 11"},
      {"001122334-455-6677-8899-aabbccddeeff", "invalid group length in group 0: expected 8, found 9"},
      // Braces and the prefix go only with the hyphenated form.
      {"{00112233445566778899aabbccddeeff}", "failed to parse a UUID"},
      {"URN:UUID:00112233-4455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `U` at 1"},
      {" 00112233-4455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ` ` at 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<UuidValue> u = UuidValue::parse_str(c.text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error(), ErrorCode::InvalidExpression(std::string("parsing \"") + c.text +
                                                      "\" as UUID fails, internal error: \"" + c.fault + "\""));
  }
  // The input is shown in quoted form.
  Result<UuidValue> u = UuidValue::parse_str("a\"b\n");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message().substr(0, 17), "parsing \"a\\\"b\\n\" ");
}

// ---------------------------------------------------------------------------
// BigDecimalValue

TEST(BigDecimalTest, PrecisionThenScale) {
  struct Case {
    const char* text;
    uint8_t prec;
    uint8_t scale;
    const char* expected;
  };
  const Case cases[] = {
      {"1.5", 35, 18, "1.500000000000000000"},
      // The scale step can leave more than prec significant digits.
      {"1e20", 35, 18, "100000000000000000000.000000000000000000"},
      {"12.3", 5, 2, "12.30"},
      // Digits beyond the scale are cut, not rounded.
      {"1.23456", 10, 2, "1.23"},
      {"-1.239", 10, 2, "-1.23"},
      // More digits than prec: rounded half away from zero, then scaled.
      {"123.456", 4, 2, "123.50"},
      {"123.449", 4, 2, "123.40"},
      {"999.96", 4, 2, "1000.00"},
      {"-1.55", 2, 1, "-1.6"},
      {"12345", 3, 0, "12300"},
      {"0.000123456", 3, 6, "0.000123"},
      // Zero keeps no sign.
      {"0", 35, 18, "0.000000000000000000"},
      {"-0", 5, 2, "0.00"},
      {"-0.001", 5, 2, "0.00"},
      {"+1.5e-1", 35, 18, "0.150000000000000000"},
      {".5", 3, 1, "0.5"},
      {"5.", 3, 0, "5"},
      {"1.5E+2", 10, 1, "150.0"},
      {"0012.50", 10, 3, "12.500"},
      // Zero significant digits: rounds to the next power of ten or to 0.
      {"7", 0, 0, "10"},
      {"3", 0, 1, "0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<BigDecimalValue> d = BigDecimalValue::parse(c.text);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    d->set_prec_and_scale(c.prec, c.scale);
    EXPECT_EQ(d->to_string(), c.expected);
    EXPECT_EQ(d->scale(), c.scale);
  }
}

TEST(BigDecimalTest, PlainTextAsParsed) {
  struct Case {
    const char* text;
    const char* plain;
  };
  const Case cases[] = {
      {"12.50", "12.50"}, {"-0.05", "-0.05"}, {"1e3", "1000"}, {"1.5e-3", "0.0015"}, {"-7", "-7"}, {"0e5", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<BigDecimalValue> d = BigDecimalValue::parse(c.text);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->to_string(), c.plain);
  }
  EXPECT_EQ(BigDecimalValue::from_int64(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_EQ(BigDecimalValue::from_uint64(UINT64_MAX).to_string(), "18446744073709551615");
  EXPECT_EQ(BigDecimalValue::parse("1.5")->debug_string(), "BigDecimalValue(BigDecimal(\"1.5\"))");
}

TEST(BigDecimalTest, RefusesBadTexts) {
  const char* const cases[] = {
      "", "+", "-", ".", "+.", "1.2.3", "1e", "1e+", "1e1.5", "abc", " 1", "1 ", "1_000", "0x10", "1,5", "--1",
      // Exponents that would expand the number beyond a few thousand digits.
      "1e999999999", "1e-999999999", "1e9223372036854775808", "1e4097", "1e-4097",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<BigDecimalValue> d = BigDecimalValue::parse(text);
    ASSERT_FALSE(d.ok()) << d->to_string();
    EXPECT_EQ(d.error().kind(), ErrorCode::Kind::InvalidValue);
  }
  // The bound itself is fine.
  EXPECT_TRUE(BigDecimalValue::parse("1e4095").ok());
  EXPECT_TRUE(BigDecimalValue::parse("1e-4096").ok());
}

TEST(BigDecimalTest, EqualityIsNumeric) {
  EXPECT_EQ(*BigDecimalValue::parse("1.50"), *BigDecimalValue::parse("1.5"));
  EXPECT_EQ(*BigDecimalValue::parse("0.00"), *BigDecimalValue::parse("-0"));
  EXPECT_EQ(*BigDecimalValue::parse("1e2"), *BigDecimalValue::parse("100.0"));
  EXPECT_FALSE(*BigDecimalValue::parse("-1") == *BigDecimalValue::parse("1"));
  EXPECT_FALSE(*BigDecimalValue::parse("1.05") == *BigDecimalValue::parse("1.5"));
}

// ---------------------------------------------------------------------------
// Blobs and arrays

TEST(ExtendTypesTest, DebugForms) {
  const BlobValue inline_blob{InlineBlobValue{{104, 105}}};
  const BlobValue locator{BlobLocator{42}};
  const ArrayValue<float> floats{{1.0f, 2.5f, 1e-5f}};
  const ArrayValue<int32_t> ints{{-1, 2}};
  const StringArrayValue strings{{"a", "b\"c"}};
  EXPECT_EQ(inline_blob.debug_string(), "Inline(InlineBlobValue([104, 105]))");
  EXPECT_EQ(locator.debug_string(), "Locator(BlobLocator { guid: 42 })");
  EXPECT_EQ(floats.debug_string(), "ArrayValue { vals: [1.0, 2.5, 1e-5] }");
  EXPECT_EQ(ints.debug_string(), "ArrayValue { vals: [-1, 2] }");
  EXPECT_EQ(ArrayValue<int64_t>().debug_string(), "ArrayValue { vals: [] }");
  EXPECT_EQ(strings.debug_string(), "StringArrayValue([\"a\", \"b\\\"c\"])");
}

}  // namespace
}  // namespace velmora
