// Property record (little-endian unless marked BE):
//
//   version      : fixed32            the schema's data version
//   null bitmap  : ceil(W / 8) bytes  W = entries of the null index map; bit k
//                                     is byte k / 8, mask 0x80 >> (k % 8);
//                                     set = the value is null; absent when W = 0
//   fixed area   : one entry per value, in value order:
//                    Byte, Boolean                1 byte
//                    Int32, UInt32, Float         4 bytes (IEEE bits for Float)
//                    Int64, UInt64, Double        8 bytes (IEEE bits for Double)
//                    Uuid                         16 bytes, first three fields LE
//                    Timestamp/Date/Time/DateTime 8 bytes BE
//                    variable values              offset: fixed32, length: fixed32
//                    None and the graph, vector and schema kinds: nothing
//   variable area: the variable values' bytes, the LAST one first
//
// The offset of a variable value is the sum of the lengths of the variable
// values before it, so its bytes end `offset` bytes before the end of the
// record. Variable bytes: String/Text UTF-8, inline Blob bytes, Json compact
// text, ArrayF32/ArrayInt32/ArrayInt64 elements LE, ArrayString
// count: fixed32 then per string length: fixed32 and its bytes, BigDecimal its
// plain text.
//
// Index binary (all numbers BE):
//
//   data   : per value, in list order
//              Boolean 1 byte; Int32/Int64 sign bit flipped; UInt32, UInt64,
//              Timestamp as they are; Float/Double: non-negative with the sign
//              bit set, negative with every bit inverted; String UTF-8 bytes;
//              Json compact text; ArrayF32 each element as Float
//   suffix : per String, Json and ArrayF32 value, LAST one first,
//            fixed32(byte length XOR 0x80000000)
//
// Index key: graph id: fixed32 BE | partition: 1 | key kind: 1 |
//            index id: fixed16 BE | data | suffix
//
// All of the above is the server's stored format and must not change.

#include "store/kv/utils/code_util.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/data_type/json_value.h"
#include "common/velmora_log/log.h"
#include "store/kv/utils/common.h"

