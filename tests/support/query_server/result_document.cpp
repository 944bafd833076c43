/*
 * Encodes rows of Value into the MessagePack result document by hand with a msgpack packer.
 * result_document writes the outer [column_names, rows] array and each row as [values, count].
 * pack_value writes each value recursively, so Vectors may nest. label_row builds the extra row of
 * two parallel Vectors that callers append.
 */
#include "support/query_server/result_document.h"

#include <cstdio>
#include <cstdlib>

#include <msgpack.hpp>

namespace velmora::testing {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Writes a str header and body separately, so the bytes are packed as MessagePack str, not bin,
// with their exact length.
void pack_str(Packer& pk, const std::string& s) {
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void pack_value(Packer& pk, const Value& v) {
  // None is the one kind packed as a bare string rather than a one-entry map.
  if (v.kind() == Value::Kind::None) {
    pack_str(pk, "None");
    return;
  }
  // Every other kind becomes a one-entry map from the kind's name to its payload; an Int32 of 7
  // gives that name mapped to 7.
  pk.pack_map(1);
  pack_str(pk, std::string(Value::kind_name(v.kind())));
  switch (v.kind()) {
    case Value::Kind::Boolean:
      v.as_bool() ? pk.pack_true() : pk.pack_false();
      break;
    case Value::Kind::Int64:
      pk.pack_int64(v.as_int64());
      break;
    case Value::Kind::Int32:
      pk.pack_int32(v.as_int32());
      break;
    case Value::Kind::UInt64:
      pk.pack_uint64(v.as_uint64());
      break;
    case Value::Kind::UInt32:
      pk.pack_uint32(v.as_uint32());
      break;
    case Value::Kind::Double:
      pk.pack_double(v.as_double());
      break;
    case Value::Kind::String:
    case Value::Kind::Text:
      pack_str(pk, v.as_string());
      break;
    case Value::Kind::Vector:
      pk.pack_array(static_cast<uint32_t>(v.as_vector().size()));
      for (const Value& e : v.as_vector()) pack_value(pk, e);
      break;
    case Value::Kind::VertexKey:
      // Only the vid is packed as the payload.
      pk.pack_uint64(v.as_vertex_key().vid);
      break;
    default:
      std::fprintf(stderr, "result_document: no MessagePack form for %s\n",
                   std::string(Value::kind_name(v.kind())).c_str());
      // There is no error path out of this function, so an unsupported kind stops the test binary
      // at once.
      std::abort();
  }
}

}  // namespace

std::string result_document(const std::vector<std::string>& column_names,
                            const std::vector<DocumentRow>& rows) {
  msgpack::sbuffer buf;
  Packer pk(&buf);
  pk.pack_array(2);
  pk.pack_array(static_cast<uint32_t>(column_names.size()));
  for (const std::string& name : column_names) pack_str(pk, name);
  pk.pack_array(static_cast<uint32_t>(rows.size()));
  for (const DocumentRow& row : rows) {
    pk.pack_array(2);
    pk.pack_array(static_cast<uint32_t>(row.data.size()));
    for (const Value& v : row.data) pack_value(pk, v);
    pk.pack_int32(row.count);
  }
  return std::string(buf.data(), buf.size());
}

DocumentRow label_row(const std::vector<uint32_t>& ids, const std::vector<std::string>& labels) {
  std::vector<Value> id_values;
  for (uint32_t id : ids) id_values.push_back(Value::UInt32(id));
  std::vector<Value> label_values;
  for (const std::string& l : labels) label_values.push_back(Value::String(l));
  // The count is 0, and ids and labels are parallel Vectors matched by position.
  return DocumentRow{{Value::Vector(std::move(id_values)), Value::Vector(std::move(label_values))}, 0};
}

}  // namespace velmora::testing
