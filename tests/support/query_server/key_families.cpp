/*
 * Decodes a raw key into its family and fields. decode_key reads the shared 8-byte head, maps the
 * kind byte to a KeyFamily, then reads the family's tail, with read_edge covering both edge
 * layouts. Vertex and edge keys are accepted only when re-encoding the decoded fields through
 * VertexKey or EdgeKey gives back the input bytes, which rejects fields that contradict each
 * other. Index keys are split without that check. The name table and is_index_family serve the
 * report that prints decoded keys.
 */
#include "support/query_server/key_families.h"

#include <algorithm>
#include <vector>

#include "common/data_type/key_kind.h"
#include "common/util/coding.h"

namespace velmora::testing {
namespace {

// By KeyFamily, in its order.
constexpr struct {
  std::string_view plural;
  std::string_view entry;
} kFamilyNames[] = {
    {"vertices", "vertex"},
    {"out_edges", "out_edge"},
    {"in_edges", "in_edge"},
    {"out_edge_prefixes", "out_edge_prefix"},
    {"in_edge_prefixes", "in_edge_prefix"},
    {"normal_index", "normal_index"},
    {"pk_index", "pk_index"},
};

// 8 head bytes plus 8 + 2 + 2 + 8 in the plain layout, or 2 + 2 + 8 + 8 in the prefix layout: 28
// either way, and a rank adds kRankBytes for 36.
constexpr size_t kEdgeKeyBytes = 28;
constexpr size_t kRankBytes = 8;
constexpr size_t kVidBytes = 8;

std::optional<KeyFamily> family_of_kind(uint8_t kind) {
  switch (kind) {
    case key_kind::kVertex:
      return KeyFamily::kVertex;
    case key_kind::kOutEdge:
      return KeyFamily::kOutEdge;
    case key_kind::kInEdge:
      return KeyFamily::kInEdge;
    case key_kind::kOutEdgeTypePrefix:
      return KeyFamily::kOutEdgePrefix;
    case key_kind::kInEdgeTypePrefix:
      return KeyFamily::kInEdgePrefix;
    case key_kind::kNormalIndex:
      return KeyFamily::kNormalIndex;
    case key_kind::kPrimaryKeyIndex:
      return KeyFamily::kPrimaryKeyIndex;
    default:
      return std::nullopt;
  }
}

// Reads NOT x as 8 big-endian bytes and gives x.
bool get_complemented64(std::span<const uint8_t>& in, uint64_t* v) {
  // Fails when fewer than 8 bytes remain; on success `in` is left past the bytes read, which
  // callers rely on to read on.
  if (!get_fixed64_be(in, v)) return false;
  *v = ~*v;
  return true;
}

// The two edge layouts differ only in where the vertices and types sit.
// Reads what follows the 8 leading bytes into `out.edge`; the caller checks
// the fields against each other by encoding them again.
bool read_edge(std::span<const uint8_t> rest, bool prefix_layout, bool in_edge, DecodedKey& out) {
  uint64_t first = 0;
  uint64_t second = 0;
  // The prefix layout keeps the edge type in the head's type slot, so edge_type starts from it;
  // the plain layout reads its own edge-type field instead.
  uint16_t edge_type = out.type_id;
  uint16_t slot = 0;
  if (prefix_layout) {
    // The first vertex's type and the second's, then both vids.
    if (!get_fixed16_be(rest, &slot) || !get_fixed16_be(rest, &slot) || !get_complemented64(rest, &first) ||
        !get_complemented64(rest, &second)) {
      return false;
    }
  } else {
    if (!get_complemented64(rest, &first) || !get_fixed16_be(rest, &edge_type) || !get_fixed16_be(rest, &slot) ||
        !get_complemented64(rest, &second)) {
      return false;
    }
    // In the plain layout the head's slot is not the edge type, so type_id is replaced and reports
    // the edge type as the prefix layout's does.
    out.type_id = edge_type;
  }
  int64_t rank = 0;
  // Any bytes left after the two vids are read as a rank. A tail under 8 bytes fails the read, and
  // one over 8 leaves rest non-empty, so the function returns false.
  out.has_rank = !rest.empty();
  if (out.has_rank) {
    uint64_t stored = 0;
    if (!get_fixed64_be(rest, &stored)) return false;
    // The complement is cast to signed, so a stored all-ones pattern gives rank 0 and small
    // negative ranks round-trip.
    rank = static_cast<int64_t>(~stored);
  }
  out.edge = EdgeKey(VertexKey(first), VertexKey(second), edge_type, in_edge, rank);
  return rest.empty();
}

}  // namespace

// Indexes the table by the enum's value, so the rows of kFamilyNames must stay in KeyFamily order.
std::string_view family_plural_name(KeyFamily family) { return kFamilyNames[static_cast<size_t>(family)].plural; }

std::string_view family_entry_name(KeyFamily family) { return kFamilyNames[static_cast<size_t>(family)].entry; }

bool is_index_family(KeyFamily family) {
  return family == KeyFamily::kNormalIndex || family == KeyFamily::kPrimaryKeyIndex;
}

std::optional<DecodedKey> decode_key(std::span<const uint8_t> key) {
  std::span<const uint8_t> in = key;
  DecodedKey out;
  uint8_t kind = 0;
  // Any key shorter than the 8 head bytes fails here, before the kind is known.
  if (!get_fixed32_be(in, &out.graph_id) || !get_fixed8(in, &out.partition) || !get_fixed8(in, &kind) ||
      !get_fixed16_be(in, &out.type_id)) {
    return std::nullopt;
  }
  const std::optional<KeyFamily> family = family_of_kind(kind);
  if (!family.has_value()) return std::nullopt;
  out.family = *family;

  std::vector<uint8_t> again;
  switch (out.family) {
    case KeyFamily::kVertex: {
      uint64_t vid = 0;
      if (!get_complemented64(in, &vid) || !in.empty()) return std::nullopt;
      out.vertex = VertexKey(vid);
      out.vertex.append_encoded(out.graph_id, again);
      break;
    }
    case KeyFamily::kOutEdge:
    case KeyFamily::kInEdge:
    case KeyFamily::kOutEdgePrefix:
    case KeyFamily::kInEdgePrefix: {
      const bool prefix_layout = out.family == KeyFamily::kOutEdgePrefix || out.family == KeyFamily::kInEdgePrefix;
      const bool in_edge = out.family == KeyFamily::kInEdge || out.family == KeyFamily::kInEdgePrefix;
      // The whole-key length is checked first, so a 32-byte edge key is refused before read_edge
      // reads its partial rank.
      if (key.size() != kEdgeKeyBytes && key.size() != kEdgeKeyBytes + kRankBytes) return std::nullopt;
      if (!read_edge(in, prefix_layout, in_edge, out)) return std::nullopt;
      if (prefix_layout) {
        out.edge.append_encoded_type_prefix(out.graph_id, out.has_rank, again);
      } else {
        out.edge.append_encoded(out.graph_id, out.has_rank, again);
      }
      break;
    }
    case KeyFamily::kNormalIndex: {
      // The trailing vid needs 8 bytes; the index values before it may be empty.
      if (in.size() < kVidBytes) return std::nullopt;
      out.index_values = in.first(in.size() - kVidBytes);
      std::span<const uint8_t> vid_bytes = in.last(kVidBytes);
      uint64_t vid = 0;
      if (!get_complemented64(vid_bytes, &vid)) return std::nullopt;
      out.indexed_vertex = VertexKey(vid);
      // Index keys return without the round trip, since nothing here re-encodes index values.
      return out;
    }
    case KeyFamily::kPrimaryKeyIndex:
      // Everything after the head is the index binary; the vid lives in the entry's value, which
      // decode_vid_value reads.
      out.index_values = in;
      return out;
  }
  // Fields that contradict each other do not survive the round trip.
  if (!std::equal(again.begin(), again.end(), key.begin(), key.end())) return std::nullopt;
  return out;
}

std::optional<VertexKey> decode_vid_value(std::span<const uint8_t> value) {
  uint64_t vid = 0;
  // The length is checked first, so 7 or 9 bytes fail even though a read of 8 could succeed on 9.
  if (value.size() != kVidBytes || !get_complemented64(value, &vid)) return std::nullopt;
  return VertexKey(vid);
}

}  // namespace velmora::testing
