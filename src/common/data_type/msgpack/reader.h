#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error/result.h"

namespace velmora::msgpack {

// The MessagePack family of a value, decided by its first byte (the marker).
// Within a family the width never changes the value: an int 8 holding 5 and an
// int 64 holding 5 are the same signed integer.
enum class Family : uint8_t {
  kUnsigned,  // positive fixint, uint 8/16/32/64
  kSigned,    // negative fixint, int 8/16/32/64 (signed even when not negative)
  kFloat,     // float 32, float 64
  kNil,
  kBoolean,
  kString,     // fixstr, str 8/16/32
  kBinary,     // bin 8/16/32
  kArray,      // fixarray, array 16/32
  kMap,        // fixmap, map 16/32
  kExtension,  // fixext 1/2/4/8/16, ext 8/16/32
  kReserved,   // 0xc1
};

namespace detail {
// The family of every marker, worked out once at compile time so that reading
// a head costs one look-up.
constexpr Family family_of_marker(uint8_t m) {
  if (m <= 0x7f) return Family::kUnsigned;
  if (m <= 0x8f) return Family::kMap;
  if (m <= 0x9f) return Family::kArray;
  if (m <= 0xbf) return Family::kString;
  if (m >= 0xe0) return Family::kSigned;
  switch (m) {
    case 0xc0:
      return Family::kNil;
    case 0xc1:
      return Family::kReserved;
    case 0xc2:
    case 0xc3:
      return Family::kBoolean;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return Family::kBinary;
    case 0xca:
    case 0xcb:
      return Family::kFloat;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return Family::kUnsigned;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Family::kSigned;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return Family::kString;
    case 0xdc:
    case 0xdd:
      return Family::kArray;
    case 0xde:
    case 0xdf:
      return Family::kMap;
    default:  // 0xc7-0xc9, 0xd4-0xd8
      return Family::kExtension;
  }
}

struct FamilyTable {
  constexpr FamilyTable() {
    for (int m = 0; m < 256; ++m) family[m] = family_of_marker(static_cast<uint8_t>(m));
  }
  Family family[256]{};
};
inline constexpr FamilyTable kFamilyTable;
}  // namespace detail

inline Family family_of(uint8_t marker) { return detail::kFamilyTable.family[marker]; }

// An integer as it was sent: its family, its width and its 64 bits.
struct Integer {
  bool is_signed = false;  // signed family, whatever the value
  uint8_t width = 0;       // bytes after the marker: 0 for a fixint, else 1, 2, 4, 8
  uint64_t bits = 0;       // the value; for the signed family its two's complement

  bool negative() const { return is_signed && static_cast<int64_t>(bits) < 0; }
  int64_t as_signed() const { return static_cast<int64_t>(bits); }
  // Whether the value lies in [lo, hi]; compares values, not encodings.
  bool in_signed_range(int64_t lo, int64_t hi) const {
    // An unsigned value of 2^63 or more lies above every signed range.
    if (!is_signed && bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    const int64_t v = static_cast<int64_t>(bits);
    return v >= lo && v <= hi;
  }
  bool in_unsigned_range(uint64_t hi) const { return !negative() && bits <= hi; }
  std::string to_string() const;
};

// One value's head as the pull reader met it. Strings, binaries and the data of
// extension values are views into the reader's input (valid as long as the
// input is); arrays and maps carry only their declared count, their content
// follows in the input.
struct Item {
  uint8_t marker = 0;
  Family family = Family::kNil;
  bool boolean = false;
  Integer integer;
  double real = 0;      // a float, widened exactly when it was a float 32
  bool single = false;  // the float was a float 32
  uint32_t length = 0;  // string/binary/extension bytes, array elements, map entries
  int8_t ext_type = 0;
  std::span<const uint8_t> bytes;

