#pragma once

#include <cstdint>

// Key kinds: the byte at offset 5 of every key the loader writes, which keeps
// the key families apart in one keyspace. DO NOT CHANGE THESE VALUES: they are
// part of the stored format the server reads.
namespace velmora::key_kind {

inline constexpr uint8_t kVertex = 0;
inline constexpr uint8_t kOutEdge = 1;
inline constexpr uint8_t kInEdge = 2;
inline constexpr uint8_t kOutEdgeTypePrefix = 3;
inline constexpr uint8_t kInEdgeTypePrefix = 4;
inline constexpr uint8_t kNormalIndex = 5;
inline constexpr uint8_t kPrimaryKeyIndex = 7;

}  // namespace velmora::key_kind
