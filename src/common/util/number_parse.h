#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace velmora::number_parse
