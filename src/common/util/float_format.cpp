#include "common/util/float_format.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace velmora::text {

namespace {

// Both forms are laid out from the shortest round-trip digits in scientific
// notation, d[.ddd]e±XX, which to_chars gives for the argument's own width.
// Fixed notation from to_chars would not do: it picks the digits closest to
// the binary value (1e20f would come out as 100000002004087734272).
template <class F>
void append_float(std::string& out, F value, bool debug) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  // 64 bytes hold every double in this notation ("-d.16digitse-308").
  const std::string_view sci(buf, static_cast<size_t>(result.ptr - buf));

  size_t pos = 0;
  const bool negative = sci[pos] == '-';
  if (negative) ++pos;
  char digits[24];
  size_t n = 0;
  while (pos < sci.size() && sci[pos] != 'e') {
    if (sci[pos] != '.') digits[n++] = sci[pos];
    ++pos;
  }
  ++pos;  // 'e'
  const bool exp_negative = sci[pos] == '-';
  ++pos;  // sign
  int exp = 0;
  for (; pos < sci.size(); ++pos) exp = exp * 10 + (sci[pos] - '0');
  if (exp_negative) exp = -exp;
  // The value is 0.d1d2...dn times 10^(exp + 1).
  const std::string_view d(digits, n);

  if (negative) out.push_back('-');
  if (debug && (exp < -4 || exp >= 16)) {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    char exp_buf[8];
    const auto exp_end = std::to_chars(exp_buf, exp_buf + sizeof(exp_buf), exp).ptr;
    out.append(exp_buf, exp_end);
    return;
  }
  if (exp >= 0) {
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (n <= int_len) {
      out.append(d);
      out.append(int_len - n, '0');
      if (debug) out += ".0";
    } else {
      out.append(d.substr(0, int_len));
      out.push_back('.');
      out.append(d.substr(int_len));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(d);
  }
}

}  // namespace

void append_f64_display(std::string& out, double value) { append_float(out, value, false); }
void append_f64_debug(std::string& out, double value) { append_float(out, value, true); }
void append_f32_display(std::string& out, float value) { append_float(out, value, false); }
void append_f32_debug(std::string& out, float value) { append_float(out, value, true); }

std::string f64_display(double value) {
  std::string out;
  append_f64_display(out, value);
  return out;
}

std::string f64_debug(double value) {
  std::string out;
  append_f64_debug(out, value);
  return out;
}

std::string f32_display(float value) {
  std::string out;
  append_f32_display(out, value);
  return out;
}

std::string f32_debug(float value) {
  std::string out;
  append_f32_debug(out, value);
  return out;
}

}  // namespace velmora::text