namespace velmora::kv {
namespace {

using Kind = Value::Kind;

constexpr std::string_view kTarget = "store";
constexpr uint64_t kMaxLength32 = std::numeric_limits<uint32_t>::max();

// Width of a value's fixed-area entry; 0 for kinds that store nothing.
constexpr size_t fixed_entry_width_of(Kind kind) {
  switch (kind) {
    case Kind::Byte:
    case Kind::Boolean:
      return 1;
    case Kind::Int32:
    case Kind::UInt32:
    case Kind::Float:
      return 4;
    case Kind::Int64:
    case Kind::UInt64:
    case Kind::Double:
    case Kind::Timestamp:
    case Kind::Date:
    case Kind::Time:
    case Kind::DateTime:
      return 8;
    case Kind::Uuid:
      return 16;
    case Kind::String:
    case Kind::Text:
    case Kind::Blob:
    case Kind::Json:
    case Kind::ArrayF32:
    case Kind::ArrayInt32:
    case Kind::ArrayInt64:
    case Kind::ArrayString:
    case Kind::BigDecimal:
      return 8;  // offset and length
    default:
      return 0;
  }
}

constexpr bool is_variable_kind(Kind kind) {
  switch (kind) {
    case Kind::String:
    case Kind::Text:
    case Kind::Blob:
    case Kind::Json:
    case Kind::ArrayF32:
    case Kind::ArrayInt32:
    case Kind::ArrayInt64:
    case Kind::ArrayString:
    case Kind::BigDecimal:
      return true;
    default:
      return false;
  }
}

// The two functions above as tables, read once per value of every record.
struct KindTraits {
  uint8_t fixed_width;
  bool variable;
};

static_assert(static_cast<int>(Kind::BigDecimal) + 1 == Value::kVariantCount, "the tables cover every kind");

constexpr std::array<KindTraits, Value::kVariantCount> kKindTraits = [] {
  std::array<KindTraits, Value::kVariantCount> traits{};
  for (int k = 0; k < Value::kVariantCount; ++k) {
    const auto kind = static_cast<Kind>(k);
    traits[static_cast<size_t>(k)] = {static_cast<uint8_t>(fixed_entry_width_of(kind)), is_variable_kind(kind)};
  }
  return traits;
}();

size_t fixed_entry_width(Kind kind) { return kKindTraits[static_cast<size_t>(kind)].fixed_width; }
bool is_variable(Kind kind) { return kKindTraits[static_cast<size_t>(kind)].variable; }

void append_bytes(Bytes& out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Appends `n` elements, each stored by `store(dst, element)` into `width`
// bytes, with a single growth of `out`.
template <class T, class Store>
void append_elements(Bytes& out, const std::vector<T>& elements, size_t width, Store store) {
  const size_t start = out.size();
  out.resize(start + elements.size() * width);
  uint8_t* p = out.data() + start;
  for (const T& e : elements) {
    store(p, e);
    p += width;
  }
}

// The plain decimal text comes from BigDecimalValue itself, so that the record
// and every other text form agree. The buffer belongs to the thread and keeps
// its capacity, so a decimal column costs no allocation per row.
void append_big_decimal(Bytes& out, const BigDecimalValue& decimal) {
  thread_local std::string text;
  text.clear();
  decimal.append_to_string(text);
  append_bytes(out, text.data(), text.size());
}

Status append_string_array(Bytes& out, size_t position, const StringArrayValue& array) {
  if (array.vals.size() > kMaxLength32) {
    return Err(ErrorCode::EncodeFail(fmt::format(
        "string array at position {} has {} elements, more than a 32-bit count holds", position,
        array.vals.size())));
  }
  put_fixed32_le(out, static_cast<uint32_t>(array.vals.size()));
  for (const std::string& s : array.vals) {
    if (s.size() > kMaxLength32) {
      return Err(ErrorCode::EncodeFail(fmt::format(
          "string array at position {} holds a string of {} bytes, more than a 32-bit length holds",
          position, s.size())));
    }
    put_fixed32_le(out, static_cast<uint32_t>(s.size()));
    append_bytes(out, s.data(), s.size());
  }
  return ok_status();
}

// Appends the variable bytes of `value` to the end of `out`.
Status append_variable_bytes(Bytes& out, size_t position, const Value& value) {
  switch (value.kind()) {
    case Kind::String:
    case Kind::Text: {
      const std::string& s = value.as_string();
      append_bytes(out, s.data(), s.size());
      return ok_status();
    }
    case Kind::Blob: {
      const BlobValue& blob = value.as_blob();
      if (!blob.is_inline()) {
        return Err(ErrorCode::EncodeFail(fmt::format(
            "blob at position {} is a locator; only inline blobs can be stored", position)));
      }
      const std::vector<uint8_t>& bytes = blob.as_inline().bytes;
      append_bytes(out, bytes.data(), bytes.size());
      return ok_status();
    }
    case Kind::Json:
      value.as_json().append_compact(out);
      return ok_status();
    case Kind::ArrayF32:
      append_elements(out, value.as_array_f32().vals, 4,
                      [](uint8_t* p, float f) { store_fixed32_le(p, std::bit_cast<uint32_t>(f)); });
      return ok_status();
    case Kind::ArrayInt32:
      append_elements(out, value.as_array_int32().vals, 4,
                      [](uint8_t* p, int32_t v) { store_fixed32_le(p, static_cast<uint32_t>(v)); });
      return ok_status();
    case Kind::ArrayInt64:
      append_elements(out, value.as_array_int64().vals, 8,
                      [](uint8_t* p, int64_t v) { store_fixed64_le(p, static_cast<uint64_t>(v)); });
      return ok_status();
    case Kind::ArrayString:
      return append_string_array(out, position, value.as_array_string());
    case Kind::BigDecimal:
      append_big_decimal(out, value.as_big_decimal());
      return ok_status();
    default:
      return ok_status();  // not a variable kind; unreachable through encode_value_into
  }
}

// Writes the fixed-width entry of a scalar value at `p`.
void store_fixed_entry(uint8_t* p, const Value& value) {
  switch (value.kind()) {
    case Kind::Byte:
      p[0] = value.as_byte();
      break;
    case Kind::Boolean:
      p[0] = value.as_bool() ? 1 : 0;
      break;
    case Kind::Int32:
      store_fixed32_le(p, static_cast<uint32_t>(value.as_int32()));
      break;
    case Kind::UInt32:
      store_fixed32_le(p, value.as_uint32());
      break;
    case Kind::Float:
      store_fixed32_le(p, std::bit_cast<uint32_t>(value.as_float()));
      break;
    case Kind::Int64:
      store_fixed64_le(p, static_cast<uint64_t>(value.as_int64()));
      break;
    case Kind::UInt64:
      store_fixed64_le(p, value.as_uint64());
      break;
    case Kind::Double:
      store_fixed64_le(p, std::bit_cast<uint64_t>(value.as_double()));
      break;
    case Kind::Timestamp:
    case Kind::Date:
    case Kind::Time:
    case Kind::DateTime:
      // The server reads the time numbers big-endian, unlike every other number.
      store_fixed64_be(p, value.as_time_number());
      break;
    case Kind::Uuid: {
      // The first three UUID fields little-endian, the last eight bytes as they are.
      static constexpr uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      const auto& bytes = value.as_uuid().bytes;
      for (size_t i = 0; i < 16; ++i) p[i] = bytes[kOrder[i]];
      break;
    }
    default:
      break;
  }
}

// The byte length of a variable value when it is known before its bytes are
// written, which is the case for every kind but Json, ArrayString and
// BigDecimal (and a Blob locator, which is refused later).
std::optional<size_t> known_variable_length(const Value& value) {
  switch (value.kind()) {
    case Kind::String:
    case Kind::Text:
      return value.as_string().size();
    case Kind::Blob: {
      const BlobValue& blob = value.as_blob();
      if (!blob.is_inline()) return std::nullopt;
      return blob.as_inline().bytes.size();
    }
    case Kind::ArrayF32:
      return value.as_array_f32().vals.size() * 4;
    case Kind::ArrayInt32:
      return value.as_array_int32().vals.size() * 4;
    case Kind::ArrayInt64:
      return value.as_array_int64().vals.size() * 8;
    default:
      return std::nullopt;
  }
}

template <class T, class Store>
void store_elements(uint8_t* p, const std::vector<T>& elements, size_t width, Store store) {
  for (const T& e : elements) {
    store(p, e);
    p += width;
  }
}

// Writes the variable bytes of a value whose length known_variable_length
// gave at `p`.
void store_known_variable_bytes(uint8_t* p, const Value& value) {
  switch (value.kind()) {
    case Kind::String:
    case Kind::Text: {
      const std::string& s = value.as_string();
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      break;
    }
    case Kind::Blob: {
      const std::vector<uint8_t>& bytes = value.as_blob().as_inline().bytes;
      if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
      break;
    }
    case Kind::ArrayF32:
      store_elements(p, value.as_array_f32().vals, 4,
                     [](uint8_t* q, float f) { store_fixed32_le(q, std::bit_cast<uint32_t>(f)); });
      break;
    case Kind::ArrayInt32:
      store_elements(p, value.as_array_int32().vals, 4,
                     [](uint8_t* q, int32_t v) { store_fixed32_le(q, static_cast<uint32_t>(v)); });
      break;
    case Kind::ArrayInt64:
      store_elements(p, value.as_array_int64().vals, 8,
                     [](uint8_t* q, int64_t v) { store_fixed64_le(q, static_cast<uint64_t>(v)); });
      break;
    default:
      break;
  }
}

Status null_without_bit(size_t position) {
  return Err(ErrorCode::EncodeFail(fmt::format(
      "value at position {} is null, but the null index map has no bit for that position", position)));
}

// The record when every variable length is known up front: the whole record
// is sized once and each variable value is copied straight to its place,
// `offset` bytes before the end. Nothing here can fail but a None without a
// bit, the only check left to it.
Status encode_record_sized(Bytes& out, uint32_t data_version, std::span<const Value> values,
                           const NullIndexMap& nullable, size_t fixed_size, size_t variable_size) {
  const size_t start = out.size();
  const size_t bitmap_pos = start + 4;
  const size_t fixed_pos = bitmap_pos + nullable.bitmap_bytes();
  const size_t variable_pos = fixed_pos + fixed_size;
  // resize zeroes the bitmap along with everything else it adds.
  out.resize(variable_pos + variable_size);
  uint8_t* const base = out.data();
  uint8_t* const record_end = base + out.size();
  store_fixed32_le(base + start, data_version);

  size_t cursor = fixed_pos;
  size_t offset = 0;
  for (size_t position = 0; position < values.size(); ++position) {
    const Value& value = values[position];
    const Kind kind = value.kind();
    if (kind == Kind::None) {
      const uint32_t bit = nullable.bit_of(position);
      if (bit == NullIndexMap::kNoSlot) return null_without_bit(position);
      base[bitmap_pos + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      continue;
    }
    if (!is_variable(kind)) {
      store_fixed_entry(base + cursor, value);
      cursor += fixed_entry_width(kind);
      continue;
    }
    const size_t length = *known_variable_length(value);
    store_known_variable_bytes(record_end - offset - length, value);
    store_fixed32_le(base + cursor, static_cast<uint32_t>(offset));
    store_fixed32_le(base + cursor + 4, static_cast<uint32_t>(length));
    cursor += 8;
    offset += length;
  }
  return ok_status();
}

Status encode_record(Bytes& out, uint32_t data_version, std::span<const Value> values,
                     const NullIndexMap& nullable) {
  const size_t bitmap_bytes = nullable.bitmap_bytes();
  if (!nullable.bits_fit_bitmap()) {
    return Err(ErrorCode::EncodeFail(
        fmt::format("null index map gives bit {}, outside the {}-bit null bitmap of {} entries",
                    nullable.max_bit(), bitmap_bytes * 8, nullable.entry_count())));
  }

  size_t fixed_size = 0;
  size_t variable_count = 0;
  size_t variable_size = 0;
  bool sizes_known = true;
  for (const Value& v : values) {
    fixed_size += fixed_entry_width(v.kind());
    if (!is_variable(v.kind())) continue;
    ++variable_count;
    if (!sizes_known) continue;
    const std::optional<size_t> length = known_variable_length(v);
    if (length) {
      variable_size += *length;
    } else {
      sizes_known = false;
    }
  }
  // Every offset and length is at most the area's size, so an area within
  // 32 bits leaves no length to refuse.
  if (sizes_known && variable_size <= kMaxLength32) {
    return encode_record_sized(out, data_version, values, nullable, fixed_size, variable_size);
  }

  const size_t start = out.size();
  const size_t bitmap_pos = start + 4;
  const size_t fixed_pos = bitmap_pos + bitmap_bytes;
  const size_t variable_pos = fixed_pos + fixed_size;
  // Version, zeroed bitmap and fixed area in one growth; the variable bytes
  // are appended behind them.
  out.resize(variable_pos);
  store_fixed32_le(out.data() + start, data_version);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(bitmap_pos),
            out.begin() + static_cast<std::ptrdiff_t>(fixed_pos), 0);

  size_t cursor = fixed_pos;
  for (size_t position = 0; position < values.size(); ++position) {
    const Value& value = values[position];
    const Kind kind = value.kind();
    if (kind == Kind::None) {
      const uint32_t bit = nullable.bit_of(position);
      if (bit == NullIndexMap::kNoSlot) return null_without_bit(position);
      out[bitmap_pos + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      continue;
    }
    if (!is_variable(kind)) {
      store_fixed_entry(out.data() + cursor, value);
      cursor += fixed_entry_width(kind);
      continue;
    }
    const size_t offset = out.size() - variable_pos;
    VELMORA_RETURN_IF_ERROR(append_variable_bytes(out, position, value));
    const size_t length = out.size() - variable_pos - offset;
    if (offset > kMaxLength32 || length > kMaxLength32) {
      return Err(ErrorCode::EncodeFail(fmt::format(
          "variable value at position {} has offset {} and length {}; both must fit 32 bits",
          position, offset, length)));
    }
    store_fixed32_le(out.data() + cursor, static_cast<uint32_t>(offset));
    store_fixed32_le(out.data() + cursor + 4, static_cast<uint32_t>(length));
    cursor += 8;
    if (kind == Kind::ArrayString) {
      VLOG_DEBUG(kTarget, "non_fixed_offset:{}, total_len:{}, element_len: {}",
                 static_cast<int64_t>(offset), static_cast<int64_t>(length),
                 static_cast<int64_t>(value.as_array_string().vals.size()));
    }
    // Reversing each value's bytes now and the whole area at the end puts the
    // values last-first with their bytes in order, without a second buffer.
    if (variable_count > 1) {
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(variable_pos + offset), out.end());
    }
  }
  if (variable_count > 1) {
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(variable_pos), out.end());
  }
  return ok_status();
}

// The byte lengths of an index binary's variable values, in value order.
// Keys rarely hold more than a few values, so they stay on the stack.
class LengthList {
 public:
  void push(uint32_t n) {
    if (size_ < kInline) {
      inline_[size_] = n;
    } else {
      overflow_.push_back(n);
    }
    ++size_;
  }
  size_t size() const { return size_; }
  uint32_t operator[](size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline]; }

