#pragma once

// The protobuf wire format at the byte level: keys, varints, fixed-width
// little-endian numbers. Shared by the message decoder and encoder.
//
//   key      := varint(field_number << 3 | wire_type)
//   varint   := 7 bits per byte, low group first, high bit set on every byte
//               but the last; at most 10 bytes for 64 bits
//   fixed32  := 4 bytes little-endian      fixed64 := 8 bytes little-endian
//   delimited:= varint(length) followed by that many bytes

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::proto {

// Wire types of a field key. The values are part of the protobuf wire format
// and must not change.
enum class WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup",
// "ThirtyTwoBit" (the spelling used in decode error texts).
std::string_view wire_type_name(WireType type);

inline constexpr uint32_t kMaxFieldNumber = (uint32_t{1} << 29) - 1;
inline constexpr size_t kMaxVarintLength = 10;

// Number of bytes the varint of `value` takes (1 to 10).
size_t varint_length(uint64_t value);

void put_varint(std::string& out, uint64_t value);
void put_key(std::string& out, uint32_t field_number, WireType type);
void put_fixed32_le(std::string& out, uint32_t value);
void put_fixed64_le(std::string& out, uint64_t value);

}  // namespace velmora::proto
