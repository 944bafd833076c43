#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "common/data_type/value.h"

namespace velmora {

// Bytes from blank-separated hex pairs: "00 0C FF".
inline std::vector<uint8_t> hex_bytes(std::string_view text) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

// GoogleTest prints values in their debug form.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }
inline void PrintTo(const ValueType& t, std::ostream* os) { *os << t.debug_string(); }

}  // namespace velmora
