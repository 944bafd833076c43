#pragma once

// Fixed-width integers as bytes, in either byte order. Header-only and free of
// dependencies: the key layouts, the storage codec and whatever decodes their
// bytes again all share these, and they sit in the per-row path, so each one
// compiles down to a byte swap and a move.
//
//   put_fixed<W>_<order>(out, v)    appends W/8 bytes to a caller-owned buffer
//   store_fixed<W>_<order>(p, v)    overwrites the W/8 bytes at p
//   load_fixed<W>_<order>(p)        reads the W/8 bytes at p
//   get_fixed<W>_<order>(in, &v)    reads from the front of `in` and advances
//                                   it; false, leaving `in` and v alone, when
//                                   fewer than W/8 bytes are left
//
// The pointer forms do no bounds check: the caller has the bytes in hand.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velmora {

namespace coding_internal {

template <class T>
constexpr T byte_swap(T v) {
  if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    static_assert(sizeof(T) == 8);
    return __builtin_bswap64(v);
  }
}

// The word whose native bytes are `v` in the wanted order; its own inverse.
template <std::endian kOrder, class T>
constexpr T ordered(T v) {
  if constexpr (std::endian::native == kOrder) {
    return v;
  } else {
    return byte_swap(v);
  }
}

template <std::endian kOrder, class T>
inline void store(uint8_t* p, T v) {
  v = ordered<kOrder>(v);
  std::memcpy(p, &v, sizeof v);
}

template <std::endian kOrder, class T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return ordered<kOrder>(v);
}

template <std::endian kOrder, class T>
inline void append(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof v];
  store<kOrder>(b, v);
  out.insert(out.end(), b, b + sizeof v);
}

template <std::endian kOrder, class T>
inline bool take(std::span<const uint8_t>& in, T* v) {
  if (in.size() < sizeof(T)) return false;
  *v = load<kOrder, T>(in.data());
  in = in.subspan(sizeof(T));
  return true;
}

inline constexpr std::endian kBig = std::endian::big;
inline constexpr std::endian kLittle = std::endian::little;

}  // namespace coding_internal

// Overwriters.
inline void store_fixed16_be(uint8_t* p, uint16_t v) { coding_internal::store<coding_internal::kBig>(p, v); }
inline void store_fixed16_le(uint8_t* p, uint16_t v) {
  coding_internal::store<coding_internal::kLittle>(p, v);
}
inline void store_fixed32_be(uint8_t* p, uint32_t v) { coding_internal::store<coding_internal::kBig>(p, v); }
inline void store_fixed32_le(uint8_t* p, uint32_t v) {
  coding_internal::store<coding_internal::kLittle>(p, v);
}
inline void store_fixed64_be(uint8_t* p, uint64_t v) { coding_internal::store<coding_internal::kBig>(p, v); }
inline void store_fixed64_le(uint8_t* p, uint64_t v) {
  coding_internal::store<coding_internal::kLittle>(p, v);
}

// Appenders.
inline void put_fixed8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_fixed16_be(std::vector<uint8_t>& out, uint16_t v) {
  coding_internal::append<coding_internal::kBig>(out, v);
}
inline void put_fixed16_le(std::vector<uint8_t>& out, uint16_t v) {
  coding_internal::append<coding_internal::kLittle>(out, v);
}
inline void put_fixed32_be(std::vector<uint8_t>& out, uint32_t v) {
  coding_internal::append<coding_internal::kBig>(out, v);
}
inline void put_fixed32_le(std::vector<uint8_t>& out, uint32_t v) {
  coding_internal::append<coding_internal::kLittle>(out, v);
}
inline void put_fixed64_be(std::vector<uint8_t>& out, uint64_t v) {
  coding_internal::append<coding_internal::kBig>(out, v);
}
inline void put_fixed64_le(std::vector<uint8_t>& out, uint64_t v) {
  coding_internal::append<coding_internal::kLittle>(out, v);
}

// Pointer readers.
inline uint16_t load_fixed16_be(const uint8_t* p) {
  return coding_internal::load<coding_internal::kBig, uint16_t>(p);
}
inline uint16_t load_fixed16_le(const uint8_t* p) {
  return coding_internal::load<coding_internal::kLittle, uint16_t>(p);
}
inline uint32_t load_fixed32_be(const uint8_t* p) {
  return coding_internal::load<coding_internal::kBig, uint32_t>(p);
}
inline uint32_t load_fixed32_le(const uint8_t* p) {
  return coding_internal::load<coding_internal::kLittle, uint32_t>(p);
}
inline uint64_t load_fixed64_be(const uint8_t* p) {
  return coding_internal::load<coding_internal::kBig, uint64_t>(p);
}
inline uint64_t load_fixed64_le(const uint8_t* p) {
  return coding_internal::load<coding_internal::kLittle, uint64_t>(p);
}

// Cursor readers.
inline bool get_fixed8(std::span<const uint8_t>& in, uint8_t* v) {
  if (in.empty()) return false;
  *v = in.front();
  in = in.subspan(1);
  return true;
}
inline bool get_fixed16_be(std::span<const uint8_t>& in, uint16_t* v) {
  return coding_internal::take<coding_internal::kBig>(in, v);
}
inline bool get_fixed16_le(std::span<const uint8_t>& in, uint16_t* v) {
  return coding_internal::take<coding_internal::kLittle>(in, v);
}
inline bool get_fixed32_be(std::span<const uint8_t>& in, uint32_t* v) {
  return coding_internal::take<coding_internal::kBig>(in, v);
}
inline bool get_fixed32_le(std::span<const uint8_t>& in, uint32_t* v) {
  return coding_internal::take<coding_internal::kLittle>(in, v);
}
inline bool get_fixed64_be(std::span<const uint8_t>& in, uint64_t* v) {
  return coding_internal::take<coding_internal::kBig>(in, v);
}
inline bool get_fixed64_le(std::span<const uint8_t>& in, uint64_t* v) {
  return coding_internal::take<coding_internal::kLittle>(in, v);
}

}  // namespace velmora