 private:
  static constexpr size_t kInline = 16;
  // Not zeroed: only the first size_ entries are ever read, and a list is
  // made for every key.
  std::array<uint32_t, kInline> inline_;
  std::vector<uint32_t> overflow_;
  size_t size_ = 0;
};

Status length_too_long(size_t position, size_t length) {
  return Err(ErrorCode::EncodeFail(fmt::format(
      "index value at position {} is {} bytes long, more than a 32-bit length holds", position,
      length)));
}

Status append_index_data(Bytes& data, LengthList& lengths, std::span<const Value> values) {
  for (size_t position = 0; position < values.size(); ++position) {
    const Value& value = values[position];
    switch (value.kind()) {
      case Kind::Boolean:
        put_fixed8(data, value.as_bool() ? 1 : 0);
        break;
      case Kind::Int64:
        put_fixed64_be(data, order_preserving_i64(value.as_int64()));
        break;
      case Kind::Int32:
        put_fixed32_be(data, order_preserving_i32(value.as_int32()));
        break;
      case Kind::UInt64:
        put_fixed64_be(data, value.as_uint64());
        break;
      case Kind::Timestamp:
        put_fixed64_be(data, value.as_time_number());
        break;
      case Kind::UInt32:
        put_fixed32_be(data, value.as_uint32());
        break;
      case Kind::Float:
        put_fixed32_be(data, order_preserving_f32(value.as_float()));
        break;
      case Kind::Double:
        put_fixed64_be(data, order_preserving_f64(value.as_double()));
        break;
      case Kind::String: {
        const std::string& s = value.as_string();
        if (s.size() > kMaxLength32) return length_too_long(position, s.size());
        append_bytes(data, s.data(), s.size());
        lengths.push(static_cast<uint32_t>(s.size()));
        break;
      }
      case Kind::Json: {
        const size_t before = data.size();
        value.as_json().append_compact(data);
        const size_t length = data.size() - before;
        if (length > kMaxLength32) return length_too_long(position, length);
        lengths.push(static_cast<uint32_t>(length));
        break;
      }
      case Kind::ArrayF32: {
        const std::vector<float>& vals = value.as_array_f32().vals;
        if (vals.size() > kMaxLength32 / 4) return length_too_long(position, vals.size() * 4);
        append_elements(data, vals, 4,
                        [](uint8_t* p, float f) { store_fixed32_be(p, order_preserving_f32(f)); });
        lengths.push(static_cast<uint32_t>(vals.size() * 4));
        break;
      }
      default:
        VLOG_ERROR(kTarget, "Value type not supported to be encoded into index binary");
        return Err(ErrorCode::UnsupportedIndexValueType(value.debug_string()));
    }
  }
  return ok_status();
}

void append_suffix(Bytes& out, const LengthList& lengths) {
  for (size_t i = lengths.size(); i-- > 0;) put_fixed32_be(out, lengths[i] ^ 0x80000000U);
}

void trace_record(std::span<const uint8_t> record) {
  if (VLOG_ENABLED(velmora_log::Level::kTrace, kTarget)) {
    std::string hex;
    append_hex_format(hex, record);
    VLOG_TRACE(kTarget, "Encoded properties: {}", hex);
  }
}

void trace_record(const Bytes& out, size_t start) { trace_record(std::span<const uint8_t>(out).subspan(start)); }

// Kinds whose fixed entry or variable bytes RecordLayout writes itself: the
// fixed-size kinds, and the two plain byte strings.
constexpr bool has_planned_layout(Kind kind) {
  return kind == Kind::String || kind == Kind::Text || (fixed_entry_width_of(kind) != 0 && !is_variable_kind(kind));
}

}  // namespace

