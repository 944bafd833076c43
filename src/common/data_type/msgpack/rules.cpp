#include "common/data_type/msgpack/rules.h"

#include <cassert>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velmora::msgpack {
namespace {

constexpr uint8_t kNilMarker = 0xc0;

uint64_t bit(size_t i) { return uint64_t{1} << i; }

template <class Word>
Word load_word(const void* p) {
  Word w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// Names are short, and most are compared once per value: words that overlap
// in the middle instead of a call to memcmp.
[[gnu::always_inline]] inline bool same_bytes(std::string_view name, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (name.size() != n) return false;
  const char* a = name.data();
  const uint8_t* b = bytes.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load_word<uint64_t>(a + i) != load_word<uint64_t>(b + i)) return false;
    }
    return load_word<uint64_t>(a + n - 8) == load_word<uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return load_word<uint32_t>(a) == load_word<uint32_t>(b) &&
           load_word<uint32_t>(a + n - 4) == load_word<uint32_t>(b + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint8_t>(a[i]) != b[i]) return false;
  }
  return true;
}

// Index of the name equal byte for byte to `bytes`, or kNoField.
size_t find_name(std::span<const std::string_view> names, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (same_bytes(names[i], bytes)) return i;
  }
  return kNoField;
}

size_t find_variant(const EnumDesc& desc, std::span<const uint8_t> bytes) {
  if (desc.index != nullptr) {
    const size_t i = desc.index->candidate(bytes);
    if (i < desc.names.size() && same_bytes(desc.names[i], bytes)) return i;
  }
  return find_name(desc.names, bytes);
}

// The variant that an identifier already read names, or kNoField when it
// names none or is of a family that names no variant (bad_variant tells
// which).
size_t variant_of(const EnumDesc& desc, const Item& item) {
  if (item.family == Family::kString || item.family == Family::kBinary) return find_variant(desc, item.bytes);
  if (item.family == Family::kUnsigned && item.integer.bits < desc.names.size()) {
    return static_cast<size_t>(item.integer.bits);
  }
  return kNoField;
}

bool is_integer(Family f) { return f == Family::kUnsigned || f == Family::kSigned; }

// An integer of an accepted family that the target's range refuses.
[[gnu::noinline, gnu::cold]] Err out_of_range(Reader& r, const Item& item, std::string_view expected) {
  return r.invalid_value(describe(item), expected);
}

bool is_utf8(std::span<const uint8_t> bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

[[gnu::always_inline]] inline Result<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view expected) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  if (is_integer(item.family)) [[likely]] {
    if (item.integer.in_unsigned_range(max)) [[likely]]
      return item.integer.bits;
    return out_of_range(r, item, expected);
  }
  return r.refuse(item, expected);
}

[[gnu::always_inline]] inline Result<int64_t> read_signed(Reader& r, int64_t min, int64_t max,
                                                          std::string_view expected) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  if (is_integer(item.family)) [[likely]] {
    if (item.integer.in_signed_range(min, max)) [[likely]]
      return item.integer.as_signed();
    return out_of_range(r, item, expected);
  }
  return r.refuse(item, expected);
}

// A record's head: its form and count, with the level already taken.
struct RecordHead {
  bool is_map;
  uint32_t length;
};

// Kept out of read_record so that the recursion through records carries no
// Item and no error texts in its frames.
[[gnu::noinline]] Result<RecordHead> read_record_head(Reader& r, const RecordDesc& record) {
  Item head;
  VELMORA_RETURN_IF_ERROR(r.read_item(head));
  if (head.family != Family::kArray && head.family != Family::kMap) [[unlikely]]
    return r.refuse(head, record.expected);
  VELMORA_RETURN_IF_ERROR(r.enter_level());
  return RecordHead{head.family == Family::kMap, head.length};
}

[[gnu::noinline, gnu::cold]] Err short_array(Reader& r, size_t count, const RecordDesc& record) {
  return r.invalid_length(count, length_text(record));
}

constexpr uint64_t kNoContent = static_cast<uint64_t>(-1);

