#include "common/data_type/msgpack/rules.h"

#include <cassert>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velmora::msgpack {
namespace {

constexpr uint8_t kNilMarker = 0xc0;
// Lists reserve at most this many bytes of elements up front, whatever count
// the document declares.
constexpr size_t kMaxListReserveBytes = size_t{1} << 20;

uint64_t bit(size_t i) { return uint64_t{1} << i; }

// Index of the name equal byte for byte to `bytes`, or kNoField.
size_t find_name(std::span<const std::string_view> names, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == bytes.size() &&
        (bytes.empty() || std::memcmp(names[i].data(), bytes.data(), bytes.size()) == 0)) {
      return i;
    }
  }
  return kNoField;
}

bool is_utf8(std::span<const uint8_t> bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

Result<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view expected) {
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
  if (item.family == Family::kUnsigned || item.family == Family::kSigned) {
    if (item.integer.in_unsigned_range(max)) return item.integer.bits;
    return r.invalid_value(describe(item), expected);
  }
  return r.refuse(item, expected);
}

Result<int64_t> read_signed(Reader& r, int64_t min, int64_t max, std::string_view expected) {
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
  if (item.family == Family::kUnsigned || item.family == Family::kSigned) {
    if (item.integer.in_signed_range(min, max)) return item.integer.as_signed();
    return r.invalid_value(describe(item), expected);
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
  VELMORA_ASSIGN_OR_RETURN(const Item head, r.read_item());
  if (head.family != Family::kArray && head.family != Family::kMap) return r.refuse(head, record.expected);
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
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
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

}  // namespace

std::string length_text(const RecordDesc& record) {
  const size_t n = record.keys.size();
  return fmt::format("{} with {} {}", record.expected, n, n == 1 ? "element" : "elements");
}

std::string index_range_text(size_t variant_count) {
  return fmt::format("variant index 0 <= i < {}", variant_count);
}

[[gnu::noinline]] Result<size_t> read_field_identifier(Reader& r, const RecordDesc& record) {
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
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
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
  switch (item.family) {
    case Family::kUnsigned:
      if (item.integer.bits < desc.names.size()) return static_cast<size_t>(item.integer.bits);
      return r.invalid_value(describe(item), index_range_text(desc.names.size()));
    case Family::kString: {
      const size_t i = find_name(desc.names, item.bytes);
      if (i != kNoField) return i;
      if (!is_utf8(item.bytes)) return r.utf8_error(item.bytes);
      return r.unknown_variant(item.text(), desc.names);
    }
    case Family::kBinary: {
      const size_t i = find_name(desc.names, item.bytes);
      if (i != kNoField) return i;
      return r.unknown_variant(utf8_lossy(item.bytes), desc.names);
    }
    default:
      return r.refuse(item, kExpectVariantIdentifier);
  }
}

Result<size_t> read_enum_variant(Reader& r, const EnumDesc& desc) {
  assert(desc.names.size() <= 64);
  VELMORA_ASSIGN_OR_RETURN(const uint8_t marker, r.peek_marker());
  if (family_of(marker) != Family::kMap) {
    // A bare identifier can only name a unit variant.
    VELMORA_ASSIGN_OR_RETURN(const size_t v, read_variant_identifier(r, desc));
    if (!(desc.unit_variants & bit(v))) return r.invalid_type("unit variant", "newtype variant");
    return v;
  }
  // The one-entry map of the tag takes no nesting level.
  VELMORA_ASSIGN_OR_RETURN(const Item head, r.read_item());
  if (head.length != 1) return r.length_mismatch(head.length);
  VELMORA_ASSIGN_OR_RETURN(const size_t v, read_variant_identifier(r, desc));
  if (desc.unit_variants & bit(v)) {
    VELMORA_ASSIGN_OR_RETURN(const uint8_t payload, r.peek_marker());
    if (payload != kNilMarker) return r.unexpected_marker(payload);
    VELMORA_RETURN_IF_ERROR(r.read_item());
  }
  return v;
}

Result<bool> read_nil(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const uint8_t marker, r.peek_marker());
  if (marker != kNilMarker) return false;
  VELMORA_RETURN_IF_ERROR(r.read_item());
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
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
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
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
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
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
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
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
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
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
  if (item.family != Family::kArray) return r.refuse(item, kExpectSequence);
  VELMORA_RETURN_IF_ERROR(r.enter_level());
  return item.length;
}

size_t list_reserve(const Reader& r, uint32_t count, size_t element_size) {
  const size_t by_bytes = kMaxListReserveBytes / std::max<size_t>(element_size, 1);
  return std::min({static_cast<size_t>(count), r.remaining(), by_bytes});
}

}  // namespace velmora::msgpack