Status encode_value_into(Bytes& out, uint32_t data_version, std::span<const Value> values,
                         const NullIndexMap& nullable) {
  const size_t start = out.size();
  Status status = encode_record(out, data_version, values, nullable);
  if (!status.ok()) {
    out.resize(start);
    return status;
  }
  trace_record(out, start);
  return status;
}

RecordLayout::RecordLayout(std::vector<Value::Kind> kinds, NullIndexMap nullable)
    : nullable_(std::move(nullable)) {
  positions_.reserve(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Kind kind = kinds[i];
    planned_ = planned_ && has_planned_layout(kind);
    takes_writer_ = takes_writer_ && kind != Kind::Uuid;
    const size_t width = fixed_entry_width(kind);
    Form form = Form::kLittle64;
    if (is_variable(kind)) {
      form = Form::kVariable;
    } else if (kind == Kind::Timestamp || kind == Kind::Date || kind == Kind::Time || kind == Kind::DateTime) {
      form = Form::kBig64;
    } else if (kind == Kind::Uuid) {
      form = Form::kUuid;
    } else if (width == 1) {
      form = Form::kByte;
    } else if (width == 4) {
      form = Form::kLittle32;
    }
    positions_.push_back({kind, static_cast<uint8_t>(width), form, nullable_.bit_of(i)});
    all_fixed_ += width;
  }
  // A map whose bits leave its bitmap is refused by the general encoder.
  planned_ = planned_ && nullable_.bits_fit_bitmap();
  takes_writer_ = takes_writer_ && planned_;
}

