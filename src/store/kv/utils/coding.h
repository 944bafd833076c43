#pragma once

// The storage codec's byte buffer and its order-preserving number transforms.
// The fixed-width byte writers and readers live in common/util/coding.h.

#include <bit>
#include <cstdint>
#include <vector>

#include "common/util/coding.h"

namespace velmora::kv {

using Bytes = std::vector<uint8_t>;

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
