// Edge keys, every integer big-endian, vids and ranks stored complemented so
// that they sort descending. The server reads these keys byte for byte: both
// layouts are part of the stored format and must not change.
//
// Edge key (28 bytes, 36 with the rank):
//   offset  length  content
//   0       4       graph id
//   4       1       partition id of src_vertex_key
//   5       1       key kind: 1 out-edge, 2 in-edge
//   6       2       vertex type id of src_vertex_key
//   8       8       NOT src vid
//   16      2       edge type id
//   18      2       vertex type id of dst_vertex_key
//   20      8       NOT dst vid
//   28      8       NOT rank (only with the rank)
//
// Edge type-prefix key (28 bytes, 36 with the rank):
//   0       4       graph id
//   4       1       partition id of src_vertex_key
//   5       1       key kind: 3 out-edge, 4 in-edge
//   6       2       edge type id
//   8       2       vertex type id of src_vertex_key
//   10      2       vertex type id of dst_vertex_key
//   12      8       NOT src vid
//   20      8       NOT dst vid
//   28      8       NOT rank (only with the rank)
//
// The rank bytes complement the signed rank in two's complement, so negative
// ranks sort first (-1 downwards), then the others from the largest to 0. The
// sign and direction bits reach the key only through the key kind and the
// rank bytes.

#include "common/data_type/edge.h"

#include <fmt/format.h>

#include "common/data_type/key_kind.h"
#include "common/data_type/value.h"
#include "common/util/coding.h"

namespace velmora {

namespace {

// Key lengths without and with the rank.
constexpr size_t kKeySize = 28;
constexpr size_t kKeyWithRankSize = 36;

// NOT rank, computed on unsigned words: negating the magnitude modulo 2^64
// gives the two's complement of the negative rank without signed overflow.
uint64_t complemented_rank(const EdgeKey& key) {
  const uint64_t magnitude = key.rank_bits() & EdgeKey::kRankMask;
  const uint64_t rank = key.rank_is_negative() ? uint64_t{0} - magnitude : magnitude;
  return ~rank;
}

}  // namespace

size_t EdgeKey::store_encoded(uint32_t id, bool with_rank, uint8_t (&key)[kMaxEncodedSize]) const {
  store_fixed32_be(key, id);
  key[4] = src_vertex_key.partition_id();
  key[5] = is_in_edge() ? key_kind::kInEdge : key_kind::kOutEdge;
  store_fixed16_be(key + 6, src_vertex_key.type_id());
  store_fixed64_be(key + 8, ~src_vertex_key.vid);
  store_fixed16_be(key + 16, type_id());
  store_fixed16_be(key + 18, dst_vertex_key.type_id());
  store_fixed64_be(key + 20, ~dst_vertex_key.vid);
  if (with_rank) store_fixed64_be(key + 28, complemented_rank(*this));
  return with_rank ? kKeyWithRankSize : kKeySize;
}

void EdgeKey::append_encoded(uint32_t id, bool with_rank, std::vector<uint8_t>& out) const {
  uint8_t key[kMaxEncodedSize];
  const size_t size = store_encoded(id, with_rank, key);
  out.insert(out.end(), key, key + size);
}

std::vector<uint8_t> EdgeKey::encode(uint32_t id, bool with_rank) const {
  std::vector<uint8_t> out;
  out.reserve(36);
  append_encoded(id, with_rank, out);
  return out;
}

size_t EdgeKey::store_encoded_type_prefix(uint32_t id, bool with_rank, uint8_t (&key)[kMaxEncodedSize]) const {
  store_fixed32_be(key, id);
  key[4] = src_vertex_key.partition_id();
  key[5] = is_in_edge() ? key_kind::kInEdgeTypePrefix : key_kind::kOutEdgeTypePrefix;
  store_fixed16_be(key + 6, type_id());
  store_fixed16_be(key + 8, src_vertex_key.type_id());
  store_fixed16_be(key + 10, dst_vertex_key.type_id());
  store_fixed64_be(key + 12, ~src_vertex_key.vid);
  store_fixed64_be(key + 20, ~dst_vertex_key.vid);
  if (with_rank) store_fixed64_be(key + 28, complemented_rank(*this));
  return with_rank ? kKeyWithRankSize : kKeySize;
}

void EdgeKey::append_encoded_type_prefix(uint32_t id, bool with_rank, std::vector<uint8_t>& out) const {
  uint8_t key[kMaxEncodedSize];
  const size_t size = store_encoded_type_prefix(id, with_rank, key);
  out.insert(out.end(), key, key + size);
}

std::vector<uint8_t> EdgeKey::encode_type_prefix(uint32_t id, bool with_rank) const {
  std::vector<uint8_t> out;
  out.reserve(36);
  append_encoded_type_prefix(id, with_rank, out);
  return out;
}

void EdgeKey::append_debug(std::string& out) const {
  fmt::format_to(std::back_inserter(out),
                 "EdgeKey {{ src_vertex_key: VertexKey({}), dst_vertex_key: VertexKey({}), combined_rank: {} }}",
                 src_vertex_key.vid, dst_vertex_key.vid, combined_rank);
}

std::string EdgeKey::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

Edge::Edge() = default;
Edge::Edge(EdgeKey id, std::vector<Value> props) : edge_id(id), properties(std::move(props)) {}
Edge::Edge(const Edge&) = default;
Edge::Edge(Edge&&) noexcept = default;
Edge& Edge::operator=(const Edge&) = default;
Edge& Edge::operator=(Edge&&) noexcept = default;
Edge::~Edge() = default;

bool operator==(const Edge& a, const Edge& b) { return a.edge_id == b.edge_id && a.properties == b.properties; }

void Edge::append_debug(std::string& out) const {
  out += "Edge { edge_id: ";
  edge_id.append_debug(out);
  out += ", properties: ";
  append_value_list_debug(out, properties);
  out += " }";
}

std::string Edge::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace velmora
