#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error/result.h"

namespace velmora {

// Calendar arithmetic on the proleptic Gregorian calendar, in days since
// 1970-01-01 (after H. Hinnant's civil-date algorithms); all in integers, so
// no date depends on floating-point rounding. Inline: a date column converts
// one of these per row.
namespace calendar {

// The days from 1970-01-01 to the date, for a year of 0 to 9999 (the
// four-digit years every reader takes). The year is moved up by one era of
// 400 years, so that every division is one of a non-negative number.
inline int64_t days_from_civil(uint32_t year, uint32_t month, uint32_t day) {
  // Days from March 1 to the first of each month (March-based year).
  static constexpr uint16_t kDaysBefore[13] = {0, 306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
  const uint32_t y = year + 400 - (month <= 2 ? 1 : 0);
  const uint32_t era = y / 400;
  const uint32_t yoe = y - era * 400;
  const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + kDaysBefore[month] + day - 1;
  return static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468 - 146097;
}

inline bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace calendar

// A date-time without time zone: a proleptic Gregorian date, the seconds of
// the day and the nanoseconds. A parsed leap second (second 60) is kept as
// second 59 with the nanoseconds raised by 1,000,000,000. Values never hold a
// Timestamp, only the number made from it.
class Timestamp {
 public:
  // 1970-01-01 00:00:00.
  Timestamp() = default;

  // Reads a date, a date-time or a time of day. The text picks one list of
  // formats by its characters: a ':' and also a '-' or '/' gives the
  // date-time list, a ':' alone the time list (the date is 1970-01-01), no
  // ':' the date list (the time is 00:00:00). The first format of that list
  // that consumes the whole text wins; no other list is tried. Blanks are
  // skipped before every number (not after the text). A year is exactly four
  // digits without a sign; other numbers may have fewer digits than their
  // field's width. Fails with InvalidTimestamp whose message is the whole
  // text.
  static Result<Timestamp> parse(std::string_view text);

  // The two shapes nearly every cell of a date column has, "YYYY-MM-DD" and
  // "YYYY-MM-DD HH:MM:SS", all digits, read as parse reads them (the first
  // format of their list, field for field, with build's range checks).
  // nullopt for any other text, a field out of range or a leap second: parse
  // then has the verdict, so results and errors stay the general reader's.
  static std::optional<Timestamp> parse_common_shape(std::string_view text);

  // The date-time `ms` milliseconds after 1970-01-01 00:00:00.000 (before it
  // when negative). Fails with InvalidTimestamp outside 0000-01-01 to
  // 3000-12-31 23:59:59.999.
  static Result<Timestamp> from_milli_seconds(int64_t ms);

  // Whole seconds since 1970-01-01 00:00:00, counting the date-time as UTC,
  // the fraction dropped (rounded down); an earlier instant gives the two's
  // complement of its negative count.
  uint64_t to_unix_seconds() const {
    return static_cast<uint64_t>(days_) * uint64_t{86400} + secs_;
  }

  // "%Y-%m-%d %H:%M:%S%.3f", "%Y-%m-%d", "%H:%M:%S" and
  // "%Y-%m-%dT%H:%M:%S%.3f%z" with the offset +0000. Fractions are cut, not
  // rounded.
  std::string to_timestamp_string() const;
  std::string to_date_string() const;
  std::string to_time_string() const;
  std::string to_datetime_string() const;

  int32_t year() const;
  uint32_t month() const;
  uint32_t day() const;
  uint32_t hour() const { return secs_ / 3600; }
  uint32_t minute() const { return secs_ / 60 % 60; }
  uint32_t second() const { return secs_ % 60; }
  // 0..999,999,999, or up to 1,999,999,999 within a leap second.
  uint32_t nanosecond() const { return nanos_; }
  int64_t days_since_epoch() const { return days_; }
  uint32_t seconds_of_day() const { return secs_; }

  friend bool operator==(const Timestamp& a, const Timestamp& b) = default;

 private:
  Timestamp(int64_t days, uint32_t secs, uint32_t nanos) : days_(days), secs_(secs), nanos_(nanos) {}

  friend struct TimestampBuilder;

  int64_t days_ = 0;   // days since 1970-01-01
  uint32_t secs_ = 0;  // 0..86399
  uint32_t nanos_ = 0;
};

namespace timestamp_internal {

static_assert(std::endian::native == std::endian::little, "the word readings take the first byte as the lowest");

inline uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Each byte of the little-endian word `w` that is no ASCII digit gives a
// non-zero byte. (A byte from 0xFA up carries into the next one; the caller
// only reads the bytes up to the first non-digit, so the carry is harmless.)
inline uint64_t non_digits(uint64_t w) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0;
  return ((w & kHigh) | (((w + 0x0606060606060606) & kHigh) >> 4)) ^ 0x3333333333333333;
}

}  // namespace timestamp_internal

[[gnu::always_inline]] inline std::optional<Timestamp> Timestamp::parse_common_shape(std::string_view text) {
  using timestamp_internal::load_word;
  using timestamp_internal::non_digits;
  if (text.size() != 10 && text.size() != 19) return std::nullopt;
  const char* const p = text.data();
  // "YYYY-MM-" as one word, its two '-' made '0', then "DD" from the word
  // that ends at the tenth byte: every test and number at once.
  constexpr uint64_t kDashes = (uint64_t{'-'} << 32) | (uint64_t{'-'} << 56);
  constexpr uint64_t kDashToZero = (uint64_t{'-' ^ '0'} << 32) | (uint64_t{'-' ^ '0'} << 56);
  const uint64_t head = load_word(p);
  if ((head & 0xFF0000FF00000000) != kDashes) return std::nullopt;
  const uint64_t head_digits = head ^ kDashToZero;
  const uint64_t day_word = load_word(p + 2) >> 48;
  if (non_digits(head_digits) != 0 || (non_digits(day_word) & 0xFFFF) != 0) return std::nullopt;
  // Each byte as its digit, then each byte as the two-digit number it starts.
  const uint64_t d = head_digits - 0x3030303030303030;
  const uint64_t pairs = d * 10 + (d >> 8);
  const auto century = static_cast<uint32_t>(pairs & 0xFF);
  const auto year_of_century = static_cast<uint32_t>((pairs >> 16) & 0xFF);
  const auto month = static_cast<uint32_t>((pairs >> 40) & 0xFF);
  const uint64_t dd = day_word - 0x3030;
  const auto day = static_cast<uint32_t>((dd & 0xFF) * 10 + (dd >> 8));
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const uint32_t year = century * 100 + year_of_century;
  if (day > 28 && day > calendar::days_in_month(year, month)) return std::nullopt;
  const int64_t days = calendar::days_from_civil(year, month, day);
  if (text.size() == 10) return Timestamp(days, 0, 0);

  if (p[10] != ' ' || p[13] != ':' || p[16] != ':') return std::nullopt;
  // The digit at p[i], or a value above 9.
  const auto digit = [p](size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(p[i])) - unsigned{'0'};
  };
  // The two digits at p[i], or a value above 99.
  const auto two_digits = [&](size_t i) {
    const unsigned tens = digit(i);
    const unsigned ones = digit(i + 1);
    return tens > 9 || ones > 9 ? 100u : tens * 10 + ones;
  };
  const unsigned hour = two_digits(11);
  const unsigned minute = two_digits(14);
  const unsigned second = two_digits(17);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return Timestamp(days, hour * 3600 + minute * 60 + second, 0);
}

// A UUID: 16 bytes in the order of its text form (most significant first).
struct UuidValue {
  std::array<uint8_t, 16> bytes{};

