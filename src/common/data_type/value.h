#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/data_type/edge.h"
#include "common/data_type/extend_types.h"
#include "common/data_type/path.h"
#include "common/data_type/vertex.h"
#include "common/error/result.h"

namespace common {
class GraphMsg;
class VertexSchemaMsg;
class EdgeSchemaMsg;
class IndexSchemaMsg;
class VertexTypePairMsg;
}  // namespace common

namespace velmora {

class JsonValue;  // "common/data_type/json_value.h"

// The label map of the labelled text forms: a vertex or edge type id to its
// label. Vertex type ids (of a vid) and edge type ids (of a combined rank) are
// looked up in the same map; an id that is not in it shows as "None".
using LabelMap = std::unordered_map<uint16_t, std::string>;

// The declared type of a property, read from the schema's type name.
// BigDecimal carries a precision and a scale; Empty stands for a name that is
// not recognised.
class ValueType {
 public:
  // The order is the variant index.
  enum class Kind : uint8_t {
    Empty,
    Byte,
    Int64,
    BigInt,
    Int32,
    Int16,
    Int8,
    Uint64,
    Uint32,
    Bool,
    Float,
    Double,
    String,
    Vector,
    Text,
    VertexKey,
    EdgeKey,
    Vertex,
    Edge,
    Path,
    PathWithProperty,
    Uuid,
    Blob,
    Timestamp,
    DateTime,
    Date,
    Time,
    Json,
    BigDecimal,
    ArrayF32,
    ArrayInt32,
    ArrayInt64,
    ArrayString,
  };
  static constexpr int kVariantCount = 33;

  constexpr ValueType() = default;
  constexpr ValueType(Kind kind) : kind_(kind) {}  // NOLINT: a type is its kind
  static constexpr ValueType BigDecimal(uint8_t precision, uint8_t scale) {
    ValueType t(Kind::BigDecimal);
    t.precision_ = precision;
    t.scale_ = scale;
    return t;
  }

  // The type of a schema type name, compared after lower-casing: the exact
  // names first, then "bigdecimal(p,s)" anywhere in the name (p and s decimal
  // 0..255, no blanks), then the array names. Never fails: anything else,
  // and a precision or scale above 255, gives Empty.
  static ValueType from(std::string_view name);

  constexpr Kind kind() const { return kind_; }
  // Only meaningful for BigDecimal.
  constexpr uint8_t precision() const { return precision_; }
  constexpr uint8_t scale() const { return scale_; }

  // The variant name; BigDecimal(35, 18).
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend constexpr bool operator==(const ValueType& a, const ValueType& b) = default;

 private:
  Kind kind_ = Kind::Empty;
  uint8_t precision_ = 0;
  uint8_t scale_ = 0;
};

// The dynamic value: a CSV cell's property, a query-result element, an index
// key item. Two machine words: the variant and either the scalar itself
// (numbers, booleans, time numbers and the vid of a VertexKey) or an owned
// pointer to the payload. Copies are deep; a moved-from value is None.
// Not thread-safe for concurrent mutation; distinct values are independent.
//
// The four time variants hold a plain number: whole seconds since
// 1970-01-01 00:00:00 when made from CSV text, milliseconds when shown.
class Value {
 public:
  // The order is the variant index used by the MessagePack form.
  enum class Kind : uint8_t {
    None,
    Byte,
    Boolean,
    Int64,
    Int32,
    UInt64,
    UInt32,
    Float,
    Double,
    String,
    Vector,
    VertexKey,
    Vertex,
    EdgeKey,
    Edge,
    Path,
    PathWithProperty,
    Text,
    Uuid,
    Blob,
    Timestamp,
    Date,
    Time,
    DateTime,
    Json,
    ArrayF32,
    ArrayInt32,
    ArrayInt64,
    ArrayString,
    GraphSchema,
    VertexSchema,
    EdgeSchema,
    IndexSchema,
    VertexTypePair,
    BigDecimal,
  };
  static constexpr int kVariantCount = 35;

  // The variant name, as in "UInt64".
  static std::string_view kind_name(Kind kind);

