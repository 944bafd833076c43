#pragma once

// Builds MessagePack documents for the reader tests with msgpack-cxx's packer,
// plus raw bytes where the packer would pick another encoding (it writes an
// integral float as an integer, and pack_int8(5) as a positive fixint).

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include <msgpack.hpp>

namespace velmora::msgpack::testing {

class Doc {
 public:
  Doc() : pk_(&buf_) {}
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  Doc& array(uint32_t n) { pk_.pack_array(n); return *this; }
  Doc& map(uint32_t n) { pk_.pack_map(n); return *this; }
  Doc& str(std::string_view s) {
    pk_.pack_str(static_cast<uint32_t>(s.size()));
    pk_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
    return *this;
  }
  Doc& bin(std::string_view s) {
    pk_.pack_bin(static_cast<uint32_t>(s.size()));
    pk_.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
    return *this;
  }
  // Smallest encoding: positive fixint or uint 8..64 for values >= 0.
  Doc& uint(uint64_t v) { pk_.pack_uint64(v); return *this; }
  // Smallest encoding; non-negative values come out in the unsigned family.
  Doc& sint(int64_t v) { pk_.pack_int64(v); return *this; }
  // The int 8 marker 0xd0, whatever the value.
  Doc& int8(int8_t v) { pk_.pack_fix_int8(v); return *this; }
  Doc& nil() { pk_.pack_nil(); return *this; }
  Doc& boolean(bool v) { v ? pk_.pack_true() : pk_.pack_false(); return *this; }
  Doc& f32(float v) {
    const uint32_t b = std::bit_cast<uint32_t>(v);
    const char bytes[] = {static_cast<char>(0xca), static_cast<char>(b >> 24), static_cast<char>(b >> 16),
                          static_cast<char>(b >> 8), static_cast<char>(b)};
    return raw(std::string_view(bytes, sizeof(bytes)));
  }
  Doc& f64(double v) {
    const uint64_t b = std::bit_cast<uint64_t>(v);
    std::string s(1, static_cast<char>(0xcb));
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(b >> (8 * i)));
    return raw(s);
  }
  Doc& ext(int8_t type, std::string_view data) {
    pk_.pack_ext(data.size(), type);
    pk_.pack_ext_body(data.data(), static_cast<uint32_t>(data.size()));
    return *this;
  }
  Doc& raw(std::string_view bytes) { buf_.write(bytes.data(), bytes.size()); return *this; }
  // Hex digits, blanks ignored: "92 91 a1 61".
  Doc& hex(std::string_view digits) { return raw(from_hex(digits)); }

  std::string bytes() const { return std::string(buf_.data(), buf_.size()); }

  static std::string from_hex(std::string_view digits) {
    std::string out;
    int hi = -1;
    for (char c : digits) {
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else continue;
      if (hi < 0) {
        hi = v;
      } else {
        out.push_back(static_cast<char>(hi << 4 | v));
        hi = -1;
      }
    }
    return out;
  }

 private:
  ::msgpack::sbuffer buf_;
  ::msgpack::packer<::msgpack::sbuffer> pk_;
};

inline std::string hex(std::string_view digits) { return Doc::from_hex(digits); }

}  // namespace velmora::msgpack::testing
