/*
 * Fills and compares the position-to-bit table of a null bitmap, keeping its entry count and
 * highest bit current as bits are set.
 */
#include "store/kv/utils/null_index_map.h"

#include <algorithm>
#include <cassert>

namespace velmora::kv {

NullIndexMap::NullIndexMap(std::initializer_list<std::pair<size_t, uint32_t>> entries) {
  for (const auto& [position, bit] : entries) set(position, bit);
}

void NullIndexMap::set(size_t position, uint32_t bit) {
  assert(bit != kNoSlot);
  // Grows with kNoSlot so that skipped positions read as having no bit; setting position 5 on an
  // empty map gives six slots, five of them without a bit.
  if (position >= bits_.size()) bits_.resize(position + 1, kNoSlot);
  const bool fresh = bits_[position] == kNoSlot;
  bits_[position] = bit;
  if (fresh) {
    ++entry_count_;
    max_bit_ = std::max(max_bit_, bit);
    return;
  }
  // A replaced bit may have been the highest; replacing is rare, so rescan.
  max_bit_ = 0;
  for (uint32_t b : bits_) {
    if (b != kNoSlot) max_bit_ = std::max(max_bit_, b);
  }
}

bool operator==(const NullIndexMap& a, const NullIndexMap& b) {
  if (a.entry_count_ != b.entry_count_) return false;
  // Walks the longer vector because bit_of reads kNoSlot past either end, so maps of different
  // lengths still compare by content.
  const size_t n = std::max(a.bits_.size(), b.bits_.size());
  for (size_t p = 0; p < n; ++p) {
    if (a.bit_of(p) != b.bit_of(p)) return false;
  }
  return true;
}

}  // namespace velmora::kv