  Value() noexcept { u_.u64 = 0; }
  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = Kind::None; }
  Value& operator=(const Value& other);
  // Inline: the builders assign a parsed cell into its slot on every row.
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // Take the payload out first: `other` may live inside our own payload.
      const Kind kind = other.kind_;
      const Scalar u = other.u_;
      other.kind_ = Kind::None;
      if (holds_pointer(kind_)) destroy();
      kind_ = kind;
      u_ = u;
    }
    return *this;
  }
  ~Value() {
    if (holds_pointer(kind_)) destroy();
  }

  // One factory per variant, named after it.
  static Value None() { return Value(); }
  static Value Byte(uint8_t v) { return scalar(Kind::Byte, [&](Scalar& s) { s.u8 = v; }); }
  static Value Boolean(bool v) { return scalar(Kind::Boolean, [&](Scalar& s) { s.b = v; }); }
  static Value Int64(int64_t v) { return scalar(Kind::Int64, [&](Scalar& s) { s.i64 = v; }); }
  static Value Int32(int32_t v) { return scalar(Kind::Int32, [&](Scalar& s) { s.i32 = v; }); }
  static Value UInt64(uint64_t v) { return scalar(Kind::UInt64, [&](Scalar& s) { s.u64 = v; }); }
  static Value UInt32(uint32_t v) { return scalar(Kind::UInt32, [&](Scalar& s) { s.u32 = v; }); }
  static Value Float(float v) { return scalar(Kind::Float, [&](Scalar& s) { s.f32 = v; }); }
  static Value Double(double v) { return scalar(Kind::Double, [&](Scalar& s) { s.f64 = v; }); }
  static Value String(std::string v);
  static Value Vector(std::vector<Value> v);
  static Value VertexKey(::velmora::VertexKey v) { return scalar(Kind::VertexKey, [&](Scalar& s) { s.u64 = v.vid; }); }
  static Value Vertex(::velmora::Vertex v);
  static Value EdgeKey(::velmora::EdgeKey v);
  static Value Edge(::velmora::Edge v);
  static Value Path(::velmora::Path v);
  static Value PathWithProperty(::velmora::PathWithProperty v);
  static Value Text(std::string v);
  static Value Uuid(UuidValue v);
  static Value Blob(BlobValue v);
  static Value Timestamp(uint64_t v) { return scalar(Kind::Timestamp, [&](Scalar& s) { s.u64 = v; }); }
  static Value Date(uint64_t v) { return scalar(Kind::Date, [&](Scalar& s) { s.u64 = v; }); }
  static Value Time(uint64_t v) { return scalar(Kind::Time, [&](Scalar& s) { s.u64 = v; }); }
  static Value DateTime(uint64_t v) { return scalar(Kind::DateTime, [&](Scalar& s) { s.u64 = v; }); }
  static Value Json(JsonValue v);
  static Value ArrayF32(ArrayValue<float> v);
  static Value ArrayInt32(ArrayValue<int32_t> v);
  static Value ArrayInt64(ArrayValue<int64_t> v);
  static Value ArrayString(StringArrayValue v);
  static Value GraphSchema(common::GraphMsg v);
  static Value VertexSchema(common::VertexSchemaMsg v);
  static Value EdgeSchema(common::EdgeSchemaMsg v);
  static Value IndexSchema(common::IndexSchemaMsg v);
  static Value VertexTypePair(common::VertexTypePairMsg v);
  static Value BigDecimal(BigDecimalValue v);

  // The value of one CSV cell of declared type `declared`. An empty text is
  // String("") for String and None for every other type; other texts are
  // never trimmed. String and Text take `text` over without copying its
  // characters. Failures: ValueTransformError "Fail to parse int: ...",
  // "Fail to parse float: ..." or "Fail to parse bool: ..." for numbers and
  // booleans; InvalidExpression (UUID), InvalidTimestamp, InvalidJSON;
  // InvalidValue "Fail to parse value as BigDecimal, <text quoted>";
  // FieldDefaultValueError "Fail to deserialize string <text quoted> as
  // <type>" for types that CSV text cannot fill. The four time types hold
  // whole seconds since 1970-01-01 00:00:00.
  static Result<Value> from_string_value(std::string text, const ValueType& declared);
  // The kind of every value that from_string_value gives for a non-empty
  // text of type `declared`; nullopt for the types that CSV text cannot fill.
  static std::optional<Kind> string_value_kind(const ValueType& declared);

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }

  // Payload accessors; each requires the matching kind (checked by assert).
  uint8_t as_byte() const { return check(Kind::Byte).u8; }
  bool as_bool() const { return check(Kind::Boolean).b; }
  int64_t as_int64() const { return check(Kind::Int64).i64; }
  int32_t as_int32() const { return check(Kind::Int32).i32; }
  uint64_t as_uint64() const { return check(Kind::UInt64).u64; }
  uint32_t as_uint32() const { return check(Kind::UInt32).u32; }
  float as_float() const { return check(Kind::Float).f32; }
  double as_double() const { return check(Kind::Double).f64; }
  // String or Text.
  const std::string& as_string() const { return *heap<std::string>(kind_ == Kind::String || kind_ == Kind::Text); }
  std::string& as_string() { return *heap<std::string>(kind_ == Kind::String || kind_ == Kind::Text); }
  const std::vector<Value>& as_vector() const { return *heap<std::vector<Value>>(kind_ == Kind::Vector); }
  std::vector<Value>& as_vector() { return *heap<std::vector<Value>>(kind_ == Kind::Vector); }
  ::velmora::VertexKey as_vertex_key() const { return ::velmora::VertexKey(check(Kind::VertexKey).u64); }
  const ::velmora::Vertex& as_vertex() const { return *heap<::velmora::Vertex>(kind_ == Kind::Vertex); }
  const ::velmora::EdgeKey& as_edge_key() const { return *heap<::velmora::EdgeKey>(kind_ == Kind::EdgeKey); }
  const ::velmora::Edge& as_edge() const { return *heap<::velmora::Edge>(kind_ == Kind::Edge); }
  const ::velmora::Path& as_path() const { return *heap<::velmora::Path>(kind_ == Kind::Path); }
  const ::velmora::PathWithProperty& as_path_with_property() const {
    return *heap<::velmora::PathWithProperty>(kind_ == Kind::PathWithProperty);
  }
  const UuidValue& as_uuid() const { return *heap<UuidValue>(kind_ == Kind::Uuid); }
  const BlobValue& as_blob() const { return *heap<BlobValue>(kind_ == Kind::Blob); }
  // Timestamp, Date, Time or DateTime.
  uint64_t as_time_number() const { return check(is_time(kind_)).u64; }
  const JsonValue& as_json() const { return *heap<JsonValue>(kind_ == Kind::Json); }
  const ArrayValue<float>& as_array_f32() const { return *heap<ArrayValue<float>>(kind_ == Kind::ArrayF32); }
  const ArrayValue<int32_t>& as_array_int32() const { return *heap<ArrayValue<int32_t>>(kind_ == Kind::ArrayInt32); }
  const ArrayValue<int64_t>& as_array_int64() const { return *heap<ArrayValue<int64_t>>(kind_ == Kind::ArrayInt64); }
  const StringArrayValue& as_array_string() const { return *heap<StringArrayValue>(kind_ == Kind::ArrayString); }
  const common::GraphMsg& as_graph_schema() const { return *heap<common::GraphMsg>(kind_ == Kind::GraphSchema); }
  const common::VertexSchemaMsg& as_vertex_schema() const {
    return *heap<common::VertexSchemaMsg>(kind_ == Kind::VertexSchema);
  }
  const common::EdgeSchemaMsg& as_edge_schema() const { return *heap<common::EdgeSchemaMsg>(kind_ == Kind::EdgeSchema); }
  const common::IndexSchemaMsg& as_index_schema() const {
    return *heap<common::IndexSchemaMsg>(kind_ == Kind::IndexSchema);
  }
  const common::VertexTypePairMsg& as_vertex_type_pair() const {
    return *heap<common::VertexTypePairMsg>(kind_ == Kind::VertexTypePair);
  }
  const BigDecimalValue& as_big_decimal() const { return *heap<BigDecimalValue>(kind_ == Kind::BigDecimal); }

  // Calls f(kind_tag, payload) with kind_tag a
  // std::integral_constant<Value::Kind, K> for the value's kind and payload
  // the accessor's result for K (std::monostate for None; the uint64_t number
  // for the time kinds; the vid's VertexKey by value). Every call of f must
  // return the same type.
  template <class F>
  decltype(auto) visit(F&& f) const;

  // The fixed-width bytes of a scalar: Byte 1; Boolean 1 (1 or 0); Int64,
  // UInt64, Double 8 and Int32, UInt32, Float 4, little-endian (IEEE 754
  // bits for floats); Uuid 16 with its first three fields little-endian;
  // the time kinds 8, big-endian. Absent for every other kind.
  std::optional<std::vector<uint8_t>> encode() const;
  // Appends the same bytes to `out`; false (and nothing appended) when the
  // kind has no fixed-width form.
  bool append_encoded(std::vector<uint8_t>& out) const;

  // The plain text form (the value's display) and the labelled form of a
  // result cell; the texts of every kind are in value_text.h. The labelled
  // form of a Blob stops the process with a message when the blob holds a
  // locator or bytes that are not valid UTF-8.
  std::string to_string() const;
  std::string fmt_with_label(const LabelMap& labels) const;

  // Int64(1), String("a\"b"), Vector([None, Boolean(true)]),
  // VertexKey(VertexKey(5)), Uuid(UuidValue(...)), Json(JsonValue(...)).
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  // Deep equality; floats compare as numbers (NaN differs from itself).
  friend bool operator==(const Value& a, const Value& b);

 private:
  union Scalar {
    uint8_t u8;
    bool b;
    int64_t i64;
    int32_t i32;
    uint64_t u64;
    uint32_t u32;
    float f32;
    double f64;
    void* ptr;
  };

  static constexpr bool is_time(Kind k) {
    return k == Kind::Timestamp || k == Kind::Date || k == Kind::Time || k == Kind::DateTime;
  }
  static constexpr bool holds_pointer(Kind k) {
    switch (k) {
      case Kind::None:
      case Kind::Byte:
      case Kind::Boolean:
      case Kind::Int64:
      case Kind::Int32:
      case Kind::UInt64:
      case Kind::UInt32:
      case Kind::Float:
      case Kind::Double:
      case Kind::VertexKey:
      case Kind::Timestamp:
      case Kind::Date:
      case Kind::Time:
      case Kind::DateTime:
        return false;
      default:
        return true;
    }
  }

  template <class Fill>
  static Value scalar(Kind kind, Fill fill) {
    Value v;
    v.kind_ = kind;
    fill(v.u_);
    return v;
  }
  static Value boxed(Kind kind, void* ptr) {
    Value v;
    v.kind_ = kind;
    v.u_.ptr = ptr;
    return v;
  }

  const Scalar& check([[maybe_unused]] Kind k) const {
    assert(kind_ == k);
    return u_;
  }
  const Scalar& check([[maybe_unused]] bool ok) const {
    assert(ok);
    return u_;
  }
  template <class T>
  T* heap([[maybe_unused]] bool ok) const {
    assert(ok);
    return static_cast<T*>(u_.ptr);
  }

  template <Kind K>
  decltype(auto) payload() const;

  void destroy() noexcept;
  void copy_from(const Value& other);

  Kind kind_ = Kind::None;
  Scalar u_;
};

