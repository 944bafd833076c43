#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/data_type/vertex.h"

namespace velmora {

// The server's identifier of an edge. `combined_rank` is a word of bit
// fields, kept signed because the server exchanges it as a signed number:
// bit 63 the rank sign, bit 62 the direction (0 out-edge, 1 in-edge), bits
// 48..61 the edge type id, bits 0..47 the rank's magnitude. For an in-edge
// `src_vertex_key` holds the edge's destination and `dst_vertex_key` its
// source. No field is validated. The bit layout is part of the stored format
// and must not change.
struct EdgeKey {
  static constexpr int kRankSignShift = 63;
  static constexpr int kInEdgeShift = 62;
  static constexpr int kTypeShift = 48;
  static constexpr uint64_t kTypeMask = 0x3FFF;
  static constexpr uint64_t kRankMask = (uint64_t{1} << kTypeShift) - 1;

  VertexKey src_vertex_key;
  VertexKey dst_vertex_key;
  int64_t combined_rank = 0;

  constexpr EdgeKey() = default;
  constexpr EdgeKey(VertexKey src, VertexKey dst, int64_t combined) noexcept
      : src_vertex_key(src), dst_vertex_key(dst), combined_rank(combined) {}
  // The key of an edge of type `edge_type_id` with rank `rank`, stored under
  // `src` as the out-edge or, with `in_edge`, as the in-edge (then `src` is
  // the edge's destination and `dst` its source, as above).
  constexpr EdgeKey(VertexKey src, VertexKey dst, uint32_t edge_type_id, bool in_edge, int64_t rank) noexcept
      : EdgeKey(src, dst, combine_rank(edge_type_id, in_edge, rank)) {}

  // combined_rank from its parts: the sign of `rank`, the direction, the low
  // 14 bits of the edge type id and the low 48 bits of the rank's magnitude
  // (taken on unsigned words, so INT64_MIN has a magnitude too).
  static constexpr int64_t combine_rank(uint32_t edge_type_id, bool in_edge, int64_t rank) {
    const uint64_t magnitude = rank < 0 ? uint64_t{0} - static_cast<uint64_t>(rank) : static_cast<uint64_t>(rank);
    const uint64_t bits = ((uint64_t{edge_type_id} & kTypeMask) << kTypeShift) |
                          (uint64_t{in_edge} << kInEdgeShift) | (uint64_t{rank < 0} << kRankSignShift) |
                          (magnitude & kRankMask);
    return static_cast<int64_t>(bits);
  }

  constexpr uint64_t rank_bits() const { return static_cast<uint64_t>(combined_rank); }
  constexpr uint16_t type_id() const { return static_cast<uint16_t>((rank_bits() >> kTypeShift) & kTypeMask); }
  constexpr bool is_in_edge() const { return (rank_bits() >> kInEdgeShift) & 1; }
  constexpr bool rank_is_negative() const { return rank_bits() >> kRankSignShift; }
  // The signed rank: the magnitude, negated when the sign bit is set (a set
  // sign with magnitude 0 reads as 0).
  constexpr int64_t rank() const {
    const uint64_t magnitude = rank_bits() & kRankMask;
    return rank_is_negative() ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }

  // The edge key of graph `id`: 28 bytes, 36 with `with_rank` (layout in
  // edge.cpp).
  std::vector<uint8_t> encode(uint32_t id, bool with_rank) const;
  void append_encoded(uint32_t id, bool with_rank, std::vector<uint8_t>& out) const;

  // The edge type-prefix key of graph `id`: 28 bytes, 36 with `with_rank`.
  std::vector<uint8_t> encode_type_prefix(uint32_t id, bool with_rank) const;
  void append_encoded_type_prefix(uint32_t id, bool with_rank, std::vector<uint8_t>& out) const;

  // Either key written to `key`, for a row loop that keeps its keys in fixed
  // arrays; each returns the key's length.
  static constexpr size_t kMaxEncodedSize = 36;
  size_t store_encoded(uint32_t id, bool with_rank, uint8_t (&key)[kMaxEncodedSize]) const;
  size_t store_encoded_type_prefix(uint32_t id, bool with_rank, uint8_t (&key)[kMaxEncodedSize]) const;

  // EdgeKey { src_vertex_key: VertexKey(1), dst_vertex_key: VertexKey(2),
  // combined_rank: -5 }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend constexpr bool operator==(const EdgeKey& a, const EdgeKey& b) = default;
};

// An edge of a query result: its key and its property values.
struct Edge {
  EdgeKey edge_id;
  std::vector<Value> properties;

  Edge();
  Edge(EdgeKey edge_id, std::vector<Value> properties);
  Edge(const Edge&);
  Edge(Edge&&) noexcept;
  Edge& operator=(const Edge&);
  Edge& operator=(Edge&&) noexcept;
  ~Edge();

  // Edge { edge_id: EdgeKey { ... }, properties: [...] }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const Edge& a, const Edge& b);
};

}  // namespace velmora
