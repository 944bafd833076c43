/*
 * Turns MessagePack input into the Value model and the graph records it carries. read_value reads
 * the externally tagged variant through kValueEnum, then switches on the kind: scalars are read in
 * place, texts are copied out, and every payload with storage of its own goes through a noinline
 * helper that builds it and wraps it in a Value. Records (Vertex, Edge, EdgeKey, Path, SubPath,
 * PathWithProperty, ArrayValue, BlobLocator) are read by read_record, which calls a field callback
 * with each field's position in the matching key list. Nested values recurse through
 * read_value_list back into read_value, and every failure leaves through the Result macros as the
 * Reader's decoding error.
 */
#include "common/data_type/msgpack/value_reader.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/data_type/msgpack/message_reader.h"
#include "common/data_type/msgpack/rules.h"
#include "common/proto/common.pb.h"
#include "common/util/float_format.h"

namespace velmora::msgpack {
namespace {

// Expectation text for the invalid-type error read_uuid raises on a UTF-8 string or a non-binary
// item.
constexpr std::string_view kExpectBytes = "bytes";
// Expectation text for the invalid-type error read_big_decimal raises on any item that is not an
// integer, a float or a string.
constexpr std::string_view kExpectDecimal = "a number or formatted decimal string";

// In Value::Kind order; the index of a name is its variant index.
constexpr std::string_view kValueNames[] = {
    "None",        "Byte",           "Boolean",    "Int64",      "Int32",       "UInt64",
    "UInt32",      "Float",          "Double",     "String",     "Vector",      "VertexKey",
    "Vertex",      "EdgeKey",        "Edge",       "Path",       "PathWithProperty",
    "Text",        "Uuid",           "Blob",       "Timestamp",  "Date",        "Time",
    "DateTime",    "Json",           "ArrayF32",   "ArrayInt32", "ArrayInt64",  "ArrayString",
    "GraphSchema", "VertexSchema",   "EdgeSchema", "IndexSchema", "VertexTypePair", "BigDecimal",
};
// Keeps the name table and Value::Kind in step: a kind added without a name here stops the build,
// so the variant-to-kind cast in read_value cannot run past the table.
static_assert(std::size(kValueNames) == Value::kVariantCount);
// A name is looked up for nearly every value of a document.
constexpr NameIndex kValueNameIndex{kValueNames};
// Only None carries no payload.
const EnumDesc kValueEnum{kValueNames, 0b1, &kValueNameIndex};

// Variant 0 is Inline and 1 is Locator, the two cases read_blob_value tests for. By the rule of
// kValueEnum's mask, the zero mask gives neither variant leave to come without a payload.
constexpr std::string_view kBlobNames[] = {"Inline", "Locator"};
const EnumDesc kBlobEnum{kBlobNames, 0};

// A key's position in each list is the position p that read_record passes to the field callbacks
// below. The if and switch tests in those callbacks depend on this order.
constexpr std::string_view kVertexKeys[] = {"vid", "properties"};
constexpr std::string_view kEdgeKeys[] = {"edge_id", "properties"};
constexpr std::string_view kEdgeKeyKeys[] = {"src_vertex_key", "dst_vertex_key", "combined_rank"};
constexpr std::string_view kPathKeys[] = {"source_vertex_id", "sub_paths"};
constexpr std::string_view kSubPathKeys[] = {"eid", "dst_vid"};
constexpr std::string_view kPathWithPropertyKeys[] = {"path", "properties"};
constexpr std::string_view kArrayValueKeys[] = {"vals"};
constexpr std::string_view kBlobLocatorKeys[] = {"guid"};

// Each descriptor joins one key list above to read_record. Reordering a key list therefore changes
// which field a position fills.
const RecordDesc kVertexRecord{"struct Vertex", kVertexKeys, 0};
const RecordDesc kEdgeRecord{"struct Edge", kEdgeKeys, 0};
const RecordDesc kEdgeKeyRecord{"struct EdgeKey", kEdgeKeyKeys, 0};
const RecordDesc kPathRecord{"struct Path", kPathKeys, 0};
const RecordDesc kSubPathRecord{"struct SubPath", kSubPathKeys, 0};
const RecordDesc kPathWithPropertyRecord{"struct PathWithProperty", kPathWithPropertyKeys, 0};
const RecordDesc kArrayValueRecord{"struct ArrayValue", kArrayValueKeys, 0};
const RecordDesc kBlobLocatorRecord{"struct BlobLocator", kBlobLocatorKeys, 0};

// True only when the whole span is valid UTF-8, that is, when the valid prefix is the full length.
// An empty span counts as UTF-8.
bool is_utf8(std::span<const uint8_t> bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

// Element reader for read_string_array. It copies because the view from read_text points into the
// input.
Result<std::string> read_owned_text(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const std::string_view text, read_text(r));
  return std::string(text);
}

// A text payload, copied once out of the input into the value.
template <Value (*Make)(std::string)>
[[gnu::noinline]] Result<Value> read_text_value(Reader& r) {
  // The view lives only as long as the input buffer, so Make is given its own std::string.
  VELMORA_ASSIGN_OR_RETURN(const std::string_view text, read_text(r));
  return Make(std::string(text));
}

// Typed arrays are the one-field record ArrayValue {vals}. The callback ignores the position
// because vals is the only key, and each element is read with ReadElement.
template <class T, Result<T> (*ReadElement)(Reader&)>
Result<ArrayValue<T>> read_typed_array(Reader& r) {
  ArrayValue<T> out;
  VELMORA_RETURN_IF_ERROR(read_record(r, kArrayValueRecord, [&](Reader& r, size_t) -> Status {
    return read_list(r, out.vals, ReadElement);
  }));
  return out;
}

// Turns a BigDecimalValue parse failure into a payload error raised at the reader, keeping the
// parser's message. A success is passed through unchanged.
Result<BigDecimalValue> parse_decimal(Reader& r, std::string_view text) {
  Result<BigDecimalValue> d = BigDecimalValue::parse(text);
  if (!d.ok()) return r.payload_error(d.error().message());
  return d;
}

// A payload with storage of its own: read into its type, then moved into the
// Value. Kept out of read_value so that the recursion through nested values
// carries none of these payloads in its frames.
template <class T, Result<T> (*Read)(Reader&), Value (*Make)(T)>
[[gnu::noinline]] Result<Value> read_boxed(Reader& r) {
  // The payload is built here, in this frame, and never in read_value's frame. On failure its
  // error is moved out unchanged.
  Result<T> payload = Read(r);
  if (!payload.ok()) return Err(std::move(payload).error());
  return Make(std::move(payload).value());
}

// Also noinline: the element vector sits in this frame while each element recurses into read_value
// through read_value_list.
[[gnu::noinline]] Result<Value> read_vector(Reader& r) {
  std::vector<Value> values;
  VELMORA_RETURN_IF_ERROR(read_value_list(r, values));
  return Value::Vector(std::move(values));
}

// The four time kinds share one bare u64 payload, stored as sent; Make alone picks the kind.
template <Value (*Make)(uint64_t)>
Result<Value> read_time(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const uint64_t v, read_u64(r));
  return Make(v);
}

}  // namespace