static_assert(sizeof(Value) == 2 * sizeof(void*), "Value must stay two machine words");

// "[" + the debug forms joined by ", " + "]".
void append_value_list_debug(std::string& out, const std::vector<Value>& values);

template <Value::Kind K>
decltype(auto) Value::payload() const {
  if constexpr (K == Kind::None) {
    return std::monostate{};
  } else if constexpr (K == Kind::Byte) {
    return as_byte();
  } else if constexpr (K == Kind::Boolean) {
    return as_bool();
  } else if constexpr (K == Kind::Int64) {
    return as_int64();
  } else if constexpr (K == Kind::Int32) {
    return as_int32();
  } else if constexpr (K == Kind::UInt64) {
    return as_uint64();
  } else if constexpr (K == Kind::UInt32) {
    return as_uint32();
  } else if constexpr (K == Kind::Float) {
    return as_float();
  } else if constexpr (K == Kind::Double) {
    return as_double();
  } else if constexpr (K == Kind::String || K == Kind::Text) {
    return as_string();
  } else if constexpr (K == Kind::Vector) {
    return as_vector();
  } else if constexpr (K == Kind::VertexKey) {
    return as_vertex_key();
  } else if constexpr (K == Kind::Vertex) {
    return as_vertex();
  } else if constexpr (K == Kind::EdgeKey) {
    return as_edge_key();
  } else if constexpr (K == Kind::Edge) {
    return as_edge();
  } else if constexpr (K == Kind::Path) {
    return as_path();
  } else if constexpr (K == Kind::PathWithProperty) {
    return as_path_with_property();
  } else if constexpr (K == Kind::Uuid) {
    return as_uuid();
  } else if constexpr (K == Kind::Blob) {
    return as_blob();
  } else if constexpr (is_time(K)) {
    return as_time_number();
  } else if constexpr (K == Kind::Json) {
    return as_json();
  } else if constexpr (K == Kind::ArrayF32) {
    return as_array_f32();
  } else if constexpr (K == Kind::ArrayInt32) {
    return as_array_int32();
  } else if constexpr (K == Kind::ArrayInt64) {
    return as_array_int64();
  } else if constexpr (K == Kind::ArrayString) {
    return as_array_string();
  } else if constexpr (K == Kind::GraphSchema) {
    return as_graph_schema();
  } else if constexpr (K == Kind::VertexSchema) {
    return as_vertex_schema();
  } else if constexpr (K == Kind::EdgeSchema) {
    return as_edge_schema();
  } else if constexpr (K == Kind::IndexSchema) {
    return as_index_schema();
  } else if constexpr (K == Kind::VertexTypePair) {
    return as_vertex_type_pair();
  } else {
    static_assert(K == Kind::BigDecimal);
    return as_big_decimal();
  }
}

