#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/data_type/msgpack/reader.h"
#include "common/error/result.h"

// The reading rules every type of a result document follows: records by
// position or by field name, lists, externally tagged enumerations, optional
// values, skipped values and the scalar targets. Each reading starts with the
// reader at the first byte of a value and, on success, leaves it just behind
// the whole value. A failure is a decoding error (see reader.h) that ends the
// reading of the document.

namespace velmora::msgpack {

// Expected texts of the target kinds; they appear in the error texts.
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI32 = "i32";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF32 = "f32";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";

// A call-only reference to a callable; it must not outlive the callable.
template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)  // NOLINT: implicit, like a function pointer
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// A record: fields in declaration order, each with its key (field name) and
// position. At most 64 fields.
struct RecordDesc {
  std::string_view expected;               // "struct DataSet"
  std::span<const std::string_view> keys;  // in position order
  uint64_t optional_fields = 0;            // bit p: field p may be missing from the map form
};

// "struct DataSet with 2 elements", "struct BlobLocator with 1 element".
std::string length_text(const RecordDesc& record);

// A lookup of variant names by a hash of their length and of their first and
// last bytes, for enumerations of many variants whose names are looked up
// often. It only proposes a candidate: a name is equal to it or not, and when
// two names share a slot the later one is found by comparing every name.
class NameIndex {
 public:
  constexpr explicit NameIndex(std::span<const std::string_view> names) {
    for (uint8_t& s : slot_) s = kEmpty;
    for (size_t i = names.size(); i-- > 0;) {
      if (!names[i].empty() && i < kEmpty) slot_[hash(names[i])] = static_cast<uint8_t>(i);
    }
  }

  // The index of the only name that `bytes` can be, or size_t(-1).
  size_t candidate(std::span<const uint8_t> bytes) const {
    if (bytes.empty()) return static_cast<size_t>(-1);
    const uint8_t i = slot_[hash(bytes)];
    return i == kEmpty ? static_cast<size_t>(-1) : i;
  }

 private:
  static constexpr uint8_t kEmpty = 0xff;
  template <class Bytes>
  static constexpr size_t hash(const Bytes& s) {
    const size_t n = s.size();
    return (n + static_cast<uint8_t>(s[0]) + static_cast<uint8_t>(s[n - 1]) * size_t{29}) & 0xff;
  }
  uint8_t slot_[256] = {};
};

// An enumeration: variant names in index order (at most 64), and which of
// them carry no payload.
struct EnumDesc {
  std::span<const std::string_view> names;
  uint64_t unit_variants = 0;  // bit i: variant i is a unit variant
  const NameIndex* index = nullptr;  // optional, over `names`
};

// "variant index 0 <= i < 35".
std::string index_range_text(size_t variant_count);

// Reads a record in array form (every position present, in order) or map form
// (entries in any order, keyed by name or position; keys that name no field
// are skipped). `read_field(reader, position)` reads the value of one field;
// it is called at most once per position. In the map form a required field
// that never came fails with the missing-field error for the first of them.
Status read_record(Reader& r, const RecordDesc& record, FunctionRef<Status(Reader&, size_t)> read_field);

// A map key as a field identifier: the position it names, or kNoField.
inline constexpr size_t kNoField = static_cast<size_t>(-1);
Result<size_t> read_field_identifier(Reader& r, const RecordDesc& record);

// Reads the tag of an externally tagged enumeration and returns the variant's
// index. A unit variant is read whole (bare, or as a one-entry map to nil); for
// a variant with payload the reader is left at the payload, which the caller
// reads by the payload's kind. A bare identifier of a variant with payload
// fails.
Result<size_t> read_enum_variant(Reader& r, const EnumDesc& desc);

// A variant identifier by itself: an unsigned index or a name.
Result<size_t> read_variant_identifier(Reader& r, const EnumDesc& desc);

// Optional values: a nil is consumed and gives true; any other value is left
// in place and gives false.
Result<bool> read_nil(Reader& r);

// Reads any one value to its end and drops it; containers still take levels.
Status skip_value(Reader& r);

// Scalars. Integers are accepted from either integer family when the value is
// in range; floats and integers convert to the float targets.
Result<bool> read_bool(Reader& r);
Result<uint8_t> read_u8(Reader& r);
Result<uint32_t> read_u32(Reader& r);
Result<uint64_t> read_u64(Reader& r);
Result<int32_t> read_i32(Reader& r);
Result<int64_t> read_i64(Reader& r);
Result<float> read_f32(Reader& r);
Result<double> read_f64(Reader& r);
// A string or a binary holding valid UTF-8, as a view into the reader's input.
Result<std::string_view> read_text(Reader& r);

// The head of a list: takes one level and returns the declared element count.
// The caller reads that many elements and then calls r.leave_level().
Result<uint32_t> read_list_header(Reader& r);

// How many elements of `element_size` bytes to reserve for a list that
// declares `count`: never more than 1 MiB of elements, and never more than the
// bytes left in the input could hold (every element takes at least one byte).
inline size_t list_reserve(const Reader& r, uint32_t count, size_t element_size) {
  constexpr size_t kMaxListReserveBytes = size_t{1} << 20;
  const size_t by_bytes = kMaxListReserveBytes / std::max<size_t>(element_size, 1);
  return std::min({static_cast<size_t>(count), r.remaining(), by_bytes});
}

// Reads a list, appending to `out`; `read_element(reader)` returns Result<T>.
template <class T, class F>
Status read_list(Reader& r, std::vector<T>& out, F&& read_element) {
  VELMORA_ASSIGN_OR_RETURN(const uint32_t count, read_list_header(r));
  out.reserve(out.size() + list_reserve(r, count, sizeof(T)));
  for (uint32_t i = 0; i < count; ++i) {
    Result<T> element = read_element(r);
    if (!element.ok()) [[unlikely]]
      return Err(std::move(element).error());
    out.push_back(std::move(element).value());
  }
  r.leave_level();
  return ok_status();
}

}  // namespace velmora::msgpack