// Reads one complete Value and leaves the reader just behind it. Vector and property lists
// re-enter here, once for each nesting level.
Result<Value> read_value(Reader& r) {
  using K = Value::Kind;
  // The index follows kValueNames, which is in Value::Kind order, so the cast below maps it
  // straight to a kind.
  VELMORA_ASSIGN_OR_RETURN(const size_t variant, read_enum_variant(r, kValueEnum));
  switch (static_cast<K>(variant)) {
    case K::None:
      return Value::None();
    case K::Byte: {
      VELMORA_ASSIGN_OR_RETURN(const uint8_t v, read_u8(r));
      return Value::Byte(v);
    }
    case K::Boolean: {
      VELMORA_ASSIGN_OR_RETURN(const bool v, read_bool(r));
      return Value::Boolean(v);
    }
    case K::Int64: {
      VELMORA_ASSIGN_OR_RETURN(const int64_t v, read_i64(r));
      return Value::Int64(v);
    }
    case K::Int32: {
      VELMORA_ASSIGN_OR_RETURN(const int32_t v, read_i32(r));
      return Value::Int32(v);
    }
    case K::UInt64: {
      VELMORA_ASSIGN_OR_RETURN(const uint64_t v, read_u64(r));
      return Value::UInt64(v);
    }
    case K::UInt32: {
      VELMORA_ASSIGN_OR_RETURN(const uint32_t v, read_u32(r));
      return Value::UInt32(v);
    }
    case K::Float: {
      VELMORA_ASSIGN_OR_RETURN(const float v, read_f32(r));
      return Value::Float(v);
    }
    case K::Double: {
      VELMORA_ASSIGN_OR_RETURN(const double v, read_f64(r));
      return Value::Double(v);
    }
    case K::String:
      return read_text_value<Value::String>(r);
    case K::Vector:
      return read_vector(r);
    // A VertexKey is held in the Value itself (operator== compares it as its u64), so it needs no
    // boxed reader.
    case K::VertexKey: {
      VELMORA_ASSIGN_OR_RETURN(const VertexKey v, read_vertex_key(r));
      return Value::VertexKey(v);
    }
    case K::Vertex:
      return read_boxed<Vertex, read_vertex, Value::Vertex>(r);
    case K::EdgeKey:
      return read_boxed<EdgeKey, read_edge_key, Value::EdgeKey>(r);
    case K::Edge:
      return read_boxed<Edge, read_edge, Value::Edge>(r);
    case K::Path:
      return read_boxed<Path, read_path, Value::Path>(r);
    case K::PathWithProperty:
      return read_boxed<PathWithProperty, read_path_with_property, Value::PathWithProperty>(r);
    case K::Text:
      return read_text_value<Value::Text>(r);
    case K::Uuid:
      return read_boxed<UuidValue, read_uuid, Value::Uuid>(r);
    case K::Blob:
      return read_boxed<BlobValue, read_blob_value, Value::Blob>(r);
    case K::Timestamp:
      return read_time<Value::Timestamp>(r);
    case K::Date:
      return read_time<Value::Date>(r);
    case K::Time:
      return read_time<Value::Time>(r);
    case K::DateTime:
      return read_time<Value::DateTime>(r);
    case K::Json:
      return read_boxed<JsonValue, read_json, Value::Json>(r);
    case K::ArrayF32:
      return read_boxed<ArrayValue<float>, read_array_f32, Value::ArrayF32>(r);
    case K::ArrayInt32:
      return read_boxed<ArrayValue<int32_t>, read_array_int32, Value::ArrayInt32>(r);
    case K::ArrayInt64:
      return read_boxed<ArrayValue<int64_t>, read_array_int64, Value::ArrayInt64>(r);
    case K::ArrayString:
      return read_boxed<StringArrayValue, read_string_array, Value::ArrayString>(r);
    case K::GraphSchema:
      return read_boxed<common::GraphMsg, read_graph_msg, Value::GraphSchema>(r);
    case K::VertexSchema:
      return read_boxed<common::VertexSchemaMsg, read_vertex_schema_msg, Value::VertexSchema>(r);
    case K::EdgeSchema:
      return read_boxed<common::EdgeSchemaMsg, read_edge_schema_msg, Value::EdgeSchema>(r);
    case K::IndexSchema:
      return read_boxed<common::IndexSchemaMsg, read_index_schema_msg, Value::IndexSchema>(r);
    case K::VertexTypePair:
      return read_boxed<common::VertexTypePairMsg, read_vertex_type_pair_msg, Value::VertexTypePair>(r);
    case K::BigDecimal:
      return read_boxed<BigDecimalValue, read_big_decimal, Value::BigDecimal>(r);
  }
  // Reached only when the index matches none of the cases above.
  return Err(ErrorCode::InternalError("variant index outside the Value kinds"));
}