template <class F>
decltype(auto) Value::visit(F&& f) const {
#define VELMORA_VALUE_VISIT_CASE(name) \
  case Kind::name:                     \
    return f(std::integral_constant<Kind, Kind::name>{}, payload<Kind::name>());
  switch (kind_) {
    VELMORA_VALUE_VISIT_CASE(None)
    VELMORA_VALUE_VISIT_CASE(Byte)
    VELMORA_VALUE_VISIT_CASE(Boolean)
    VELMORA_VALUE_VISIT_CASE(Int64)
    VELMORA_VALUE_VISIT_CASE(Int32)
    VELMORA_VALUE_VISIT_CASE(UInt64)
    VELMORA_VALUE_VISIT_CASE(UInt32)
    VELMORA_VALUE_VISIT_CASE(Float)
    VELMORA_VALUE_VISIT_CASE(Double)
    VELMORA_VALUE_VISIT_CASE(String)
    VELMORA_VALUE_VISIT_CASE(Vector)
    VELMORA_VALUE_VISIT_CASE(VertexKey)
    VELMORA_VALUE_VISIT_CASE(Vertex)
    VELMORA_VALUE_VISIT_CASE(EdgeKey)
    VELMORA_VALUE_VISIT_CASE(Edge)
    VELMORA_VALUE_VISIT_CASE(Path)
    VELMORA_VALUE_VISIT_CASE(PathWithProperty)
    VELMORA_VALUE_VISIT_CASE(Text)
    VELMORA_VALUE_VISIT_CASE(Uuid)
    VELMORA_VALUE_VISIT_CASE(Blob)
    VELMORA_VALUE_VISIT_CASE(Timestamp)
    VELMORA_VALUE_VISIT_CASE(Date)
    VELMORA_VALUE_VISIT_CASE(Time)
    VELMORA_VALUE_VISIT_CASE(DateTime)
    VELMORA_VALUE_VISIT_CASE(Json)
    VELMORA_VALUE_VISIT_CASE(ArrayF32)
    VELMORA_VALUE_VISIT_CASE(ArrayInt32)
    VELMORA_VALUE_VISIT_CASE(ArrayInt64)
    VELMORA_VALUE_VISIT_CASE(ArrayString)
    VELMORA_VALUE_VISIT_CASE(GraphSchema)
    VELMORA_VALUE_VISIT_CASE(VertexSchema)
    VELMORA_VALUE_VISIT_CASE(EdgeSchema)
    VELMORA_VALUE_VISIT_CASE(IndexSchema)
    VELMORA_VALUE_VISIT_CASE(VertexTypePair)
    VELMORA_VALUE_VISIT_CASE(BigDecimal)
  }
#undef VELMORA_VALUE_VISIT_CASE
  __builtin_unreachable();
}

}  // namespace velmora
