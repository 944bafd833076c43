// Fixed-width bytes of a scalar value (Value::encode). The property records
// of the server embed these bytes: widths and byte orders are part of the
// stored format and must not change. Note the mixed orders.
//
//   kind                          bytes
//   Byte                          1
//   Boolean                       1: 1 true, 0 false
//   Int64, UInt64                 8, little-endian
//   Double                        8, IEEE 754 bits little-endian
//   Int32, UInt32                 4, little-endian
//   Float                         4, IEEE 754 bits little-endian
//   Uuid                          16: bytes 3 2 1 0 5 4 7 6 of the UUID, then 8..15
//   Timestamp, Date, Time,        8, BIG-endian
//   DateTime

#include "common/data_type/value.h"

#include <bit>
#include <iterator>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "common/data_type/json_value.h"
#include "common/proto/common.pb.h"
#include "common/proto/debug_form.h"
#include "common/util/coding.h"
#include "common/util/float_format.h"
#include "common/util/number_parse.h"
#include "common/util/text.h"

namespace velmora {

// The kinds whose payload lives behind the pointer, with the payload type.
#define VELMORA_VALUE_HEAP_KINDS(X)                  \
  X(String, std::string)                             \
  X(Vector, std::vector<Value>)                      \
  X(Vertex, ::velmora::Vertex)                       \
  X(EdgeKey, ::velmora::EdgeKey)                     \
  X(Edge, ::velmora::Edge)                           \
  X(Path, ::velmora::Path)                           \
  X(PathWithProperty, ::velmora::PathWithProperty)   \
  X(Text, std::string)                               \
  X(Uuid, UuidValue)                                 \
  X(Blob, BlobValue)                                 \
  X(Json, JsonValue)                                 \
  X(ArrayF32, ArrayValue<float>)                     \
  X(ArrayInt32, ArrayValue<int32_t>)                 \
  X(ArrayInt64, ArrayValue<int64_t>)                 \
  X(ArrayString, StringArrayValue)                   \
  X(GraphSchema, common::GraphMsg)                   \
  X(VertexSchema, common::VertexSchemaMsg)           \
  X(EdgeSchema, common::EdgeSchemaMsg)               \
  X(IndexSchema, common::IndexSchemaMsg)             \
  X(VertexTypePair, common::VertexTypePairMsg)       \
  X(BigDecimal, BigDecimalValue)

// ---------------------------------------------------------------------------
// ValueType

namespace {

// Indexed by ValueType::Kind; append_debug reads the name from here.
constexpr std::string_view kValueTypeNames[ValueType::kVariantCount] = {
    "Empty",      "Byte",       "Int64",     "BigInt",    "Int32",     "Int16",
    "Int8",       "Uint64",     "Uint32",    "Bool",      "Float",     "Double",
    "String",     "Vector",     "Text",      "VertexKey", "EdgeKey",   "Vertex",
    "Edge",       "Path",       "PathWithProperty",       "Uuid",      "Blob",
    "Timestamp",  "DateTime",   "Date",      "Time",      "Json",      "BigDecimal",
    "ArrayF32",   "ArrayInt32", "ArrayInt64", "ArrayString",
};

// Lower case as Unicode has it, for what can matter here: the names to match
// are ASCII, and the only non-ASCII character whose lower case is ASCII is
// KELVIN SIGN (U+212A, lower case 'k'). Other characters cannot take part in
// a match, so they are kept as they are.
std::string lower_type_name(std::string_view name) {
  // Example: "Int(32)" becomes "int(32)", and "VERTEX" followed by KELVIN SIGN and "EY" becomes
  // "vertexkey". Every other byte, including the bytes of other non-ASCII characters, is copied
  // unchanged.
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // Skips the two trailing bytes of the KELVIN SIGN; the loop's own increment skips the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads a run of ASCII digits at `pos` as a number, saturating above 255.
bool read_group(std::string_view s, size_t& pos, unsigned& value) {
  const size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Digits keep being consumed once value passes 255, but value stops growing. Example: "300"
    // gives 300; "3000" also stays 300, which is still above 255, so ValueType::from refuses it.
    if (value <= 255) value = value * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
  }
  return pos > start;
}

// The leftmost match of "bigdecimal\((\d+),(\d+)\)" in `name`.
bool find_big_decimal(std::string_view name, unsigned& prec, unsigned& scale) {
  constexpr std::string_view kHead = "bigdecimal(";
  // After a failed attempt the search resumes one byte later, so "bigdecimal(x)bigdecimal(10,2)"
  // yields 10 and 2. Text before or after the match is allowed: "my_bigdecimal(10,2)!" matches as
  // well.
  for (size_t at = name.find(kHead); at != std::string_view::npos; at = name.find(kHead, at + 1)) {
    size_t pos = at + kHead.size();
    if (!read_group(name, pos, prec)) continue;
    if (pos >= name.size() || name[pos] != ',') continue;
    ++pos;
    if (!read_group(name, pos, scale)) continue;
    if (pos >= name.size() || name[pos] != ')') continue;
    return true;
  }
  return false;
}

}  // namespace

ValueType ValueType::from(std::string_view name) {
  struct Exact {
    std::string_view name;
    Kind kind;
  };
  static constexpr Exact kExact[] = {
      {"byte", Kind::Byte},
      {"int64", Kind::Int64},
      {"int(64)", Kind::Int64},
      {"bigint", Kind::BigInt},
      {"int32", Kind::Int32},
      {"int(32)", Kind::Int32},
      {"int16", Kind::Int16},
      {"int(16)", Kind::Int16},
      {"int8", Kind::Int8},
      {"int(8)", Kind::Int8},
      {"uint64", Kind::Uint64},
      {"uint(64)", Kind::Uint64},
      {"uint32", Kind::Uint32},
      {"uint(32)", Kind::Uint32},
      {"bool", Kind::Bool},
      {"boolean", Kind::Bool},
      {"float", Kind::Float},
      {"double", Kind::Double},
      {"string", Kind::String},
      {"vector", Kind::Vector},
      {"text", Kind::Text},
      {"vertexkey", Kind::VertexKey},
      {"edgekey", Kind::EdgeKey},
      {"vertex", Kind::Vertex},
      {"edge", Kind::Edge},
      {"path", Kind::Path},
      {"pathwithproperty", Kind::PathWithProperty},
      {"uuid", Kind::Uuid},
      {"blob", Kind::Blob},
      {"timestamp", Kind::Timestamp},
      {"datetime", Kind::DateTime},
      {"date", Kind::Date},
      {"time", Kind::Time},
      {"json", Kind::Json},
  };
  static constexpr Exact kArrays[] = {
      {"arrayf32", Kind::ArrayF32},
      {"arrayint32", Kind::ArrayInt32},
      {"arrayint64", Kind::ArrayInt64},
      {"arraystring", Kind::ArrayString},
  };
  // Every comparison below is on the lowered name, so matching ignores ASCII case.
  const std::string lower = lower_type_name(name);
  for (const Exact& e : kExact) {
    if (lower == e.name) return e.kind;
  }
  // A bare name gets precision 35 and scale 18; the exact table is tried first, then this, then
  // the bracketed form, then the array names.
  if (lower == "bigdecimal") return BigDecimal(35, 18);
  unsigned prec = 0;
  unsigned scale = 0;
  if (find_big_decimal(lower, prec, scale)) {
    // Never narrowed: a precision or scale that does not fit a byte makes
    // the name unrecognised.
    if (prec > 255 || scale > 255) return Kind::Empty;
    return BigDecimal(static_cast<uint8_t>(prec), static_cast<uint8_t>(scale));
  }
  for (const Exact& e : kArrays) {
    if (lower == e.name) return e.kind;
  }
  // An unrecognised name gives Empty, not an error.
  return Kind::Empty;
}

void ValueType::append_debug(std::string& out) const {
  out += kValueTypeNames[static_cast<size_t>(kind_)];
  // Only BigDecimal adds its parameters, for example "BigDecimal(10, 2)".
  if (kind_ == Kind::BigDecimal) fmt::format_to(std::back_inserter(out), "({}, {})", precision_, scale_);
}

std::string ValueType::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// ---------------------------------------------------------------------------
// Value: ownership

std::string_view Value::kind_name(Kind kind) {
  static constexpr std::string_view kNames[kVariantCount] = {
      "None",         "Byte",       "Boolean",     "Int64",          "Int32",
      "UInt64",       "UInt32",     "Float",       "Double",         "String",
      "Vector",       "VertexKey",  "Vertex",      "EdgeKey",        "Edge",
      "Path",         "PathWithProperty",          "Text",           "Uuid",
      "Blob",         "Timestamp",  "Date",        "Time",           "DateTime",
      "Json",         "ArrayF32",   "ArrayInt32",  "ArrayInt64",     "ArrayString",
      "GraphSchema",  "VertexSchema", "EdgeSchema", "IndexSchema",   "VertexTypePair",
      "BigDecimal",
  };
  // Same order as kValueNames in the MessagePack reader, where the index is the wire variant.
  return kNames[static_cast<size_t>(kind)];
}

// Each heap kind is deleted through its own payload type. Inline kinds free nothing. Resetting to
// None with zeroed bits makes a second destroy free nothing.
void Value::destroy() noexcept {
  switch (kind_) {
#define VELMORA_VALUE_DESTROY(name, type) \
  case Kind::name:                        \
    delete static_cast<type*>(u_.ptr);    \
    break;
    VELMORA_VALUE_HEAP_KINDS(VELMORA_VALUE_DESTROY)
#undef VELMORA_VALUE_DESTROY
    default:
      break;
  }
  kind_ = Kind::None;
  u_.u64 = 0;
}

// Heap kinds get a new deep copy of the payload; inline kinds copy the union bits. Any payload the
// current Value holds is not released, so this may only run on a Value that holds nothing to free,
// as in the copy constructor.
void Value::copy_from(const Value& other) {
  switch (other.kind_) {
#define VELMORA_VALUE_COPY(name, type)                                \
  case Kind::name:                                                    \
    u_.ptr = new type(*static_cast<const type*>(other.u_.ptr));       \
    break;
    VELMORA_VALUE_HEAP_KINDS(VELMORA_VALUE_COPY)
#undef VELMORA_VALUE_COPY
    default:
      u_ = other.u_;
      break;
  }
  // The kind is set only once the payload is in place.
  kind_ = other.kind_;
}

Value::Value(const Value& other) { copy_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copy first so that a value assigned one of its own elements stays valid.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Each heap kind's factory moves its argument into a new allocation that the Value owns, paired
// with the kind by boxed.
#define VELMORA_VALUE_FACTORY(name, type) \
  Value Value::name(type v) { return boxed(Kind::name, new type(std::move(v))); }
VELMORA_VALUE_HEAP_KINDS(VELMORA_VALUE_FACTORY)
#undef VELMORA_VALUE_FACTORY

// ---------------------------------------------------------------------------
// Value: CSV text

Result<Value> Value::from_string_value(std::string text, const ValueType& declared) {
  using K = ValueType::Kind;
  // Empty text gives an empty String when String is declared and a default Value for every other
  // type.
  if (text.empty()) {
    if (declared.kind() == K::String) return Value::String(std::move(text));
    return Value();
  }
  // Kinds without a case here (Int16, Int8, Empty, Vector and the graph and array kinds) fall
  // through to the error at the end.
  switch (declared.kind()) {
    case K::Byte: {
      VELMORA_ASSIGN_OR_RETURN(uint8_t v, number_parse::parse_int<uint8_t>(text));
      return Value::Byte(v);
    }
    case K::Int64:
    case K::BigInt: {
      VELMORA_ASSIGN_OR_RETURN(int64_t v, number_parse::parse_int<int64_t>(text));
      return Value::Int64(v);
    }
    case K::Int32: {
      VELMORA_ASSIGN_OR_RETURN(int32_t v, number_parse::parse_int<int32_t>(text));
      return Value::Int32(v);
    }
    case K::Uint64: {
      VELMORA_ASSIGN_OR_RETURN(uint64_t v, number_parse::parse_int<uint64_t>(text));
      return Value::UInt64(v);
    }
    case K::Uint32: {
      VELMORA_ASSIGN_OR_RETURN(uint32_t v, number_parse::parse_int<uint32_t>(text));
      return Value::UInt32(v);
    }
    case K::Bool:
      // Only the exact lowercase words are accepted; "True" or "1" fails.
      if (text == "true") return Value::Boolean(true);
      if (text == "false") return Value::Boolean(false);
      return Err(ErrorCode::ValueTransformError("Fail to parse bool: provided string was not `true` or `false`"));
    case K::Float: {
      VELMORA_ASSIGN_OR_RETURN(float v, number_parse::parse_f32(text));
      return Value::Float(v);
    }
    case K::Double: {
      VELMORA_ASSIGN_OR_RETURN(double v, number_parse::parse_f64(text));
      return Value::Double(v);
    }
    case K::String:
      return Value::String(std::move(text));
    case K::Text:
      return Value::Text(std::move(text));
    case K::Uuid: {
      VELMORA_ASSIGN_OR_RETURN(UuidValue u, UuidValue::parse_str(text));
      return Value::Uuid(u);
    }
    case K::Blob:
      // The text's bytes go into the blob as they are, with no decoding.
      return Value::Blob(BlobValue{InlineBlobValue{std::vector<uint8_t>(text.begin(), text.end())}});
    case K::Timestamp:
    case K::DateTime:
    case K::Date:
    case K::Time: {
      VELMORA_ASSIGN_OR_RETURN(::velmora::Timestamp t, ::velmora::Timestamp::parse(text));
      // All four time kinds store the parsed time as unix seconds; only the declared kind picks
      // which Value kind holds it.
      const uint64_t seconds = t.to_unix_seconds();
      if (declared.kind() == K::Timestamp) return Value::Timestamp(seconds);
      if (declared.kind() == K::DateTime) return Value::DateTime(seconds);
      if (declared.kind() == K::Date) return Value::Date(seconds);
      return Value::Time(seconds);
    }
    case K::Json: {
      VELMORA_ASSIGN_OR_RETURN(JsonValue j, JsonValue::create(text));
      return Value::Json(std::move(j));
    }
    case K::BigDecimal: {
      Result<BigDecimalValue> d = BigDecimalValue::parse(text);
      if (!d.ok()) {
        std::string message = "Fail to parse value as BigDecimal, ";
        text::append_quoted(message, text);
        return Err(ErrorCode::InvalidValue(std::move(message)));
      }
      // The declared precision and scale are attached only after the text has parsed.
      d->set_prec_and_scale(declared.precision(), declared.scale());
      return Value::BigDecimal(std::move(d).value());
    }
    default:
      break;
  }
  // The message names the declared type through its debug form, for example "Int16".
  std::string message = "Fail to deserialize string ";
  text::append_quoted(message, text);
  message += " as ";
  declared.append_debug(message);
  return Err(ErrorCode::FieldDefaultValueError(std::move(message)));
}

// Reports, without parsing, which Value kind from_string_value produces for non-empty text of the
// declared type, case for case. nullopt marks the types for which that function always fails.
std::optional<Value::Kind> Value::string_value_kind(const ValueType& declared) {
  using K = ValueType::Kind;
  switch (declared.kind()) {
    case K::Byte:
      return Kind::Byte;
    case K::Int64:
    case K::BigInt:
      return Kind::Int64;
    case K::Int32:
      return Kind::Int32;
    case K::Uint64:
      return Kind::UInt64;
    case K::Uint32:
      return Kind::UInt32;
    case K::Bool:
      return Kind::Boolean;
    case K::Float:
      return Kind::Float;
    case K::Double:
      return Kind::Double;
    case K::String:
      return Kind::String;
    case K::Text:
      return Kind::Text;
    case K::Uuid:
      return Kind::Uuid;
    case K::Blob:
      return Kind::Blob;
    case K::Timestamp:
      return Kind::Timestamp;
    case K::DateTime:
      return Kind::DateTime;
    case K::Date:
      return Kind::Date;
    case K::Time:
      return Kind::Time;
    case K::Json:
      return Kind::Json;
    case K::BigDecimal:
      return Kind::BigDecimal;
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Value: fixed-width bytes

bool Value::append_encoded(std::vector<uint8_t>& out) const {
  // Appends the fixed-width bytes listed at the top of this file. For every other kind it appends
  // nothing and returns false.
  switch (kind_) {
    case Kind::Byte:
      out.push_back(u_.u8);
      return true;
    case Kind::Boolean:
      out.push_back(u_.b ? 1 : 0);
      return true;
    case Kind::Int64:
      put_fixed64_le(out, static_cast<uint64_t>(u_.i64));
      return true;
    case Kind::UInt64:
      put_fixed64_le(out, u_.u64);
      return true;
    case Kind::Double:
      put_fixed64_le(out, std::bit_cast<uint64_t>(u_.f64));
      return true;
    case Kind::Int32:
      put_fixed32_le(out, static_cast<uint32_t>(u_.i32));
      return true;
    case Kind::UInt32:
      put_fixed32_le(out, u_.u32);
      return true;
    case Kind::Float:
      put_fixed32_le(out, std::bit_cast<uint32_t>(u_.f32));
      return true;
    case Kind::Uuid: {
      // The first three fields little-endian, the rest as it is.
      static constexpr uint8_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      const auto& bytes = as_uuid().bytes;
      for (uint8_t i : kOrder) out.push_back(bytes[i]);
      return true;
    }
    case Kind::Timestamp:
    case Kind::Date:
    case Kind::Time:
    case Kind::DateTime:
      // Most significant byte first, unlike the little-endian numeric kinds above.
      put_fixed64_be(out, u_.u64);
      return true;
    default:
      return false;
  }
}

std::optional<std::vector<uint8_t>> Value::encode() const {
  std::vector<uint8_t> out;
  // nullopt for any kind that has no fixed-width form, such as String or Vector.
  if (!append_encoded(out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// Value: debug form and equality

void append_value_list_debug(std::string& out, const std::vector<Value>& values) {
  // Example: two Int32 values give "[Int32(1), Int32(2)]"; an empty list gives "[]".
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    values[i].append_debug(out);
  }
  out += ']';
}

void Value::append_debug(std::string& out) const {
  // None prints its bare name. Every other kind prints as Kind(payload), for example Int64(5),
  // with String and Text quoted.
  out += kind_name(kind_);
  if (kind_ == Kind::None) return;
  out += '(';
  auto it = std::back_inserter(out);
  switch (kind_) {
    case Kind::None:
      break;
    case Kind::Byte:
      fmt::format_to(it, "{}", u_.u8);
      break;
    case Kind::Boolean:
      out += u_.b ? "true" : "false";
      break;
    case Kind::Int64:
      fmt::format_to(it, "{}", u_.i64);
      break;
    case Kind::Int32:
      fmt::format_to(it, "{}", u_.i32);
      break;
    case Kind::UInt64:
    case Kind::Timestamp:
    case Kind::Date:
    case Kind::Time:
    case Kind::DateTime:
      fmt::format_to(it, "{}", u_.u64);
      break;
    case Kind::UInt32:
      fmt::format_to(it, "{}", u_.u32);
      break;
    case Kind::Float:
      text::append_f32_debug(out, u_.f32);
      break;
    case Kind::Double:
      text::append_f64_debug(out, u_.f64);
      break;
    case Kind::String:
    case Kind::Text:
      text::append_quoted(out, as_string());
      break;
    case Kind::Vector:
      append_value_list_debug(out, as_vector());
      break;
    case Kind::VertexKey:
      as_vertex_key().append_debug(out);
      break;
    case Kind::Vertex:
      as_vertex().append_debug(out);
      break;
    case Kind::EdgeKey:
      as_edge_key().append_debug(out);
      break;
    case Kind::Edge:
      as_edge().append_debug(out);
      break;
    case Kind::Path:
      as_path().append_debug(out);
      break;
    case Kind::PathWithProperty:
      as_path_with_property().append_debug(out);
      break;
    case Kind::Uuid:
      as_uuid().append_debug(out);
      break;
    case Kind::Blob:
      as_blob().append_debug(out);
      break;
    case Kind::Json:
      as_json().append_debug(out);
      break;
    case Kind::ArrayF32:
      as_array_f32().append_debug(out);
      break;
    case Kind::ArrayInt32:
      as_array_int32().append_debug(out);
      break;
    case Kind::ArrayInt64:
      as_array_int64().append_debug(out);
      break;
    case Kind::ArrayString:
      as_array_string().append_debug(out);
      break;
    case Kind::GraphSchema:
      proto::append_debug_form(out, as_graph_schema());
      break;
    case Kind::VertexSchema:
      proto::append_debug_form(out, as_vertex_schema());
      break;
    case Kind::EdgeSchema:
      proto::append_debug_form(out, as_edge_schema());
      break;
    case Kind::IndexSchema:
      proto::append_debug_form(out, as_index_schema());
      break;
    case Kind::VertexTypePair:
      proto::append_debug_form(out, as_vertex_type_pair());
      break;
    case Kind::BigDecimal:
      as_big_decimal().append_debug(out);
      break;
  }
  out += ')';
}

std::string Value::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

namespace {

// Called only for the five schema kinds, so the default arm is VertexTypePair.
const google::protobuf::Message& schema_message(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::GraphSchema:
      return v.as_graph_schema();
    case Value::Kind::VertexSchema:
      return v.as_vertex_schema();
    case Value::Kind::EdgeSchema:
      return v.as_edge_schema();
    case Value::Kind::IndexSchema:
      return v.as_index_schema();
    default:
      return v.as_vertex_type_pair();
  }
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  using Kind = Value::Kind;
  // Different kinds are never equal: Int32(1) differs from Int64(1), and String from Text with the
  // same text.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::None:
      return true;
    case Kind::Byte:
      return a.u_.u8 == b.u_.u8;
    case Kind::Boolean:
      return a.u_.b == b.u_.b;
    case Kind::Int64:
      return a.u_.i64 == b.u_.i64;
    case Kind::Int32:
      return a.u_.i32 == b.u_.i32;
    case Kind::UInt32:
      return a.u_.u32 == b.u_.u32;
    case Kind::Float:
      // Plain floating-point comparison: a NaN never equals itself, and 0.0 equals -0.0.
      return a.u_.f32 == b.u_.f32;
    case Kind::Double:
      return a.u_.f64 == b.u_.f64;
    case Kind::UInt64:
    // These kinds, VertexKey included, keep their payload in the u64 bits.
    case Kind::VertexKey:
    case Kind::Timestamp:
    case Kind::Date:
    case Kind::Time:
    case Kind::DateTime:
      return a.u_.u64 == b.u_.u64;
    case Kind::GraphSchema:
    case Kind::VertexSchema:
    case Kind::EdgeSchema:
    case Kind::IndexSchema:
    case Kind::VertexTypePair:
      // Schema messages compare field by field through protobuf, not by pointer.
      return google::protobuf::util::MessageDifferencer::Equals(schema_message(a), schema_message(b));
#define VELMORA_VALUE_EQUAL(name, type) \
  case Kind::name:                      \
    return *static_cast<const type*>(a.u_.ptr) == *static_cast<const type*>(b.u_.ptr);
      // Heap kinds compare the payloads they point to, using each type's own operator==.
      VELMORA_VALUE_EQUAL(String, std::string)
      VELMORA_VALUE_EQUAL(Vector, std::vector<Value>)
      VELMORA_VALUE_EQUAL(Vertex, ::velmora::Vertex)
      VELMORA_VALUE_EQUAL(EdgeKey, ::velmora::EdgeKey)
      VELMORA_VALUE_EQUAL(Edge, ::velmora::Edge)
      VELMORA_VALUE_EQUAL(Path, ::velmora::Path)
      VELMORA_VALUE_EQUAL(PathWithProperty, ::velmora::PathWithProperty)
      VELMORA_VALUE_EQUAL(Text, std::string)
      VELMORA_VALUE_EQUAL(Uuid, UuidValue)
      VELMORA_VALUE_EQUAL(Blob, BlobValue)
      VELMORA_VALUE_EQUAL(Json, JsonValue)
      VELMORA_VALUE_EQUAL(ArrayF32, ArrayValue<float>)
      VELMORA_VALUE_EQUAL(ArrayInt32, ArrayValue<int32_t>)
      VELMORA_VALUE_EQUAL(ArrayInt64, ArrayValue<int64_t>)
      VELMORA_VALUE_EQUAL(ArrayString, StringArrayValue)
      VELMORA_VALUE_EQUAL(BigDecimal, BigDecimalValue)
#undef VELMORA_VALUE_EQUAL
  }
  // Reached only for a kind that no case above covers.
  return false;
}

}  // namespace velmora
