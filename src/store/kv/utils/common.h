#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velmora::kv {

// Hexadecimal text of bytes for log lines: each byte as two upper-case digits,
// bytes separated by one blank, no blank at either end. {00, 0F, AB} gives
// "00 0F AB"; no bytes give "".
std::string hex_format(std::span<const uint8_t> bytes);
// Appends the same text to `out`.
void append_hex_format(std::string& out, std::span<const uint8_t> bytes);

}  // namespace velmora::kv
