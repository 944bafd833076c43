#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/error/result.h"

namespace velmora::number_parse {

// Strict decimal integer: an optional '+', or a '-' for signed types only,
// then one or more digits 0-9 and nothing else (no blanks, no "0x", no
// separators). The value must fit in T.
//
// Fails with ValueTransformError "Fail to parse int: <description>", where the
// description is one of "cannot parse integer from empty string", "invalid
// digit found in string" (a sign alone counts as one), "number too large to
// fit in target type" or "number too small to fit in target type". Digits are
// read left to right and the first fault found decides the description.
// Allocates nothing on success.
//
// Instantiated for int8_t..int64_t and uint8_t..uint64_t.
template <class T>
Result<T> parse_int(std::string_view text);

// Strict decimal floating-point text: an optional sign, then "inf",
// "infinity" or "nan" in any letter case, or digits with an optional '.'
// (at least one digit on either side) and an optional exponent (e or E, an
// optional sign, one or more digits). Nothing else, no blanks. The value is
// rounded to nearest; a magnitude beyond the type's range gives an infinity
// and one below its smallest subnormal gives a zero, both signed.
//
// Fails with ValueTransformError "Fail to parse float: <description>":
// "cannot parse float from empty string" or "invalid float literal".
// parse_f32 rounds the text once, straight to single precision. Allocates
// nothing on success.
Result<float> parse_f32(std::string_view text);
Result<double> parse_f64(std::string_view text);

// The common texts of the two readings above, for callers that read many
// cells: the same value for the texts they take, nullopt for every other
// text, valid or not, which the full reading then judges.

// At most digits10 digits after the sign parse_int allows: no value of them
// can leave T.
template <class T>
inline std::optional<T> parse_plain_int(std::string_view text) {
  using U = std::make_unsigned_t<T>;
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '+') {
    i = 1;
  } else if (!text.empty() && text[0] == '-' && std::is_signed_v<T>) {
    negative = true;
    i = 1;
  }
  const size_t digits = text.size() - i;
  if (digits == 0 || digits > static_cast<size_t>(std::numeric_limits<T>::digits10)) return std::nullopt;
  U magnitude = 0;
  for (; i < text.size(); ++i) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i])) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    magnitude = static_cast<U>(magnitude * 10 + digit);
  }
  return static_cast<T>(negative ? static_cast<U>(U(0) - magnitude) : magnitude);
}

namespace detail {

// The n (1 to 8) bytes at p as the decimal number they spell, read as one
// little-endian word: the 8 bytes from p are loaded, and those past the n
// are dropped. False when one of the n is no digit.
inline bool word_digits(const char* p, size_t n, uint64_t& value) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  // The digits to the top of the word, zeros below them: the first digit,
  // the lowest address, is the most significant and the zeros lead.
  const unsigned shift = static_cast<unsigned>(64 - 8 * n);
  word <<= shift;
  const uint64_t d = word - (uint64_t{0x3030303030303030} << shift);
  // A byte below '0' leaves a high nibble (and borrows only from the bytes
  // above it), one above '9' gets one from the added 6.
  if (((d | (d + 0x0606060606060606)) & 0xF0F0F0F0F0F0F0F0) != 0) return false;
  // Pairs, then fours, then the eight digits.
  uint64_t v = d * 10 + (d >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (uint64_t{1000000} << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (uint64_t{10000} << 32)))) >>
      32;
  value = v;
  return true;
}

}  // namespace detail

// parse_plain_int for a text whose kPaddedReadAhead bytes from its start may
// be read whatever its length (a field of the CSV reader, whose buffer has
// room past its last byte): up to 16 digits are read a word of eight at a
// time, with no loop over the digits, whose count varies from text to text.
// The same value, or nullopt, as parse_plain_int.
inline constexpr size_t kPaddedReadAhead = 16;

template <class T>
inline std::optional<T> parse_plain_int_padded(std::string_view text) {
  if constexpr (std::endian::native != std::endian::little) {
    return parse_plain_int<T>(text);
  } else {
    using U = std::make_unsigned_t<T>;
    const char* p = text.data();
    size_t n = text.size();
    bool negative = false;
    if (n != 0 && (p[0] == '+' || (std::is_signed_v<T> && p[0] == '-'))) {
      negative = p[0] == '-';
      ++p;
      --n;
    }
    // Up to 16 digits, and no more than T always holds.
    constexpr size_t kWordDigits = std::min<size_t>(16, std::numeric_limits<T>::digits10);
    if (n == 0 || n > kWordDigits) return parse_plain_int<T>(text);
    uint64_t magnitude = 0;
    if (n <= 8) {
      if (!detail::word_digits(p, n, magnitude)) return std::nullopt;
    } else {
      uint64_t high = 0;
      uint64_t low = 0;
      if (!detail::word_digits(p, n - 8, high) || !detail::word_digits(p + n - 8, 8, low)) return std::nullopt;
      magnitude = high * 100000000 + low;
    }
    const U m = static_cast<U>(magnitude);
    return static_cast<T>(negative ? static_cast<U>(U(0) - m) : m);
  }
}

namespace detail {

// The integers and the powers of ten that F represents exactly.
template <class F>
struct ExactFloat;

template <>
struct ExactFloat<double> {
  static constexpr uint64_t kMaxMantissa = uint64_t{1} << 53;
  static constexpr size_t kMaxPower = 22;
  static constexpr double kPowers[kMaxPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
};

template <>
struct ExactFloat<float> {
  static constexpr uint64_t kMaxMantissa = uint64_t{1} << 24;
  static constexpr size_t kMaxPower = 10;
  static constexpr float kPowers[kMaxPower + 1] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                                   1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
};

}  // namespace detail

// An optional sign, then a plain decimal, digits with an optional '.', that
// converts exactly: at most 19 digits in all, which as one integer F holds
// exactly, and at most kMaxPower of them after the point. That integer
// divided by a power of ten that F holds exactly is one correctly rounded
// operation, so the result is the value the full reading rounds to
// (Clinger's fast path).
template <class F>
inline std::optional<F> parse_plain_decimal(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '-' || *p == '+')) ++p;
  uint64_t digits = 0;  // wraps past 19 digits, but is then not used
  const char* const int_start = p;
  for (; p != end; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    if (digit > 9) break;
    digits = digits * 10 + digit;
  }
  const size_t int_digits = static_cast<size_t>(p - int_start);
  size_t frac_digits = 0;
  if (p != end && *p == '.') {
    const char* const frac_start = ++p;
    for (; p != end; ++p) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
      if (digit > 9) break;
      digits = digits * 10 + digit;
    }
    frac_digits = static_cast<size_t>(p - frac_start);
  }
  if (p != end || int_digits + frac_digits == 0 || int_digits + frac_digits > 19) return std::nullopt;
  if (digits > detail::ExactFloat<F>::kMaxMantissa || frac_digits > detail::ExactFloat<F>::kMaxPower) {
    return std::nullopt;
  }
  const F value = static_cast<F>(digits) / detail::ExactFloat<F>::kPowers[frac_digits];
  return negative ? -value : value;
}

}  // namespace velmora::number_parse
