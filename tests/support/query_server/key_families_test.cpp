/*
 * Tests decode_key and decode_vid_value against three kinds of input. The first is hand-written
 * keys of the worked example. The second is keys produced by the VertexKey and EdgeKey encoders.
 * The third is corrupted, truncated and unknown keys. The byte tables are fixed expectations
 * written apart from the encoders, so they pin the layout itself, and the round-trip test pins
 * that decode_key agrees with whatever the encoders write, including extreme vids and ranks.
 */
#include "support/query_server/key_families.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/data_type/edge.h"
#include "common/data_type/vertex.h"

namespace velmora::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The worked example of the key layouts: graph 7; the source vertex is type
// 3, sequence 42; the destination type 5, sequence 7; edge type 12, rank 5.
constexpr uint64_t kSrcVid = 0x018000000000002AULL;
constexpr uint64_t kDstVid = 0x0280000000000007ULL;

const Bytes kVertexKey = {0, 0, 0, 7, 0, 0, 0, 3, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5};
const Bytes kOutEdgeKeyWithRank = {0,    0,    0,    7,    0,    1,    0,    3,    0xFE, 0x7F, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xD5, 0,    0x0C, 0,    5,    0xFD, 0x7F, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA};
const Bytes kOutPrefixKeyWithRank = {0,    0,    0,    7,    0,    3,    0,    0x0C, 0,    3,    0,    5,
                                     0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5, 0xFD, 0x7F, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA};
const Bytes kInEdgeKeyWithRank = {0,    0,    0,    7,    0,    2,    0,    5,    0xFD, 0x7F, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xF8, 0,    0x0C, 0,    3,    0xFE, 0x7F, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xD5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA};
// Primary-key index 3 over Int64 42; normal index 4 over Int64 30 of the
// vertex of type 3 and oid 42.
const Bytes kPkIndexKey = {0, 0, 0, 7, 0, 7, 0, 3, 128, 0, 0, 0, 0, 0, 0, 42};
const Bytes kNormalIndexKey = {0, 0, 0, 7, 0, 5, 0, 4, 128, 0, 0, 0, 0, 0, 0, 30, 254, 127, 255, 255, 255, 255, 255, 213};

// Drops the trailing 8 rank bytes, turning a 36-byte edge key into its 28-byte rankless form.
Bytes without_rank(const Bytes& key) { return Bytes(key.begin(), key.end() - 8); }

TEST(KeyFamiliesTest, WorkedExamplesDecode) {
  const std::optional<DecodedKey> vertex = decode_key(kVertexKey);
  ASSERT_TRUE(vertex.has_value());
  EXPECT_EQ(vertex->family, KeyFamily::kVertex);
  EXPECT_EQ(vertex->graph_id, 7u);
  EXPECT_EQ(vertex->type_id, 3);
  EXPECT_EQ(vertex->vertex, VertexKey(kSrcVid));

  struct EdgeCase {
    const char* name;
    Bytes key;
    KeyFamily family;
    bool has_rank;
  };
  // The in-edge row describes the same edge as the out-edge rows, so the same type, rank and
  // direction expectations apply to it.
  const EdgeCase edges[] = {
      {"out edge", kOutEdgeKeyWithRank, KeyFamily::kOutEdge, true},
      {"out edge without rank", without_rank(kOutEdgeKeyWithRank), KeyFamily::kOutEdge, false},
      {"out type prefix", kOutPrefixKeyWithRank, KeyFamily::kOutEdgePrefix, true},
      {"out type prefix without rank", without_rank(kOutPrefixKeyWithRank), KeyFamily::kOutEdgePrefix, false},
      {"in edge", kInEdgeKeyWithRank, KeyFamily::kInEdge, true},
  };
  for (const EdgeCase& c : edges) {
    SCOPED_TRACE(c.name);
    const std::optional<DecodedKey> d = decode_key(c.key);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->family, c.family);
    EXPECT_EQ(d->graph_id, 7u);
    // type_id is the edge type in both layouts, though only the prefix layout stores it in the
    // head's type slot.
    EXPECT_EQ(d->type_id, 12);
    EXPECT_EQ(d->has_rank, c.has_rank);
    // A rankless key must decode to rank 0, not to whatever a missing field might leave.
    EXPECT_EQ(d->edge.rank(), c.has_rank ? 5 : 0);
    // The edge's own direction, whichever vertex leads the key.
    EXPECT_EQ(d->edge_source(), VertexKey(kSrcVid));
    EXPECT_EQ(d->edge_destination(), VertexKey(kDstVid));
  }

  const std::optional<DecodedKey> pk = decode_key(kPkIndexKey);
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(pk->family, KeyFamily::kPrimaryKeyIndex);
  EXPECT_EQ(pk->type_id, 3);
  // index_values is a span into the key, so it is copied before comparing; it holds every byte
  // after the 8-byte head.
  EXPECT_EQ(Bytes(pk->index_values.begin(), pk->index_values.end()), Bytes(kPkIndexKey.begin() + 8, kPkIndexKey.end()));
  // The primary-key entry's value decodes to the same vertex as the worked example's source.
  EXPECT_EQ(decode_vid_value(Bytes{0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5}), VertexKey(kSrcVid));

  const std::optional<DecodedKey> normal = decode_key(kNormalIndexKey);
  ASSERT_TRUE(normal.has_value());
  EXPECT_EQ(normal->family, KeyFamily::kNormalIndex);
  EXPECT_EQ(normal->type_id, 4);
  EXPECT_EQ(Bytes(normal->index_values.begin(), normal->index_values.end()), (Bytes{128, 0, 0, 0, 0, 0, 0, 30}));
  // The normal index's trailing vid decodes to the vertex named in the comment above the index
  // keys, type 3 and oid 42.
  EXPECT_EQ(normal->indexed_vertex, VertexKey(3, 42));
}