// Reads the head of a value to skip: the count of values inside it (the
// container's level taken), or kNoContent for a value already read whole.
[[gnu::noinline]] Result<uint64_t> read_skip_head(Reader& r) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  switch (item.family) {
    case Family::kArray:
    case Family::kMap:
      VELMORA_RETURN_IF_ERROR(r.enter_level());
      return item.family == Family::kMap ? uint64_t{item.length} * 2 : uint64_t{item.length};
    case Family::kExtension:
      VELMORA_RETURN_IF_ERROR(r.enter_level());
      r.leave_level();
      return kNoContent;
    default:
      // Strings are dropped without a UTF-8 test.
      return kNoContent;
  }
}

// A variant identifier that names no variant, or is of a refused family.
[[gnu::noinline, gnu::cold]] Err bad_variant(Reader& r, const Item& item, const EnumDesc& desc) {
  switch (item.family) {
    case Family::kUnsigned:
      return r.invalid_value(describe(item), index_range_text(desc.names.size()));
    case Family::kString:
      if (!is_utf8(item.bytes)) return r.utf8_error(item.bytes);
      return r.unknown_variant(item.text(), desc.names);
    case Family::kBinary:
      return r.unknown_variant(utf8_lossy(item.bytes), desc.names);
    default:
      return r.refuse(item, kExpectVariantIdentifier);
  }
}

}  // namespace

std::string length_text(const RecordDesc& record) {
  const size_t n = record.keys.size();
  return fmt::format("{} with {} {}", record.expected, n, n == 1 ? "element" : "elements");
}

std::string index_range_text(size_t variant_count) {
  return fmt::format("variant index 0 <= i < {}", variant_count);
}

[[gnu::noinline]] Result<size_t> read_field_identifier(Reader& r, const RecordDesc& record) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  switch (item.family) {
    case Family::kUnsigned:
      // The whole value counts: 256 names no field, never field 0.
      return item.integer.bits < record.keys.size() ? static_cast<size_t>(item.integer.bits) : kNoField;
    case Family::kString:
    case Family::kBinary:
      // Field names are UTF-8, so a string that is not names no field either.
      return find_name(record.keys, item.bytes);
    default:
      return r.refuse(item, kExpectFieldIdentifier);
  }
}

Status read_record(Reader& r, const RecordDesc& record, FunctionRef<Status(Reader&, size_t)> read_field) {
  const size_t n = record.keys.size();
  assert(n <= 64);
  VELMORA_ASSIGN_OR_RETURN(const RecordHead head, read_record_head(r, record));
  if (!head.is_map) {
    for (size_t p = 0; p < n; ++p) {
      if (head.length == p) return short_array(r, p, record);
      VELMORA_RETURN_IF_ERROR(read_field(r, p));
    }
    // Elements behind the last field are not read.
    if (head.length > n) return r.length_mismatch(n);
    r.leave_level();
    return ok_status();
  }
  uint64_t seen = 0;
  for (uint32_t i = 0; i < head.length; ++i) {
    VELMORA_ASSIGN_OR_RETURN(const size_t p, read_field_identifier(r, record));
    if (p == kNoField) {
      VELMORA_RETURN_IF_ERROR(skip_value(r));
      continue;
    }
    // Reported on the repeated key, before its value is looked at.
    if (seen & bit(p)) return r.duplicate_field(record.keys[p]);
    VELMORA_RETURN_IF_ERROR(read_field(r, p));
    seen |= bit(p);
  }
  for (size_t p = 0; p < n; ++p) {
    if (!(seen & bit(p)) && !(record.optional_fields & bit(p))) return r.missing_field(record.keys[p]);
  }
  r.leave_level();
  return ok_status();
}

Result<size_t> read_variant_identifier(Reader& r, const EnumDesc& desc) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  const size_t v = variant_of(desc, item);
  if (v == kNoField) [[unlikely]]
    return bad_variant(r, item, desc);
  return v;
}