namespace {

// The values of a record as RecordLayout::write_record reads them.
struct ValueSource {
  const Value* values;
  size_t count;

  size_t size() const { return count; }
  bool is_null(size_t i) const { return values[i].is_none(); }
  bool has_kind(size_t i, Kind kind) const { return values[i].kind() == kind; }
  std::string_view bytes(size_t i) const { return values[i].as_string(); }
  template <class Form>
  void store_fixed(size_t i, Form, uint8_t* p) const {
    store_fixed_entry(p, values[i]);
  }
};

}  // namespace

namespace {

// Copies a value's n bytes. Most strings of a record are short: up to 32
// bytes go as two overlapping loads and stores of a width that fits, with no
// library call.
[[gnu::always_inline]] inline void copy_bytes(uint8_t* dst, const char* src, size_t n) {
  const auto copy_pair = [&](auto word) {
    decltype(word) head;
    decltype(word) tail;
    std::memcpy(&head, src, sizeof head);
    std::memcpy(&tail, src + n - sizeof tail, sizeof tail);
    std::memcpy(dst, &head, sizeof head);
    std::memcpy(dst + n - sizeof tail, &tail, sizeof tail);
  };
  struct Word128 {
    uint64_t lo, hi;
  };
  if (n >= 8) {
    if (n <= 16) {
      copy_pair(uint64_t{});
    } else if (n <= 32) {
      copy_pair(Word128{});
    } else {
      std::memcpy(dst, src, n);
    }
  } else if (n >= 4) {
    copy_pair(uint32_t{});
  } else if (n != 0) {
    // One to three bytes: the first, the middle and the last cover them.
    dst[0] = static_cast<uint8_t>(src[0]);
    dst[n / 2] = static_cast<uint8_t>(src[n / 2]);
    dst[n - 1] = static_cast<uint8_t>(src[n - 1]);
  }
}

}  // namespace

