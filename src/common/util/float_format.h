#pragma once

#include <string>

namespace velmora::text {

// Text forms of floating-point numbers. Both use the shortest decimal digits
// that read back as the same value of the argument's own width (a float is
// never widened to double first, so 0.1f gives "0.1").
//
// Display form: plain decimal notation, never an exponent; a whole value has
// no fractional part. 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001",
// 2.0 -> "2", -0.0 -> "-0", NaN -> "NaN", infinities "inf" and "-inf".
//
// Debug form: as the display form, but a whole value keeps ".0", and values
// whose decimal exponent is below -4 or at least 16 use exponent notation
// without a '+' or leading zeros in the exponent. 1.0 -> "1.0",
// -0.0 -> "-0.0", 0.0001 -> "0.0001", 1e-5 -> "1e-5", 1e16 -> "1e16",
// 1.5e16 -> "1.5e16". NaN and infinities as in the display form.
//
// The append_ variants append to `out`.
void append_f64_display(std::string& out, double value);
void append_f64_debug(std::string& out, double value);
void append_f32_display(std::string& out, float value);
void append_f32_debug(std::string& out, float value);

std::string f64_display(double value);
std::string f64_debug(double value);
std::string f32_display(float value);
std::string f32_debug(float value);

}  // namespace velmora::text
