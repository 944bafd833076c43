#pragma once

// Schema messages for tests, built from short literal lists.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/proto/common.pb.h"

namespace velmora::test_support {

// One property of a schema: its name, its type name ("int64", "string", ...)
// and whether it may be null.
struct Prop {
  const char* name;
  const char* type;
  bool nullable = false;
};

// Appends the properties, in order.
void add_properties(google::protobuf::RepeatedPtrField<common::PropertyMsg>& out, std::initializer_list<Prop> props);

// A vertex type with id `type_id`, name `type_name` and the properties; every
// other field keeps its default.
common::VertexSchemaMsg vertex_schema(uint32_t type_id, std::string_view type_name, std::initializer_list<Prop> props);

// An edge type with id `type_id`, name `type_name`, the vertex type pairs
// (from, to) in order and the properties; every other field keeps its default.
common::EdgeSchemaMsg edge_schema(uint32_t type_id, std::string_view type_name,
                                  std::initializer_list<std::pair<uint32_t, uint32_t>> pairs,
                                  std::initializer_list<Prop> props);

// An index with name `name`, id `index_id`, the named properties in order and
// whether it is the primary key.
common::IndexSchemaMsg index_schema(std::string_view name, uint32_t index_id,
                                    std::initializer_list<const char*> props, bool primary);

}  // namespace velmora::test_support