// Sizing: a None drops its fixed entry; a variable value adds its bytes.
// Nothing is written before the sizing pass has accepted the record.
template <class Source>
size_t RecordLayout::record_size(const Source& source) const {
  const Position* const positions = positions_.data();
  const size_t count = positions_.size();
  if (source.size() != count) return kRefused;
  size_t fixed_size = all_fixed_;
  size_t variable_size = 0;
  for (size_t i = 0; i < count; ++i) {
    const Position& at = positions[i];
    if (source.is_null(i)) {
      // A None without a bit is refused by the general encoder.
      if (at.null_bit == NullIndexMap::kNoSlot) return kRefused;
      fixed_size -= at.fixed_width;
    } else if (!source.has_kind(i, at.kind)) {
      return kRefused;
    } else if (at.form == Form::kVariable) {
      variable_size += source.bytes(i).size();
    }
  }
  if (variable_size > kMaxLength32) return kRefused;
  return 4 + nullable_.bitmap_bytes() + fixed_size + variable_size;
}

// Writes every byte of the record_size(source) bytes at `base`, the bitmap's
// zeros included, so the room need not be cleared first. The layout is read
// through local pointers: every byte stored may alias anything, and the
// members would be loaded again after each.
template <class Source>
[[gnu::always_inline]] inline void RecordLayout::fill_record(uint8_t* base, size_t size,
                                                             uint32_t data_version,
                                                             const Source& source) const {
  const Position* const positions = positions_.data();
  const size_t count = positions_.size();
  const size_t bitmap_bytes = nullable_.bitmap_bytes();
  uint8_t* const bitmap = base + 4;
  uint8_t* const record_end = base + size;
  store_fixed32_le(base, data_version);
  // Up to eight nullable properties, the usual case, need one byte.
  if (bitmap_bytes == 1) {
    bitmap[0] = 0;
  } else if (bitmap_bytes != 0) {
    std::memset(bitmap, 0, bitmap_bytes);
  }
  uint8_t* cursor = bitmap + bitmap_bytes;
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const Position& at = positions[i];
    if (source.is_null(i)) {
      bitmap[at.null_bit / 8] |= static_cast<uint8_t>(0x80 >> (at.null_bit % 8));
      continue;
    }
    if (at.form == Form::kVariable) {
      const std::string_view s = source.bytes(i);
      copy_bytes(record_end - offset - s.size(), s.data(), s.size());
      store_fixed32_le(cursor, static_cast<uint32_t>(offset));
      store_fixed32_le(cursor + 4, static_cast<uint32_t>(s.size()));
      offset += s.size();
    } else {
      source.store_fixed(i, at.form, cursor);
    }
    cursor += at.fixed_width;
  }
}

