#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/data_type/key_kind.h"
#include "common/util/coding.h"

namespace velmora {

class Value;

// The server's identifier of a vertex: one 64-bit word (the vid) of bit
// fields. Bits 55..63 hold the vertex type id, bits 50..54 the partition and
// bits 0..49 the vertex's sequence number within its type. The word is taken
// as it is; no field is validated. The bit layout is part of the stored
// format and must not change.
struct VertexKey {
  static constexpr int kTypeShift = 55;
  static constexpr int kPartitionShift = 50;
  static constexpr uint64_t kPartitionMask = 0x1F;
  static constexpr uint64_t kSequenceMask = (uint64_t{1} << kPartitionShift) - 1;

  uint64_t vid = 0;

  constexpr VertexKey() = default;
  constexpr explicit VertexKey(uint64_t v) : vid(v) {}
  // The vid a loaded vertex gets: type `type_id` (its low 9 bits), partition
  // 0, and the low 50 bits of the vertex's `oid` as its sequence number.
  constexpr VertexKey(uint32_t type_id, uint64_t oid)
      : vid((uint64_t{type_id} << kTypeShift) | (oid & kSequenceMask)) {}

  constexpr uint16_t type_id() const { return static_cast<uint16_t>(vid >> kTypeShift); }
  constexpr uint8_t partition_id() const {
    return static_cast<uint8_t>((vid >> kPartitionShift) & kPartitionMask);
  }

  // The 16-byte vertex key of graph `id` (layout in vertex.cpp).
  std::vector<uint8_t> encode(uint32_t id) const;
  // Appends the same 16 bytes to `out`.
  void append_encoded(uint32_t id, std::vector<uint8_t>& out) const;
  // Writes the same 16 bytes to `key`, for a row loop that keeps its key in
  // a fixed array.
  void store_encoded(uint32_t id, uint8_t (&key)[16]) const {
    store_fixed32_be(key, id);
    key[4] = partition_id();
    key[5] = key_kind::kVertex;
    store_fixed16_be(key + 6, type_id());
    store_fixed64_be(key + 8, ~vid);
  }

  // VertexKey(108086391056891946)
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend constexpr bool operator==(VertexKey a, VertexKey b) = default;
};

// A vertex of a query result: its key and its property values in schema
// order. Complete use (copying, comparing, touching the values) needs
// "common/data_type/value.h".
struct Vertex {
  VertexKey vid;
  std::vector<Value> properties;

  Vertex();
  Vertex(VertexKey vid, std::vector<Value> properties);
  Vertex(const Vertex&);
  Vertex(Vertex&&) noexcept;
  Vertex& operator=(const Vertex&);
  Vertex& operator=(Vertex&&) noexcept;
  ~Vertex();

  // Vertex { vid: VertexKey(5), properties: [Int64(1)] }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const Vertex& a, const Vertex& b);
};

}  // namespace velmora
