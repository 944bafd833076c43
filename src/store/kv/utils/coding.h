#pragma once

// Fixed-width byte writers and the order-preserving number transforms of the
// storage codec. Every writer appends to a caller-owned buffer; none of them
// allocates beyond the buffer's own growth.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::kv {

using Bytes = std::vector<uint8_t>;

inline void put_fixed8(Bytes& out, uint8_t value) { out.push_back(value); }

inline void put_fixed16_be(Bytes& out, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out.insert(out.end(), b, b + 2);
}

inline void put_fixed32_be(Bytes& out, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out.insert(out.end(), b, b + 4);
}

inline void put_fixed64_be(Bytes& out, uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  out.insert(out.end(), b, b + 8);
}

inline void put_fixed32_le(Bytes& out, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  out.insert(out.end(), b, b + 4);
}

inline void put_fixed64_le(Bytes& out, uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  out.insert(out.end(), b, b + 8);
}

// Overwriters: the bytes at p[0..width) must already exist in the buffer.
// Each stores one whole word in the wanted byte order.
inline void store_fixed32_le(uint8_t* p, uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  std::memcpy(p, &value, sizeof value);
}
inline void store_fixed64_le(uint8_t* p, uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  std::memcpy(p, &value, sizeof value);
}
inline void store_fixed64_be(uint8_t* p, uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  std::memcpy(p, &value, sizeof value);
}
inline void store_fixed32_be(uint8_t* p, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
  std::memcpy(p, &value, sizeof value);
}

// Order-preserving transforms: for numbers a < b of one type, the big-endian
// bytes of the transformed a sort below those of the transformed b.
//
// Signed integers flip the sign bit, so negative numbers land below positive
// ones while two's complement keeps the order within each half.
constexpr uint64_t order_preserving_i64(int64_t v) {
  return static_cast<uint64_t>(v) ^ 0x8000000000000000ULL;
}
constexpr uint32_t order_preserving_i32(int32_t v) {
  return static_cast<uint32_t>(v) ^ 0x80000000U;
}

// IEEE 754 numbers: a non-negative number gets its sign bit set, which puts
// it above every negative one; a negative number has all bits inverted, which
// both clears the sign bit and reverses the order of the magnitudes. -0.0
// therefore sorts just below +0.0; NaNs land beyond the infinities of their
// sign.
inline uint32_t order_preserving_f32(float v) {
  const uint32_t b = std::bit_cast<uint32_t>(v);
  return (b & 0x80000000U) ? ~b : (b | 0x80000000U);
}
inline uint64_t order_preserving_f64(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b & 0x8000000000000000ULL) ? ~b : (b | 0x8000000000000000ULL);
}

}  // namespace velmora::kv
