#pragma once

#include <cstddef>
#include <cstdint>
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

Family family_of(uint8_t marker);

// An integer as it was sent: its family, its width and its 64 bits.
struct Integer {
  bool is_signed = false;  // signed family, whatever the value
  uint8_t width = 0;       // bytes after the marker: 0 for a fixint, else 1, 2, 4, 8
  uint64_t bits = 0;       // the value; for the signed family its two's complement

  bool negative() const { return is_signed && static_cast<int64_t>(bits) < 0; }
  int64_t as_signed() const { return static_cast<int64_t>(bits); }
  // Whether the value lies in [lo, hi]; compares values, not encodings.
  bool in_signed_range(int64_t lo, int64_t hi) const;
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
  Result<uint8_t> peek_marker();

  // Reads the next value's head: scalars whole, strings and binaries with their
  // contents (as views), extension values with their data, arrays and maps with
  // their count only. Takes no nesting level. The reserved marker fails.
  Result<Item> read_item();

  // The nesting counter; see the class comment.
  Status enter_level();
  void leave_level() { ++depth_; }

  // The failures. Each returns the error to hand to the caller and remembers
  // its kind (last_error_kind) so that the kinds can be told apart without
  // parsing texts.
  Err end_of_input(bool in_marker);
  Err unexpected_marker(uint8_t marker);
  Err invalid_type(std::string_view found, std::string_view expected);
  Err invalid_value(std::string_view found, std::string_view expected);
  Err invalid_length(uint64_t count, std::string_view length_text);
  Err length_mismatch(uint64_t count);
  Err missing_field(std::string_view key);
  Err duplicate_field(std::string_view key);
  Err unknown_variant(std::string_view name, std::span<const std::string_view> variants);
  Err utf8_error(std::span<const uint8_t> bytes);
  Err nesting_limit();
  Err payload_error(std::string_view text);

  // The refusal of `item` by a target whose expected text is `expected`: an
  // array, map or extension value first takes its level (so the nesting limit
  // wins), a string that is not valid UTF-8 gives the UTF-8 error, anything
  // else the invalid-type error with the item's description.
  Err refuse(const Item& item, std::string_view expected);

  std::optional<DecodeErrorKind> last_error_kind() const { return last_error_; }

 private:
  Result<uint64_t> read_be(size_t width);
  Result<std::span<const uint8_t>> read_bytes(uint64_t length);
  Err fail(DecodeErrorKind kind, std::string text);

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  uint32_t depth_;
  std::optional<DecodeErrorKind> last_error_;
};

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