// Each value read is appended to the entries already in out.
Status read_value_list(Reader& r, std::vector<Value>& out) { return read_list(r, out, read_value); }

Result<VertexKey> read_vertex_key(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const uint64_t vid, read_u64(r));
  return VertexKey(vid);
}

Result<Vertex> read_vertex(Reader& r) {
  Vertex out;
  // Position 1 is properties; every other position reads vid, position 0 in kVertexKeys.
  VELMORA_RETURN_IF_ERROR(read_record(r, kVertexRecord, [&](Reader& r, size_t p) -> Status {
    if (p == 1) return read_value_list(r, out.properties);
    VELMORA_ASSIGN_OR_RETURN(out.vid, read_vertex_key(r));
    return ok_status();
  }));
  return out;
}

Result<EdgeKey> read_edge_key(Reader& r) {
  EdgeKey out;
  VELMORA_RETURN_IF_ERROR(read_record(r, kEdgeKeyRecord, [&](Reader& r, size_t p) -> Status {
    switch (p) {
      case 0: {
        VELMORA_ASSIGN_OR_RETURN(out.src_vertex_key, read_vertex_key(r));
        return ok_status();
      }
      case 1: {
        VELMORA_ASSIGN_OR_RETURN(out.dst_vertex_key, read_vertex_key(r));
        return ok_status();
      }
      // Position 2, combined_rank, the last key of kEdgeKeyKeys.
      default: {
        // The bit fields arrive as the signed word: a word with bit 63 set
        // is a negative integer, and 2^63 or more as unsigned is refused.
        VELMORA_ASSIGN_OR_RETURN(out.combined_rank, read_i64(r));
        return ok_status();
      }
    }
  }));
  return out;
}