  std::string_view text() const;
  bool is_container() const {
    return family == Family::kArray || family == Family::kMap || family == Family::kExtension;
  }
};

// The decoding errors. Every failure of a reading is one of these; the error
// reaches the caller as ErrorCode::DecodeFail carrying the error's text.
enum class DecodeErrorKind : uint8_t {
  kEndOfInput,
  kUnexpectedMarker,
  kInvalidType,
  kInvalidValue,
  kInvalidLength,
  kLengthMismatch,
  kMissingField,
  kDuplicateField,
  kUnknownVariant,
  kUtf8,
  kNestingLimit,
  kPayload,
};

// Pull reader over one MessagePack document held by the caller.
//
// The reader never copies or allocates for the input: strings and binaries
// come out as views, and a declared byte length is checked against the bytes
// left before the view is made. It keeps the nesting counter of the document:
// every array, map or extension value read as such takes one level before its
// content is read and gives it back when complete; the level that would bring
// the counter to 0 fails. A reader belongs to one thread; readings that fail
// leave it at an unspecified position, and the document is then abandoned.
class Reader {
 public:
  // With the counter at 1024, at most 1023 containers can be open at once.
  static constexpr uint32_t kNestingLimit = 1024;

  explicit Reader(std::span<const uint8_t> input, uint32_t nesting_limit = kNestingLimit);
  explicit Reader(std::string_view input, uint32_t nesting_limit = kNestingLimit);

  size_t offset() const { return pos_; }
  size_t remaining() const { return input_.size() - pos_; }

  // The next marker, left in place for the next read.
  Result<uint8_t> peek_marker() {
    if (pos_ < input_.size()) [[likely]] return input_[pos_];
    return end_of_input(true);
  }

  // Reads the next value's head: scalars whole, strings and binaries with their
  // contents (as views), extension values with their data, arrays and maps with
  // their count only. Takes no nesting level. The reserved marker fails.
  Result<Item> read_item();

  // The same into `item`, which must be freshly constructed; on failure `item`
  // is unspecified. The heads a result document is mostly made of are read in
  // line; the others, and every failure, take the out-of-line road.
  Status read_item(Item& item);

  // Looks ahead at an externally tagged value in the form it nearly always
  // takes: a fixmap of one entry whose key is a fixstr or a positive fixint.
  // When the next bytes are such a head and key, whole, fills `key` (freshly
  // constructed) as read_item would after the map's head, and returns the
  // bytes that head and key take; otherwise returns 0. Nothing is consumed:
  // skip() does that once the caller accepts the key.
  size_t peek_short_tag(Item& key) const {
    const size_t left = input_.size() - pos_;
    if (left < 2 || input_[pos_] != 0x81) return 0;
    const uint8_t m = input_[pos_ + 1];
    key.marker = m;
    if (m <= 0x7f) {
      key.family = Family::kUnsigned;
      key.integer.bits = m;
      return 2;
    }
    if (m < 0xa0 || m > 0xbf) return 0;
    const uint32_t n = m & 0x1f;
    if (left - 2 < n) return 0;
    key.family = Family::kString;
    key.length = n;
    key.bytes = input_.subspan(pos_ + 2, n);
    return 2 + n;
  }

  // Consumes `n` bytes that a look-ahead has shown to be there.
  void skip(size_t n) {
    assert(n <= remaining());
    pos_ += n;
  }

  // The nesting counter; see the class comment.
  Status enter_level() {
    if (depth_ > 1) [[likely]] {
      --depth_;
      return Status();
    }
    return nesting_limit();
  }
  void leave_level() { ++depth_; }

  // The failures. Each returns the error to hand to the caller and remembers
  // its kind (last_error_kind) so that the kinds can be told apart without
  // parsing texts. They are never on the road of a successful reading.
  [[gnu::cold]] Err end_of_input(bool in_marker);
  [[gnu::cold]] Err unexpected_marker(uint8_t marker);
  [[gnu::cold]] Err invalid_type(std::string_view found, std::string_view expected);
  [[gnu::cold]] Err invalid_value(std::string_view found, std::string_view expected);
  [[gnu::cold]] Err invalid_length(uint64_t count, std::string_view length_text);
  [[gnu::cold]] Err length_mismatch(uint64_t count);
  [[gnu::cold]] Err missing_field(std::string_view key);
  [[gnu::cold]] Err duplicate_field(std::string_view key);
  [[gnu::cold]] Err unknown_variant(std::string_view name, std::span<const std::string_view> variants);
  [[gnu::cold]] Err utf8_error(std::span<const uint8_t> bytes);
  [[gnu::cold]] Err nesting_limit();
  [[gnu::cold]] Err payload_error(std::string_view text);