Result<size_t> read_enum_variant(Reader& r, const EnumDesc& desc) {
  assert(desc.names.size() <= 64);
  {
    // The one-entry map that nearly every tag is, with a key that names a
    // variant with payload, reads the same whichever road it takes; the
    // short road spares the general steps below.
    Item key;
    const size_t taken = r.peek_short_tag(key);
    if (taken > 0) {
      const size_t v = variant_of(desc, key);
      if (v != kNoField && !(desc.unit_variants & bit(v))) [[likely]] {
        r.skip(taken);
        return v;
      }
    }
  }
  Item head;
  VELMORA_RETURN_IF_ERROR(r.read_item(head));
  if (head.family != Family::kMap) {
    // A bare identifier can only name a unit variant.
    const size_t v = variant_of(desc, head);
    if (v == kNoField) [[unlikely]]
      return bad_variant(r, head, desc);
    if (!(desc.unit_variants & bit(v))) return r.invalid_type("unit variant", "newtype variant");
    return v;
  }
  // The one-entry map of the tag takes no nesting level.
  if (head.length != 1) [[unlikely]]
    return r.length_mismatch(head.length);
  Item key;
  VELMORA_RETURN_IF_ERROR(r.read_item(key));
  const size_t v = variant_of(desc, key);
  if (v == kNoField) [[unlikely]]
    return bad_variant(r, key, desc);
  if (desc.unit_variants & bit(v)) {
    VELMORA_ASSIGN_OR_RETURN(const uint8_t payload, r.peek_marker());
    if (payload != kNilMarker) return r.unexpected_marker(payload);
    Item nil;
    VELMORA_RETURN_IF_ERROR(r.read_item(nil));
  }
  return v;
}

Result<bool> read_nil(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const uint8_t marker, r.peek_marker());
  if (marker != kNilMarker) return false;
  Item nil;
  VELMORA_RETURN_IF_ERROR(r.read_item(nil));
  return true;
}

Status skip_value(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const uint64_t values, read_skip_head(r));
  if (values == kNoContent) return ok_status();
  for (uint64_t i = 0; i < values; ++i) VELMORA_RETURN_IF_ERROR(skip_value(r));
  r.leave_level();
  return ok_status();
}

Result<bool> read_bool(Reader& r) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  if (item.family == Family::kBoolean) return item.boolean;
  return r.refuse(item, kExpectBoolean);
}

Result<uint8_t> read_u8(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const uint64_t v,
                           read_unsigned(r, std::numeric_limits<uint8_t>::max(), kExpectU8));
  return static_cast<uint8_t>(v);
}

Result<uint32_t> read_u32(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const uint64_t v,
                           read_unsigned(r, std::numeric_limits<uint32_t>::max(), kExpectU32));
  return static_cast<uint32_t>(v);
}

Result<uint64_t> read_u64(Reader& r) {
  return read_unsigned(r, std::numeric_limits<uint64_t>::max(), kExpectU64);
}

Result<int32_t> read_i32(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const int64_t v, read_signed(r, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max(), kExpectI32));
  return static_cast<int32_t>(v);
}

Result<int64_t> read_i64(Reader& r) {
  return read_signed(r, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), kExpectI64);
}

Result<float> read_f32(Reader& r) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  switch (item.family) {
    case Family::kUnsigned:
      return static_cast<float>(item.integer.bits);
    case Family::kSigned:
      return static_cast<float>(item.integer.as_signed());
    case Family::kFloat:
      return item.single ? static_cast<float>(item.real) : narrow_to_float(item.real);
    default:
      return r.refuse(item, kExpectF32);
  }
}

Result<double> read_f64(Reader& r) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  switch (item.family) {
    case Family::kUnsigned:
      return static_cast<double>(item.integer.bits);
    case Family::kSigned:
      return static_cast<double>(item.integer.as_signed());
    case Family::kFloat:
      return item.real;
    default:
      return r.refuse(item, kExpectF64);
  }
}

Result<std::string_view> read_text(Reader& r) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  switch (item.family) {
    case Family::kString:
      if (!is_utf8(item.bytes)) return r.utf8_error(item.bytes);
      return item.text();
    case Family::kBinary:
      if (!is_utf8(item.bytes)) return r.invalid_value("byte array", kExpectString);
      return item.text();
    default:
      return r.refuse(item, kExpectString);
  }
}

Result<uint32_t> read_list_header(Reader& r) {
  Item item;
  VELMORA_RETURN_IF_ERROR(r.read_item(item));
  if (item.family != Family::kArray) [[unlikely]]
    return r.refuse(item, kExpectSequence);
  VELMORA_RETURN_IF_ERROR(r.enter_level());
  return item.length;
}

}  // namespace velmora::msgpack