Result<Edge> read_edge(Reader& r) {
  Edge out;
  VELMORA_RETURN_IF_ERROR(read_record(r, kEdgeRecord, [&](Reader& r, size_t p) -> Status {
    if (p == 1) return read_value_list(r, out.properties);
    VELMORA_ASSIGN_OR_RETURN(out.edge_id, read_edge_key(r));
    return ok_status();
  }));
  return out;
}

Result<SubPath> read_sub_path(Reader& r) {
  SubPath out;
  // Position 0 is eid, a nested EdgeKey record; position 1 is dst_vid as a bare u64.
  VELMORA_RETURN_IF_ERROR(read_record(r, kSubPathRecord, [&](Reader& r, size_t p) -> Status {
    if (p == 0) {
      VELMORA_ASSIGN_OR_RETURN(out.eid, read_edge_key(r));
    } else {
      VELMORA_ASSIGN_OR_RETURN(out.dst_vid, read_vertex_key(r));
    }
    return ok_status();
  }));
  return out;
}

Result<Path> read_path(Reader& r) {
  Path out;
  VELMORA_RETURN_IF_ERROR(read_record(r, kPathRecord, [&](Reader& r, size_t p) -> Status {
    // Each element of sub_paths is a whole SubPath record.
    if (p == 1) return read_list(r, out.sub_paths, read_sub_path);
    VELMORA_ASSIGN_OR_RETURN(out.source_vertex_id, read_vertex_key(r));
    return ok_status();
  }));
  return out;
}

Result<PathWithProperty> read_path_with_property(Reader& r) {
  PathWithProperty out;
  VELMORA_RETURN_IF_ERROR(read_record(r, kPathWithPropertyRecord, [&](Reader& r, size_t p) -> Status {
    if (p == 1) return read_value_list(r, out.properties);
    // Position 0 is a full nested Path record, read by read_path.
    VELMORA_ASSIGN_OR_RETURN(out.path, read_path(r));
    return ok_status();
  }));
  return out;
}

// All three share the ArrayValue record; only the element reader differs.
Result<ArrayValue<float>> read_array_f32(Reader& r) { return read_typed_array<float, read_f32>(r); }
Result<ArrayValue<int32_t>> read_array_int32(Reader& r) { return read_typed_array<int32_t, read_i32>(r); }
Result<ArrayValue<int64_t>> read_array_int64(Reader& r) { return read_typed_array<int64_t, read_i64>(r); }

Result<StringArrayValue> read_string_array(Reader& r) {
  StringArrayValue out;
  // Unlike the other typed arrays, ArrayString is a bare list of texts with no vals record around
  // it.
  VELMORA_RETURN_IF_ERROR(read_list(r, out.vals, read_owned_text));
  return out;
}