  // A random version-4 UUID from the operating system's random source. If the
  // source cannot be read the process stops with a message.
  static UuidValue create();

  // Accepts 32 hexadecimal digits, the 8-4-4-4-12 hyphenated form, that form
  // in braces, or that form after "urn:uuid:"; digits in either case. Fails
  // with InvalidExpression: "parsing <text quoted> as UUID fails, internal
  // error: <fault quoted>".
  static Result<UuidValue> parse_str(std::string_view text);

  // 36 characters, lower case, hyphenated.
  std::string to_string() const;
  void append_to_string(std::string& out) const;

  // UuidValue(00112233-4455-6677-8899-aabbccddeeff)
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const UuidValue& a, const UuidValue& b) = default;
};

// An exact decimal number: sign, unscaled digits and scale (the value is
// digits x 10^-scale; a negative scale multiplies by a power of ten). The
// digit text never has leading zeros ("0" for zero) and zero is never
// negative. Equality is numeric: 1.50 equals 1.5.
class BigDecimalValue {
 public:
  // Texts whose plain form would need more digits than this before or after
  // the point are refused instead of being expanded.
  static constexpr int64_t kMaxPlainDigits = 4096;

  BigDecimalValue() = default;  // 0

  // Decimal text: an optional sign, digits with an optional '.', at least one
  // digit in all, then an optional exponent (e or E, an optional sign,
  // digits). Nothing else, no blanks. Fails with InvalidValue whose message
  // describes the fault.
  static Result<BigDecimalValue> parse(std::string_view text);

