/*
 * Converts between raw bytes and hex text, so tests can write wire data as readable pairs and
 * print it back.
 */
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace velmora::proto::testing {

// "08 AC 02" -> the three bytes; blanks are ignored.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  // nibble holds the high digit until its partner arrives, and -1 means no digit is pending. For
  // example, "08 AC 02" gives 0x08, 0xAC, 0x02, and a lone trailing digit is dropped.
  int nibble = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// The bytes as upper-case hex pairs separated by blanks.
inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // A blank goes only between pairs, so the text has no leading or trailing space.
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace velmora::proto::testing
