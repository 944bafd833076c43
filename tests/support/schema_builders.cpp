/*
 * Builds vertex, edge and index schema protobuf messages from initializer lists; the vertex and
 * edge builders share add_properties to append property entries.
 */
#include "support/schema_builders.h"

#include <string>

namespace velmora::test_support {

void add_properties(google::protobuf::RepeatedPtrField<common::PropertyMsg>& out, std::initializer_list<Prop> props) {
  for (const Prop& p : props) {
    // Appends after any properties already in `out`; nothing is cleared first.
    common::PropertyMsg* m = out.Add();
    m->set_property_name(p.name);
    m->set_property_type(p.type);
    m->set_nullable(p.nullable);
  }
}

common::VertexSchemaMsg vertex_schema(uint32_t type_id, std::string_view type_name, std::initializer_list<Prop> props) {
  common::VertexSchemaMsg schema;
  schema.set_vertex_type_id(type_id);
  schema.set_vertex_type_name(std::string(type_name));
  add_properties(*schema.mutable_properties(), props);
  return schema;
}

common::EdgeSchemaMsg edge_schema(uint32_t type_id, std::string_view type_name,
                                  std::initializer_list<std::pair<uint32_t, uint32_t>> pairs,
                                  std::initializer_list<Prop> props) {
  common::EdgeSchemaMsg schema;
  schema.set_edge_type_id(type_id);
  schema.set_edge_type_name(std::string(type_name));
  // Each (from, to) pair becomes one vertex_type_pair entry, in list order.
  for (const auto& [from, to] : pairs) {
    common::VertexTypePairMsg* pair = schema.add_vertex_type_pair();
    pair->set_from_id(from);
    pair->set_to_id(to);
  }
  add_properties(*schema.mutable_properties(), props);
  return schema;
}

common::IndexSchemaMsg index_schema(std::string_view name, uint32_t index_id,
                                    std::initializer_list<const char*> props, bool primary) {
  common::IndexSchemaMsg index;
  index.set_index_name(std::string(name));
  index.set_index_id(index_id);
  index.set_is_primary_key(primary);
  // Index properties carry only their name; type and nullability keep their defaults.
  for (const char* p : props) index.add_properties()->set_property_name(p);
  return index;
}

}  // namespace velmora::test_support