  // The refusal of `item` by a target whose expected text is `expected`: an
  // array, map or extension value first takes its level (so the nesting limit
  // wins), a string that is not valid UTF-8 gives the UTF-8 error, anything
  // else the invalid-type error with the item's description.
  [[gnu::cold]] Err refuse(const Item& item, std::string_view expected);

  std::optional<DecodeErrorKind> last_error_kind() const { return last_error_; }

 private:
  // The big-endian number of `width` (1, 2, 4 or 8) bytes at `at`, which
  // the caller has checked to be there.
  uint64_t load_be(size_t at, size_t width) const {
    const uint8_t* p = input_.data() + at;
    switch (width) {
      case 1:
        return p[0];
      case 2:
        return uint64_t{p[0]} << 8 | p[1];
      case 4:
        return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
      default:
        return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 | uint64_t{p[3]} << 32 |
               uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | p[7];
    }
  }
  Status read_item_slow(Item& item);
  Err fail(DecodeErrorKind kind, std::string text);

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  uint32_t depth_;
  std::optional<DecodeErrorKind> last_error_;
};

[[gnu::always_inline]] inline Status Reader::read_item(Item& item) {
  const size_t left = input_.size() - pos_;
  if (left == 0) [[unlikely]]
    return read_item_slow(item);
  const uint8_t* const p = input_.data() + pos_;
  const uint8_t m = p[0];
  item.marker = m;
  if (m <= 0x7f) {
    item.family = Family::kUnsigned;
    item.integer.bits = m;
    pos_ += 1;
    return Status();
  }
  if (m <= 0x9f) {
    item.family = m <= 0x8f ? Family::kMap : Family::kArray;
    item.length = m & 0x0f;
    pos_ += 1;
    return Status();
  }
  if (m <= 0xbf) {
    const uint32_t n = m & 0x1f;
    if (left <= n) [[unlikely]]
      return read_item_slow(item);
    item.family = Family::kString;
    item.length = n;
    item.bytes = std::span<const uint8_t>(p + 1, n);
    pos_ += 1 + n;
    return Status();
  }
  if (m >= 0xe0) {
    item.family = Family::kSigned;
    item.integer.is_signed = true;
    item.integer.bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(m)));
    pos_ += 1;
    return Status();
  }
  if (m >= 0xcc && m <= 0xd3) {
    // uint 8/16/32/64, int 8/16/32/64.
    const uint8_t width = static_cast<uint8_t>(1u << (m & 0x03));
    if (left <= width) [[unlikely]]
      return read_item_slow(item);
    const uint64_t raw = load_be(pos_ + 1, width);
    item.integer.width = width;
    if (m <= 0xcf) {
      item.family = Family::kUnsigned;
      item.integer.bits = raw;
    } else {
      // Sign-extend from the sent width.
      const unsigned shift = 64 - 8u * width;
      item.family = Family::kSigned;
      item.integer.is_signed = true;
      item.integer.bits = static_cast<uint64_t>(static_cast<int64_t>(raw << shift) >> shift);
    }
    pos_ += 1 + width;
    return Status();
  }
  if (m == 0xcb && left > 8) {
    item.family = Family::kFloat;
    item.real = std::bit_cast<double>(load_be(pos_ + 1, 8));
    pos_ += 9;
    return Status();
  }
  return read_item_slow(item);
}

inline Result<Item> Reader::read_item() {
  Item item;
  Status st = read_item(item);
  if (!st.ok()) [[unlikely]]
    return Err(std::move(st).error());
  return item;
}

// How a value is named in error texts ("integer `5`", "string \"a\"", "map").
std::string describe(const Item& item);

// The nearest 32-bit float of `value`, with the IEEE rounding of a float 64 to
// float 32 conversion (finite values beyond the float range round to infinity
// or to the largest float).
float narrow_to_float(double value);

// Offset of the first byte that is not part of valid UTF-8, or bytes.size().
size_t utf8_valid_prefix(std::span<const uint8_t> bytes);

// `bytes` as text, each invalid UTF-8 sequence (maximal subpart) replaced by
// U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace velmora::msgpack
