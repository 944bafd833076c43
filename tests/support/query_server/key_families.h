#pragma once

// Decoding of the keys the loader writes, by key family, for reading a
// database of ingested SST files back.
//
// Every key starts with the same 8 bytes: the graph id (4 bytes big-endian),
// a partition byte, the key kind and a 16-bit big-endian type slot. The key
// kind names the family:
//
//   kind  family            length  after the 8 leading bytes
//   0     vertex            16      NOT vid
//   1, 2  out / in edge     28, 36  NOT vid of the key's first vertex, edge
//                                   type, second vertex's type, NOT its vid,
//                                   [NOT rank]
//   3, 4  out / in edge     28, 36  (type slot = edge type) first vertex's
//         type prefix               type, second vertex's type, NOT first
//                                   vid, NOT second vid, [NOT rank]
//   5     normal index      >= 16   (type slot = index id) the index binary
//                                   of the values, then NOT vid of the vertex
//   7     primary-key index >= 8    (type slot = index id) the index binary
//                                   of the key value; the entry's value is
//                                   NOT vid, 8 bytes big-endian
//
// For an in-edge the key's first vertex is the edge's destination. The kinds
// are those of common/data_type/key_kind.h, which the key encoders write.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/data_type/edge.h"
#include "common/data_type/vertex.h"

namespace velmora::testing {

// In key-kind order, which is also the order the families sort in within one
// graph and partition.
enum class KeyFamily : uint8_t {
  kVertex,
  kOutEdge,
  kInEdge,
  kOutEdgePrefix,
  kInEdgePrefix,
  kNormalIndex,
  kPrimaryKeyIndex,
};

// Plural names for counts ("vertices", "out_edges", "out_edge_prefixes",
// "normal_index", "pk_index") and singular ones for entries ("vertex",
// "out_edge", "out_edge_prefix", "normal_index", "pk_index").
std::string_view family_plural_name(KeyFamily family);
std::string_view family_entry_name(KeyFamily family);
bool is_index_family(KeyFamily family);

struct DecodedKey {
  KeyFamily family = KeyFamily::kVertex;
  uint32_t graph_id = 0;
  uint8_t partition = 0;
  // The vertex type id (vertex), the edge type id (edges and prefixes) or
  // the index id (indexes).
  uint16_t type_id = 0;
  // kVertex: the vertex.
  VertexKey vertex;
  // Edges and prefixes: the key as the edge builder made it (its
  // src_vertex_key is the key's first vertex), rank 0 without rank bytes.
  EdgeKey edge;
  bool has_rank = false;
  // Indexes: the encoded values, between the 8 leading bytes and, for a
  // normal index, the trailing vid. A view into the decoded key.
  std::span<const uint8_t> index_values;
  // kNormalIndex: the vertex of the entry.
  VertexKey indexed_vertex;

  // The edge's own source and destination (the key's two vertices, swapped
  // back for an in-edge). Edges and prefixes only.
  VertexKey edge_source() const { return edge.is_in_edge() ? edge.dst_vertex_key : edge.src_vertex_key; }
  VertexKey edge_destination() const { return edge.is_in_edge() ? edge.src_vertex_key : edge.dst_vertex_key; }
};

// The family and fields of `key`; nullopt when the key belongs to no family:
// an unknown key kind, a length the family does not have, or vertex and edge
// bytes that disagree with each other (a type slot that is not the vid's
// type, a partition byte that is not the first vid's partition, a rank
// beyond 48 bits), so that a key is accepted only when encoding its fields
// again gives the same bytes.
std::optional<DecodedKey> decode_key(std::span<const uint8_t> key);

// The vertex of a primary-key index entry's value (NOT vid, 8 bytes
// big-endian); nullopt for a value of another length.
std::optional<VertexKey> decode_vid_value(std::span<const uint8_t> value);

}  // namespace velmora::testing