template <class Source>
bool RecordLayout::write_record(Bytes& out, uint32_t data_version, const Source& source) const {
  const size_t size = record_size(source);
  if (size == kRefused) return false;
  const size_t start = out.size();
  out.resize(start + size);
  fill_record(out.data() + start, size, data_version, source);
  trace_record(out, start);
  return true;
}

Status RecordLayout::encode_into(Bytes& out, uint32_t data_version, std::span<const Value> values) const {
  if (planned_ && write_record(out, data_version, ValueSource{values.data(), values.size()})) return ok_status();
  return encode_value_into(out, data_version, values, nullable_);
}

std::span<const uint8_t> RecordLayout::Writer::finish() {
  if (refused_ || variable_ > kMaxLength32) return {};
  uint8_t* base = bitmap_ - 4;
  const size_t size = static_cast<size_t>(cursor_ - base) + variable_;
  Bytes& scratch = *scratch_;
  // Grown, and so zeroed, only when a record outgrows every earlier one; the
  // entries written so far move with the buffer.
  if (scratch.size() < size) {
    scratch.resize(std::max(size, 2 * scratch.size()));
    base = scratch.data();
  }
  // The variable bytes run back from the record's end, the first value's
  // last.
  uint8_t* end = base + size;
  for (size_t i = 0; i < string_count_; ++i) {
    const std::string_view s = strings_[i];
    end -= s.size();
    copy_bytes(end, s.data(), s.size());
  }
  const std::span<const uint8_t> record(base, size);
  trace_record(record);
  return record;
}

