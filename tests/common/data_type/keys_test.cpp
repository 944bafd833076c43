/*
 * Pins the byte layout of vertex and edge storage keys and of the packed edge rank, using fixed
 * vids whose type, partition and sequence sit in fixed bit fields. Worked examples compare whole
 * encodings with hex strings. The other tests cover boundary vids, building keys from their parts,
 * decoding of rank sign and direction, and whether plain byte order of the encodings gives the
 * intended scan order. The debug strings of keys, vertices, edges and paths are checked last.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_type/edge.h"
#include "common/data_type/path.h"
#include "common/data_type/value.h"
#include "common/data_type/vertex.h"
#include "common/data_type/test_util.h"

namespace velmora {
namespace {

// As read by these tests, the top 9 bits of a vid hold the type, the next 5 the partition and the
// low 50 the sequence, so 3 << 55 | 42 gives this value.
constexpr uint64_t kSrcVid = 0x018000000000002A;  // type 3, partition 0, sequence 42
constexpr uint64_t kDstVid = 0x0280000000000007;  // type 5, sequence 7

// Builds an out-edge from kSrcVid to kDstVid with a raw combined rank. That rank packs the sign in
// bit 63, the in-edge flag in bit 62, the edge type in bits 48..61 and the magnitude in the low 48
// bits.
EdgeKey out_edge(int64_t combined_rank) { return EdgeKey{VertexKey(kSrcVid), VertexKey(kDstVid), combined_rank}; }

TEST(KeyLayoutTest, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    const char* expected;
  };
  const EdgeKey out = out_edge(0x000C000000000005);
  // Same type and magnitude with the sign bit set, so the rank reads as -5.
  const EdgeKey negative = out_edge(static_cast<int64_t>(0x800C000000000005));
  // An in-edge is keyed from the destination's side, with bit 62 of the combined rank set.
  const EdgeKey in{VertexKey(kDstVid), VertexKey(kSrcVid), 0x400C000000000005};
  // The layout the cases show is big-endian throughout. It is 4 bytes of space id, 1 byte of
  // partition and 1 byte of kind (0 vertex, 1 out-edge, 2 in-edge, 3 and 4 their type prefixes).
  // Then come 2-byte type ids and each vid bitwise inverted. The optional rank is the inverted
  // signed rank, so 5 becomes FF..FA and -5 becomes 00..04. Type-prefix keys put all three type
  // ids ahead of both vids.
  const Case cases[] = {
      {"vertex key", VertexKey(kSrcVid).encode(7), "00 00 00 07 00 00 00 03 FE 7F FF FF FF FF FF D5"},
      {"vertex key, partition 2", VertexKey(0x018800000000002A).encode(7),
       "00 00 00 07 02 00 00 03 FE 77 FF FF FF FF FF D5"},
      {"out-edge", out.encode(7, false),
       "00 00 00 07 00 01 00 03 FE 7F FF FF FF FF FF D5 00 0C 00 05 FD 7F FF FF FF FF FF F8"},
      {"out-edge with rank", out.encode(7, true),
       "00 00 00 07 00 01 00 03 FE 7F FF FF FF FF FF D5 00 0C 00 05 FD 7F FF FF FF FF FF F8 "
       "FF FF FF FF FF FF FF FA"},
      {"rank -5", negative.encode(7, true),
       "00 00 00 07 00 01 00 03 FE 7F FF FF FF FF FF D5 00 0C 00 05 FD 7F FF FF FF FF FF F8 "
       "00 00 00 00 00 00 00 04"},
      {"type prefix with rank", out.encode_type_prefix(7, true),
       "00 00 00 07 00 03 00 0C 00 03 00 05 FE 7F FF FF FF FF FF D5 FD 7F FF FF FF FF FF F8 "
       "FF FF FF FF FF FF FF FA"},
      {"in-edge with rank", in.encode(7, true),
       "00 00 00 07 00 02 00 05 FD 7F FF FF FF FF FF F8 00 0C 00 03 FE 7F FF FF FF FF FF D5 "
       "FF FF FF FF FF FF FF FA"},
      {"in-edge type prefix", in.encode_type_prefix(7, false),
       "00 00 00 07 00 04 00 0C 00 05 00 03 FD 7F FF FF FF FF FF F8 FE 7F FF FF FF FF FF D5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, hex_bytes(c.expected));
  }
}

// Vid 0 inverts to eight FF bytes. An all-ones vid shows the field widths: type 511 in 9 bits,
// partition 31 in 5 bits, and a sequence that inverts to zeros.
TEST(KeyLayoutTest, VidBoundaries) {
  EXPECT_EQ(VertexKey(0).encode(0), hex_bytes("00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"));
  const VertexKey all(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(all.type_id(), 511);
  EXPECT_EQ(all.partition_id(), 31);
  EXPECT_EQ(all.encode(0xFFFFFFFF), hex_bytes("FF FF FF FF 1F 00 01 FF 00 00 00 00 00 00 00 00"));
}

TEST(KeyLayoutTest, KeysFromTheirParts) {
  struct VertexCase {
    uint32_t type_id;
    uint64_t oid;
    uint64_t vid;
  };
  // For type 3 with an all-ones oid: 3 << 55 is 0x0180000000000000, and the oid's low 50 bits add
  // 0x0003FFFFFFFFFFFF, giving 0x0183FFFFFFFFFFFF.
  const VertexCase vertices[] = {
      {3, 42, kSrcVid},
      {5, 7, kDstVid},
      // Only the low 50 bits of the oid and the low 9 bits of the type count;
      // the partition stays 0.
      {3, (uint64_t{1} << 50) | 42, kSrcVid},
      {3, ~uint64_t{0}, 0x0183FFFFFFFFFFFF},
      {0x203, 42, kSrcVid},
      {0, 0, 0},
  };
  for (const VertexCase& c : vertices) {
    SCOPED_TRACE(testing::Message() << c.type_id << ", " << c.oid);
    EXPECT_EQ(VertexKey(c.type_id, c.oid).vid, c.vid);
    EXPECT_EQ(VertexKey(c.type_id, c.oid).partition_id(), 0);
  }

  struct RankCase {
    uint32_t edge_type_id;
    bool in_edge;
    int64_t rank;
    uint64_t combined_rank;
  };
  // Worked example: type 12, out-edge, rank -5 gives 0x8000000000000000 | 12 << 48 | 5. For the
  // lowest int64 the magnitude 2^63 has no low 48 bits set, so only the sign bit remains.
  const RankCase ranks[] = {
      {12, false, 5, 0x000C000000000005},
      {12, false, -5, 0x800C000000000005},
      {12, true, 5, 0x400C000000000005},
      {12, false, 0, 0x000C000000000000},
      // The type keeps its low 14 bits; the magnitude its low 48.
      {0xFFFF, true, -3, 0xFFFF000000000003},
      {1, false, int64_t{1} << 48, 0x0001000000000000},
      {0, false, std::numeric_limits<int64_t>::min(), 0x8000000000000000},
      {0, false, -0xFFFFFFFFFFFF, 0x8000FFFFFFFFFFFF},
  };
  for (const RankCase& c : ranks) {
    SCOPED_TRACE(testing::Message() << c.edge_type_id << ", " << c.in_edge << ", " << c.rank);
    EXPECT_EQ(static_cast<uint64_t>(EdgeKey::combine_rank(c.edge_type_id, c.in_edge, c.rank)), c.combined_rank);
    const EdgeKey key(VertexKey(kSrcVid), VertexKey(kDstVid), c.edge_type_id, c.in_edge, c.rank);
    // The part-wise constructor must produce the same key as passing the combined rank directly.
    EXPECT_EQ(key, out_edge(static_cast<int64_t>(c.combined_rank)));
  }
}

// Decoding runs the other way: rank() applies bit 63 to the 48-bit magnitude, is_in_edge() reads
// bit 62, and type_id() reads bits 48..61. The encoded key is checked at byte 5 (kind), bytes
// 16..17 (edge type) and bytes 28 onward (rank).
TEST(KeyLayoutTest, RankSignAndDirection) {
  struct Case {
    uint64_t combined_rank;
    int64_t rank;
    bool in_edge;
    uint16_t type_id;
    const char* rank_bytes;
  };
  const Case cases[] = {
      {0x0000000000000000, 0, false, 0, "FF FF FF FF FF FF FF FF"},
      // A set sign with magnitude 0 is rank 0.
      {0x8000000000000000, 0, false, 0, "FF FF FF FF FF FF FF FF"},
      {0x8000000000000001, -1, false, 0, "00 00 00 00 00 00 00 00"},
      {0x0000FFFFFFFFFFFF, 0xFFFFFFFFFFFF, false, 0, "FF FF 00 00 00 00 00 00"},
      {0x8000FFFFFFFFFFFF, -0xFFFFFFFFFFFF, false, 0, "00 00 FF FF FF FF FF FE"},
      // Bits 62 and 63 never reach the edge type id.
      {0xFFFF000000000003, -3, true, 0x3FFF, "00 00 00 00 00 00 00 02"},
      {0x400C000000000000, 0, true, 12, "FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combined_rank);
    const EdgeKey key = out_edge(static_cast<int64_t>(c.combined_rank));
    EXPECT_EQ(key.rank(), c.rank);
    EXPECT_EQ(key.is_in_edge(), c.in_edge);
    EXPECT_EQ(key.type_id(), c.type_id);
    const std::vector<uint8_t> full = key.encode(1, true);
    // 28 bytes of key plus 8 rank bytes.
    ASSERT_EQ(full.size(), 36u);
    EXPECT_EQ(std::vector<uint8_t>(full.begin() + 28, full.end()), hex_bytes(c.rank_bytes));
    EXPECT_EQ(full[5], c.in_edge ? 2 : 1);
    EXPECT_EQ(full[16], c.type_id >> 8);
    EXPECT_EQ(full[17], c.type_id & 0xFF);
    const std::vector<uint8_t> prefix = key.encode_type_prefix(1, true);
    EXPECT_EQ(std::vector<uint8_t>(prefix.begin() + 28, prefix.end()), hex_bytes(c.rank_bytes));
    EXPECT_EQ(prefix[5], c.in_edge ? 4 : 3);
    // Without the rank both layouts stop at 28 bytes whatever the rank holds.
    EXPECT_EQ(key.encode(1, false), std::vector<uint8_t>(full.begin(), full.begin() + 28));
    EXPECT_EQ(key.encode_type_prefix(1, false), std::vector<uint8_t>(prefix.begin(), prefix.begin() + 28));
  }
}

// Builds a type-12 out-edge combined rank from a signed rank. The magnitude is negated in unsigned
// arithmetic, so -1000 yields 1000 with bit 63 set.
uint64_t with_sign(int64_t rank) {
  const uint64_t magnitude = rank < 0 ? uint64_t{0} - static_cast<uint64_t>(rank) : static_cast<uint64_t>(rank);
  return (rank < 0 ? uint64_t{1} << 63 : 0) | (uint64_t{12} << 48) | magnitude;
}

// The rank bytes hold the inverted rank, so -1 encodes as 00..00, -2 as 00..01, 1 as FF..FE and 0
// as FF..FF. Ascending byte order therefore yields the listed sequence.
TEST(KeyLayoutTest, StorageOrder) {
  // Negative ranks first, from -1 downwards, then the others from the largest
  // down to 0.
  const std::vector<int64_t> expected_order = {-1, -2, -1000, -0xFFFFFFFFFFFF, 0xFFFFFFFFFFFF, 1000, 2, 1, 0};
  // Each key is paired with its rank so that a wrong order shows which ranks moved. The keys
  // differ in bytes, so the rank never decides the comparison.
  std::vector<std::pair<std::vector<uint8_t>, int64_t>> keys;
  for (int64_t rank : expected_order) {
    keys.emplace_back(out_edge(static_cast<int64_t>(with_sign(rank))).encode(7, true), rank);
  }
  std::vector<std::pair<std::vector<uint8_t>, int64_t>> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, keys);

  // Vertex keys of one type sort by descending vid; partitions group first.
  const uint64_t type3 = uint64_t{3} << 55;
  // Within one partition the vid is inverted, so 43 encodes below 42.
  EXPECT_LT(VertexKey(type3 | 43).encode(7), VertexKey(type3 | 42).encode(7));
  // The partition byte at offset 4 comes before the inverted vid, so partition 1 sorts after
  // partition 0 even with a larger sequence.
  EXPECT_LT(VertexKey(type3 | 42).encode(7), VertexKey(type3 | (uint64_t{1} << 50) | 43).encode(7));
  // Vertex keys come before edge keys of the same partition.
  EXPECT_LT(VertexKey(kSrcVid).encode(7), out_edge(0).encode(7, false));
}

// Debug strings print vids and combined ranks as decimal numbers, with the combined rank signed.
// Records nest in braces with their field names, and each Value is printed by its variant tag.
TEST(GraphRecordTest, DebugForms) {
  const EdgeKey key = out_edge(static_cast<int64_t>(0x800C000000000005));
  EXPECT_EQ(VertexKey(5).debug_string(), "VertexKey(5)");
  EXPECT_EQ(key.debug_string(),
            "EdgeKey { src_vertex_key: VertexKey(108086391056891946), dst_vertex_key: "
            "VertexKey(180143985094819847), combined_rank: -9219994337134247931 }");
  EXPECT_EQ(Vertex(VertexKey(5), {Value::Int64(1)}).debug_string(),
            "Vertex { vid: VertexKey(5), properties: [Int64(1)] }");
  EXPECT_EQ(Edge(EdgeKey{VertexKey(1), VertexKey(2), -5}, {}).debug_string(),
            "Edge { edge_id: EdgeKey { src_vertex_key: VertexKey(1), dst_vertex_key: VertexKey(2), "
            "combined_rank: -5 }, properties: [] }");
  const Path path{VertexKey(1), {SubPath{EdgeKey{VertexKey(1), VertexKey(2), 3}, VertexKey(2)}}};
  EXPECT_EQ(path.debug_string(),
            "Path { source_vertex_id: VertexKey(1), sub_paths: [SubPath { eid: EdgeKey { src_vertex_key: "
            "VertexKey(1), dst_vertex_key: VertexKey(2), combined_rank: 3 }, dst_vid: VertexKey(2) }] }");
  EXPECT_EQ(PathWithProperty(Path{VertexKey(9), {}}, {Value::String("a"), Value::None()}).debug_string(),
            "PathWithProperty { path: Path { source_vertex_id: VertexKey(9), sub_paths: [] }, properties: "
            "[String(\"a\"), None] }");
}

}  // namespace
}  // namespace velmora
