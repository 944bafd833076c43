/*
 * Strict decimal parsing into integers and floats, returning a Result that carries an error on
 * failure. Each reading first tries the header's inline fast path and falls through to the full
 * checks here only when that gives nullopt. The full checks validate the grammar themselves and
 * pick the error description. For floats, the checked text is then handed to from_chars for
 * rounding. parse_int is a template defined here and explicitly instantiated for the eight
 * fixed-width types.
 */
#include "common/util/number_parse.h"

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>

#include "common/error/error_into.h"

namespace velmora::number_parse {

namespace {

// The header documents these exact description texts.
constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
constexpr std::string_view kIntTooSmall = "number too small to fit in target type";
constexpr std::string_view kFloatEmpty = "cannot parse float from empty string";
constexpr std::string_view kFloatInvalid = "invalid float literal";

// `lower` must already be lower case; only ASCII A-Z are folded, so "INF" and "Infinity" both
// match.
bool equals_ignore_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class F>
Result<F> parse_float(std::string_view text) {
  // Plain decimals that convert exactly return here; every other text, including the empty one, is
  // judged below.
  if (const std::optional<F> plain = parse_plain_decimal<F>(text)) return *plain;
  if (text.empty()) return Err(from_float_parse_error(kFloatEmpty));
  const bool negative = text[0] == '-';
  const size_t body_start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const std::string_view body = text.substr(body_start);

  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    // The sign applies to infinity and NaN alike, so "-nan" gives a negative quiet NaN.
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (equals_ignore_case(body, "nan")) {
    return negative ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();
  }

  // The grammar is checked here because from_chars accepts a prefix and
  // spellings ("nan(...)", a dangling exponent) that are not numbers here.
  size_t i = 0;
  const size_t n = body.size();
  size_t int_digits = 0;
  size_t int_leading_zeros = 0;
  while (i < n && is_digit(body[i])) {
    // Zeros count as leading only while every digit so far is a zero: "0012" gives 2, "1002" gives
    // 0.
    if (body[i] == '0' && int_leading_zeros == int_digits) ++int_leading_zeros;
    ++int_digits;
    ++i;
  }
  size_t frac_digits = 0;
  size_t frac_leading_zeros = 0;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && is_digit(body[i])) {
      if (body[i] == '0' && frac_leading_zeros == frac_digits) ++frac_leading_zeros;
      ++frac_digits;
      ++i;
    }
  }
  // A lone "." or a text starting with the exponent, such as "e5", has no digits.
  if (int_digits + frac_digits == 0) return Err(from_float_parse_error(kFloatInvalid));
  // Saturated: any exponent beyond this bound already leaves every range.
  constexpr int64_t kExponentBound = 1'000'000'000;
  int64_t exponent = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) {
      exponent_negative = body[i] == '-';
      ++i;
    }
    // "1e" and "1e-" end without an exponent digit.
    if (i == n) return Err(from_float_parse_error(kFloatInvalid));
    while (i < n && is_digit(body[i])) {
      // Further digits are still consumed, but the value stops growing, so it stays near 1e10 at
      // most and int64 cannot overflow.
      if (exponent < kExponentBound) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != n) return Err(from_float_parse_error(kFloatInvalid));

  // from_chars takes a '-' but not a '+'.
  const std::string_view number = negative ? text : body;
  F value{};
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::general);
  // The grammar is already checked, so any unconsumed text means from_chars read the number
  // differently.
  if (ptr != number.data() + number.size()) return Err(from_float_parse_error(kFloatInvalid));
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset when the rounded result is an
    // infinity or a zero; which one follows from the decimal magnitude: a
    // number of at least 1 can only overflow, one below 1 only underflow.
    int64_t magnitude;  // decimal exponent of the first significant digit
    if (int_digits > int_leading_zeros) {
      // Example: "1e400" gives 1 - 1 + 400 = 400, so the result is infinity.
      magnitude = static_cast<int64_t>(int_digits - int_leading_zeros) - 1 + exponent;
    } else {
      // Example: "0.0001e-400" has three leading fraction zeros, giving -3 - 1 - 400 = -404, so
      // the result is zero.
      magnitude = -static_cast<int64_t>(frac_leading_zeros) - 1 + exponent;
    }
    if (magnitude >= 0) {
      value = std::numeric_limits<F>::infinity();
    } else {
      value = F(0);
    }
    if (negative) value = -value;
  } else if (ec != std::errc()) {
    return Err(from_float_parse_error(kFloatInvalid));
  }
  return value;
}

}  // namespace

template <class T>
Result<T> parse_int(std::string_view text) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using U = std::make_unsigned_t<T>;
  if (const std::optional<T> plain = parse_plain_int<T>(text)) return *plain;
  if (text.empty()) return Err(from_int_parse_error(kIntEmpty));

  bool negative = false;
  size_t i = 0;
  // '+' is accepted for every type, but '-' only for signed ones.
  if (text[0] == '+') {
    i = 1;
  } else if (text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    i = 1;
  }
  // A sign alone has no digit; for unsigned types a '-' stays in the digits
  // and fails there.
  if (i == text.size()) return Err(from_int_parse_error(kIntInvalidDigit));

  // The magnitude is gathered unsigned; the negative limit is one more than
  // the positive one.
  const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1)
                           : static_cast<U>(std::numeric_limits<T>::max());
  U magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_digit(c)) return Err(from_int_parse_error(kIntInvalidDigit));
    const U digit = static_cast<U>(c - '0');
    // Rejects the digit before it overflows: for int8_t "-129", limit 128, magnitude 12 > (128 -
    // 9) / 10 = 11, so it fails as too small.
    if (magnitude > static_cast<U>((limit - digit) / 10)) {
      return Err(from_int_parse_error(negative ? kIntTooSmall : kIntTooLarge));
    }
    magnitude = static_cast<U>(magnitude * 10 + digit);
  }
  // Negating in the unsigned type wraps, then the cast gives the signed value: magnitude 128
  // becomes -128 for int8_t.
  if (negative) return static_cast<T>(static_cast<U>(U(0) - magnitude));
  return static_cast<T>(magnitude);
}

// These supply the definitions for the header's declaration; any other T fails to link.
template Result<int8_t> parse_int<int8_t>(std::string_view);
template Result<int16_t> parse_int<int16_t>(std::string_view);
template Result<int32_t> parse_int<int32_t>(std::string_view);
template Result<int64_t> parse_int<int64_t>(std::string_view);
template Result<uint8_t> parse_int<uint8_t>(std::string_view);
template Result<uint16_t> parse_int<uint16_t>(std::string_view);
template Result<uint32_t> parse_int<uint32_t>(std::string_view);
template Result<uint64_t> parse_int<uint64_t>(std::string_view);

Result<float> parse_f32(std::string_view text) { return parse_float<float>(text); }
Result<double> parse_f64(std::string_view text) { return parse_float<double>(text); }

}  // namespace velmora::number_parse
