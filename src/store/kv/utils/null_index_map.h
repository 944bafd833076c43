#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

namespace velmora::kv {

// The numbering of a property record's null bitmap: for a position in the
// record's value list, the bit that marks that value as null. Positions
// without a bit are not nullable. The number of entries fixes the size of the
// bitmap: ceil(entry_count / 8) bytes.
//
// Built once per file (one slot per schema position), then read once per value
// of every row, so a look-up is one bounds check and one array read.
// Immutable use is thread-safe.
class NullIndexMap {
 public:
  // Marks a position that has no bit.
  static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

  NullIndexMap() = default;
  // {{position, bit}, ...}; a repeated position keeps the last bit.
  NullIndexMap(std::initializer_list<std::pair<size_t, uint32_t>> entries);

  // Room for positions 0..positions-1 without reallocation.
  void reserve(size_t positions) { bits_.reserve(positions); }

  // Gives `position` the bit `bit`, replacing a bit it had. `bit` must not be
  // kNoSlot.
  void set(size_t position, uint32_t bit);

  // The bit of `position`, or kNoSlot when it has none.
  uint32_t bit_of(size_t position) const {
    return position < bits_.size() ? bits_[position] : kNoSlot;
  }
  bool has_slot(size_t position) const { return bit_of(position) != kNoSlot; }

  // Number of positions that have a bit.
  size_t entry_count() const { return entry_count_; }
  bool empty() const { return entry_count_ == 0; }
  size_t bitmap_bytes() const { return (entry_count_ + 7) / 8; }
  // The highest bit any position has; meaningful only when not empty().
  uint32_t max_bit() const { return max_bit_; }
  // Whether every bit lies inside the bitmap that entry_count() sizes.
  bool bits_fit_bitmap() const { return empty() || max_bit_ < bitmap_bytes() * 8; }

  friend bool operator==(const NullIndexMap& a, const NullIndexMap& b);

 private:
  std::vector<uint32_t> bits_;  // indexed by position; kNoSlot where none
  size_t entry_count_ = 0;
  uint32_t max_bit_ = 0;
};

}  // namespace velmora::kv