  static BigDecimalValue from_int64(int64_t v);
  static BigDecimalValue from_uint64(uint64_t v);

  // Rounds to `prec` significant digits (half away from zero; fewer digits
  // are extended with zeros to `prec`), then sets the scale to exactly
  // `scale`: extra fraction digits are cut without rounding, missing ones
  // filled with zeros.
  void set_prec_and_scale(uint8_t prec, uint8_t scale);

  // Plain text: an optional '-', digits, and for a scale above 0 a '.' and
  // exactly scale digits; never an exponent.
  std::string to_string() const;
  void append_to_string(std::string& out) const;

  // BigDecimalValue(BigDecimal("1.5"))
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  bool is_negative() const { return negative_; }
  const std::string& digits() const { return digits_; }
  int64_t scale() const { return scale_; }

  friend bool operator==(const BigDecimalValue& a, const BigDecimalValue& b);

 private:
  BigDecimalValue(bool negative, std::string digits, int64_t scale)
      : negative_(negative), digits_(std::move(digits)), scale_(scale) {}

  bool is_zero() const { return digits_ == "0"; }

  bool negative_ = false;
  std::string digits_ = "0";
  int64_t scale_ = 0;
};

// The bytes of a blob held in the value itself.
struct InlineBlobValue {
  std::vector<uint8_t> bytes;

  friend bool operator==(const InlineBlobValue& a, const InlineBlobValue& b) = default;
};

// A blob stored elsewhere, named by its guid; only read from query results.
struct BlobLocator {
  uint64_t guid = 0;

  friend bool operator==(const BlobLocator& a, const BlobLocator& b) = default;
};

// A blob: Inline (index 0) or Locator (index 1).
struct BlobValue {
  std::variant<InlineBlobValue, BlobLocator> blob;

  bool is_inline() const { return blob.index() == 0; }
  const InlineBlobValue& as_inline() const { return std::get<0>(blob); }
  const BlobLocator& as_locator() const { return std::get<1>(blob); }

  // Inline(InlineBlobValue([104, 105])) or Locator(BlobLocator { guid: 42 })
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const BlobValue& a, const BlobValue& b) = default;
};

// A typed array, used with float, int32_t and int64_t.
template <class T>
struct ArrayValue {
  std::vector<T> vals;

  // ArrayValue { vals: [1.0, 2.5] }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const ArrayValue& a, const ArrayValue& b) = default;
};

extern template struct ArrayValue<float>;
extern template struct ArrayValue<int32_t>;
extern template struct ArrayValue<int64_t>;

// A list of strings.
struct StringArrayValue {
  std::vector<std::string> vals;

  // StringArrayValue(["a", "b"])
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const StringArrayValue& a, const StringArrayValue& b) = default;
};

}  // namespace velmora