TEST(KeyFamiliesTest, EncodedKeysComeBackWhole) {
  struct Case {
    VertexKey src;
    VertexKey dst;
    uint32_t type;
    bool in_edge;
    int64_t rank;
  };
  // The rows cover zero vids, all-ones vids with rank -(2^48 - 1), and ordinary vertices with
  // ranks -1 and 2^48 - 1, in both directions.
  const Case cases[] = {
      {VertexKey(0), VertexKey(0), 0, false, 0},
      {VertexKey(~uint64_t{0}), VertexKey(~uint64_t{0}), 0x3FFF, true, -((int64_t{1} << 48) - 1)},
      {VertexKey(2, 5), VertexKey(9, 1), 12, false, -1},
      {VertexKey(2, 5) , VertexKey(9, 1), 12, true, (int64_t{1} << 48) - 1},
  };
  for (const Case& c : cases) {
    const EdgeKey key(c.src, c.dst, c.type, c.in_edge, c.rank);
    for (bool with_rank : {false, true}) {
      SCOPED_TRACE(key.debug_string() + (with_rank ? " with rank" : ""));
      // Each edge is encoded in both layouts under graph 9, so the graph id is checked apart from
      // the worked example's 7.
      for (const Bytes& bytes : {key.encode(9, with_rank), key.encode_type_prefix(9, with_rank)}) {
        const std::optional<DecodedKey> d = decode_key(bytes);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->graph_id, 9u);
        // Without rank bytes, the expected edge is the same edge with rank 0.
        EXPECT_EQ(d->edge, with_rank ? key : EdgeKey(c.src, c.dst, c.type, c.in_edge, 0));
      }
    }
    // Only the source vertex is round-tripped as a vertex key; the destination appears only inside
    // edge keys.
    const std::optional<DecodedKey> v = decode_key(c.src.encode(9));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->vertex, c.src);
  }
}

TEST(KeyFamiliesTest, KeysOfNoFamily) {
  // Takes the key by value, so each case corrupts its own copy and the shared tables stay intact.
  auto changed = [](Bytes key, size_t at, uint8_t to) {
    key[at] = to;
    return key;
  };
  // One extra byte after a whole vertex key must be refused, not ignored.
  Bytes longer = kVertexKey;
  longer.push_back(0);
  const struct {
    const char* why;
    Bytes key;
  } cases[] = {
      {"key kind 6 is not written", changed(kVertexKey, 5, 6)},
      {"key kind 8 is not written", changed(kVertexKey, 5, 8)},
      {"a vertex key one byte long", longer},
      {"a vertex type slot that is not the vid's type", changed(kVertexKey, 7, 4)},
      {"a partition byte that is not the vid's partition", changed(kVertexKey, 4, 1)},
      {"an edge's first type slot against its vid", changed(kOutEdgeKeyWithRank, 7, 4)},
      {"an edge's second type slot against its vid", changed(kOutEdgeKeyWithRank, 19, 4)},
      {"a prefix key's second type slot against its vid", changed(kOutPrefixKeyWithRank, 11, 4)},
      {"a rank beyond 48 bits", changed(kOutEdgeKeyWithRank, 29, 0x00)},
      {"an edge key of 32 bytes", Bytes(kOutEdgeKeyWithRank.begin(), kOutEdgeKeyWithRank.begin() + 32)},
      {"a normal index key without its vertex", Bytes(kNormalIndexKey.begin(), kNormalIndexKey.begin() + 15)},
  };
  // Each failing case prints its reason, since the keys themselves are unreadable in the output.
  for (const auto& c : cases) EXPECT_FALSE(decode_key(c.key).has_value()) << c.why;

  // Every proper prefix of a vertex or edge key fails cleanly; so do those
  // of any key shorter than the leading 8 bytes.
  for (const Bytes* key : {&kVertexKey, &kOutEdgeKeyWithRank, &kOutPrefixKeyWithRank, &kInEdgeKeyWithRank}) {
    for (size_t n = 0; n < key->size(); ++n) {
      // 28 bytes is the valid rankless edge length; the 16-byte vertex key never reaches this n.
      if (n == 28) continue;  // an edge key without its rank is whole
      EXPECT_FALSE(decode_key(std::span(key->data(), n)).has_value()) << n;
    }
  }
  // A primary-key index key of 8 bytes or more is always accepted, so only lengths below the head
  // can be tested as prefixes.
  for (size_t n = 0; n < 8; ++n) EXPECT_FALSE(decode_key(std::span(kPkIndexKey.data(), n)).has_value()) << n;
  // Lengths just below and just above 8 are both refused.
  EXPECT_FALSE(decode_vid_value(Bytes(7, 0)).has_value());
  EXPECT_FALSE(decode_vid_value(Bytes(9, 0)).has_value());
}

}  // namespace
}  // namespace velmora::testing