Result<Bytes> encode_value(uint32_t data_version, std::span<const Value> values,
                           const NullIndexMap& nullable) {
  Bytes out;
  out.reserve(4 + nullable.bitmap_bytes() + 8 * values.size());
  VELMORA_RETURN_IF_ERROR(encode_value_into(out, data_version, values, nullable));
  return out;
}

Status encode_index_binary_into(Bytes& data, Bytes& suffix, std::span<const Value> values) {
  const size_t data_start = data.size();
  LengthList lengths;
  Status status = append_index_data(data, lengths, values);
  if (!status.ok()) {
    data.resize(data_start);
    return status;
  }
  append_suffix(suffix, lengths);
  return status;
}

Result<IndexBinary> encode_index_binary(std::span<const Value> values) {
  IndexBinary binary;
  VELMORA_RETURN_IF_ERROR(encode_index_binary_into(binary.data, binary.suffix, values));
  return binary;
}

Status encode_unique_index_scan_prefix_into(Bytes& out, uint32_t graph_id, uint8_t partition,
                                            uint8_t key_kind, uint16_t index_id,
                                            std::span<const Value> values) {
  const size_t start = out.size();
  // The fixed head goes out in one insert; the key of an index row encoder
  // is built on every row.
  uint8_t head[8];
  store_fixed32_be(head, graph_id);
  head[4] = partition;
  head[5] = key_kind;
  store_fixed16_be(head + 6, index_id);
  out.insert(out.end(), head, head + sizeof head);
  LengthList lengths;
  Status status = append_index_data(out, lengths, values);
  if (!status.ok()) {
    out.resize(start);
    return status;
  }
  append_suffix(out, lengths);
  return status;
}

Result<Bytes> encode_unique_index_scan_prefix(uint32_t graph_id, uint8_t partition, uint8_t key_kind,
                                              uint16_t index_id, std::span<const Value> values) {
  Bytes out;
  out.reserve(8 + 8 * values.size());
  VELMORA_RETURN_IF_ERROR(
      encode_unique_index_scan_prefix_into(out, graph_id, partition, key_kind, index_id, values));
  return out;
}

}  // namespace velmora::kv
