/*
 * Appends protobuf wire-format pieces (varints, field keys and little-endian fixed-width numbers)
 * to a caller's string, and names wire types for error texts. put_key encodes through put_varint,
 * and varint_length predicts put_varint's byte count without writing anything.
 */
#include "common/proto/wire_format.h"

namespace velmora::proto {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::kVarint: return "Varint";
    case WireType::kSixtyFourBit: return "SixtyFourBit";
    case WireType::kLengthDelimited: return "LengthDelimited";
    case WireType::kStartGroup: return "StartGroup";
    case WireType::kEndGroup: return "EndGroup";
    case WireType::kThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only when `type` holds a number outside the six enumerators.
  return "Unknown";
}

size_t varint_length(uint64_t value) {
  // Each further 7-bit group adds a byte: 300 is at least 0x80, shifts to 2, and gives 2.
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::string& out, uint64_t value) {
  char buf[kMaxVarintLength];
  size_t n = 0;
  while (value >= 0x80) {
    // Low 7 bits go first, with the continuation bit set. 300 becomes the bytes 0xAC, 0x02.
    buf[n++] = static_cast<char>(static_cast<uint8_t>(value) | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<char>(static_cast<uint8_t>(value));
  out.append(buf, n);
}

void put_key(std::string& out, uint32_t field_number, WireType type) {
  // Field 1 with LengthDelimited gives the key 1 << 3 | 2 = 10, one byte. Widening to 64 bits
  // keeps the shift from losing high bits of any uint32.
  put_varint(out, (uint64_t{field_number} << 3) | static_cast<uint8_t>(type));
}

void put_fixed32_le(std::string& out, uint32_t value) {
  char buf[4];
  // Byte i takes bits 8i to 8i + 7, so 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
  out.append(buf, 4);
}

void put_fixed64_le(std::string& out, uint64_t value) {
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
  out.append(buf, 8);
}

}  // namespace velmora::proto