Result<BlobValue> read_blob_value(Reader& r) {
  // kBlobEnum holds only two names, so any index that is not 0 is the Locator variant.
  VELMORA_ASSIGN_OR_RETURN(const size_t variant, read_enum_variant(r, kBlobEnum));
  if (variant == 0) {
    VELMORA_ASSIGN_OR_RETURN(InlineBlobValue bytes, read_inline_blob(r));
    return BlobValue{std::move(bytes)};
  }
  VELMORA_ASSIGN_OR_RETURN(const BlobLocator locator, read_blob_locator(r));
  return BlobValue{locator};
}

Result<InlineBlobValue> read_inline_blob(Reader& r) {
  InlineBlobValue out;
  // The inline bytes arrive as a list of u8 items, each read on its own, not as one MessagePack
  // binary.
  VELMORA_RETURN_IF_ERROR(read_list(r, out.bytes, read_u8));
  return out;
}

Result<BlobLocator> read_blob_locator(Reader& r) {
  BlobLocator out;
  // guid is the record's single field, so the position is ignored.
  VELMORA_RETURN_IF_ERROR(read_record(r, kBlobLocatorRecord, [&](Reader& r, size_t) -> Status {
    VELMORA_ASSIGN_OR_RETURN(out.guid, read_u64(r));
    return ok_status();
  }));
  return out;
}

Result<UuidValue> read_uuid(Reader& r) {
  // Reads one raw item so that the string and binary families can be told apart before the length
  // is checked.
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
  // Example: a 16-byte ASCII string is refused as invalid type; a 15-byte string that is not UTF-8
  // gets the UTF-8 error, not the length error.
  if (item.family == Family::kString) {
    // Only a string that is not UTF-8 is offered as bytes; the UUID's text
    // form is not accepted here.
    if (is_utf8(item.bytes)) return r.invalid_type(describe(item), kExpectBytes);
    if (item.bytes.size() != 16) return r.utf8_error(item.bytes);
  } else if (item.family != Family::kBinary) {
    // Any family other than string or binary is refused, with the expectation "bytes".
    return r.refuse(item, kExpectBytes);
  } else if (item.bytes.size() != 16) {
    return r.payload_error(
        fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", item.bytes.size()));
  }
  UuidValue out;
  // The 16 bytes are copied in the order they were received.
  std::copy(item.bytes.begin(), item.bytes.end(), out.bytes.begin());
  return out;
}

Result<BigDecimalValue> read_big_decimal(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const Item item, r.read_item());
  switch (item.family) {
    case Family::kUnsigned:
      // An unsigned item uses its raw bits, so values above the int64 range stay exact.
      return BigDecimalValue::from_uint64(item.integer.bits);
    case Family::kSigned:
      return BigDecimalValue::from_int64(item.integer.as_signed());
    case Family::kFloat: {
      if (!std::isfinite(item.real)) {
        // Example: a NaN fails with "the floating point value NaN has no decimal value"; negative
        // infinity is named -inf.
        const std::string_view name = std::isnan(item.real) ? "NaN" : item.real < 0 ? "-inf" : "inf";
        return r.payload_error(fmt::format("the floating point value {} has no decimal value", name));
      }
      // A float 32 is formatted as float, so 0.1f yields "0.1" and not the longer digits of its
      // widened double.
      const std::string digits = item.single ? text::f32_display(static_cast<float>(item.real))
                                             : text::f64_display(item.real);
      return parse_decimal(r, digits);
    }
    case Family::kString:
      // A string must be valid UTF-8 before its text is parsed as a decimal.
      if (!is_utf8(item.bytes)) return r.utf8_error(item.bytes);
      return parse_decimal(r, item.text());
    default:
      return r.refuse(item, kExpectDecimal);
  }
}

Result<JsonValue> read_json(Reader& r) {
  VELMORA_ASSIGN_OR_RETURN(const std::string_view text, read_text(r));
  // The whole text must be one JSON document; a failure is raised as a payload error carrying the
  // JSON reader's message.
  Result<JsonValue> doc = JsonValue::create(text);
  if (!doc.ok()) return r.payload_error(doc.error().message());
  return doc;
}

}  // namespace velmora::msgpack
