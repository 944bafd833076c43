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
// source. No field is validated.
struct EdgeKey {
  VertexKey src_vertex_key;
  VertexKey dst_vertex_key;
  int64_t combined_rank = 0;

  constexpr uint64_t rank_bits() const { return static_cast<uint64_t>(combined_rank); }
  constexpr uint16_t type_id() const { return static_cast<uint16_t>((rank_bits() >> 48) & 0x3FFF); }
  constexpr bool is_in_edge() const { return (rank_bits() >> 62) & 1; }
  constexpr bool rank_is_negative() const { return rank_bits() >> 63; }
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

  // EdgeKey { src_vertex_key: VertexKey(1), dst_vertex_key: VertexKey(2),
  // combined_rank: -5 }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend constexpr bool operator==(const EdgeKey& a, const EdgeKey& b) = default;

  static constexpr uint64_t kRankMask = (uint64_t{1} << 48) - 1;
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
