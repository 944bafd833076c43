#pragma once

// A record as the sorter holds it in memory and in its run files:
//
//   varint64  key size k
//   k bytes   the sort key
//   varint64  body size b
//   b bytes   the body: the record as it goes into the output, encoded by
//             the output's CSV encoder, its LF included
//
// varint64: 7 bits per byte, least significant group first, high bit set on
// every byte but the last (at most 10 bytes). Run files live only while one
// sort runs, so this layout is free to change.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::zarn_sort {

inline constexpr size_t kMaxVarint64Size = 10;

inline size_t varint64_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline char* put_varint64(char* dst, uint64_t v) {
  while (v >= 0x80) {
    *dst++ = static_cast<char>(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  *dst++ = static_cast<char>(static_cast<uint8_t>(v));
  return dst;
}

// Reads a varint64 from in[*pos, in.size()) and advances *pos; false, with
// *pos unchanged, when the bytes end first or the number has more than ten
// bytes or 64 bits.
inline bool get_varint64(std::string_view in, size_t* pos, uint64_t* value) {
  uint64_t v = 0;
  size_t p = *pos;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= in.size()) return false;
    const uint8_t b = static_cast<uint8_t>(in[p++]);
    if (shift == 63 && b > 1) return false;
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) {
      *value = v;
      *pos = p;
      return true;
    }
  }
  return false;
}

// The size of a packed record of `key` and a body of `body_size` bytes.
inline size_t packed_size(std::string_view key, size_t body_size) {
  return varint64_size(key.size()) + key.size() + varint64_size(body_size) + body_size;
}

// Writes the sizes and the key of a packed record into `dst`, which has room
// for packed_size bytes; returns where its body goes.
inline char* write_packed_head(char* dst, std::string_view key, size_t body_size) {
  dst = put_varint64(dst, key.size());
  dst = std::copy(key.begin(), key.end(), dst);
  return put_varint64(dst, body_size);
}

struct PackedView {
  std::string_view key;
  std::string_view body;
  std::string_view whole;  // key and body with their sizes: the bytes to copy
};

enum class PackedParse { kOk, kNeedMore, kCorrupt };

// Parses the packed record at the start of `in`. kNeedMore when `in` ends
// inside it; then *needed, when known, is its whole size (0 otherwise).
inline PackedParse parse_packed(std::string_view in, PackedView* out, size_t* needed) {
  *needed = 0;
  size_t pos = 0;
  uint64_t key_size = 0;
  if (!get_varint64(in, &pos, &key_size)) {
    return in.size() < kMaxVarint64Size ? PackedParse::kNeedMore : PackedParse::kCorrupt;
  }
  if (key_size > in.size() - pos) {
    return key_size > (uint64_t{1} << 40) ? PackedParse::kCorrupt : PackedParse::kNeedMore;
  }
  const size_t key_at = pos;
  pos += key_size;
  uint64_t body_size = 0;
  if (!get_varint64(in, &pos, &body_size)) {
    return in.size() - pos < kMaxVarint64Size ? PackedParse::kNeedMore : PackedParse::kCorrupt;
  }
  if (body_size > (uint64_t{1} << 40)) return PackedParse::kCorrupt;
  if (body_size > in.size() - pos) {
    *needed = pos + body_size;
    return PackedParse::kNeedMore;
  }
  out->key = in.substr(key_at, key_size);
  out->body = in.substr(pos, body_size);
  out->whole = in.substr(0, pos + body_size);
  return PackedParse::kOk;
}

}  // namespace velmora::zarn_sort
