/*
 * Writes bytes as spaced upper-case hex for log lines; hex_format builds a fresh string through
 * append_hex_format, which sizes the output once and fills it in place.
 */
#include "store/kv/utils/common.h"

namespace velmora::kv {

void append_hex_format(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes.empty()) return;
  const size_t start = out.size();
  // Three characters per byte, less the missing trailing blank: three bytes need 8 characters, as
  // in "00 0F AB".
  out.resize(start + bytes.size() * 3 - 1);
  char* p = out.data() + start;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *p++ = ' ';
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0x0F];
  }
}

std::string hex_format(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex_format(out, bytes);
  return out;
}

}  // namespace velmora::kv
