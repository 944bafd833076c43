#pragma once

#include <string>
#include <vector>

#include "common/data_type/edge.h"
#include "common/data_type/vertex.h"

namespace velmora {

// One step of a path: the edge taken and the vertex reached.
struct SubPath {
  EdgeKey eid;
  VertexKey dst_vid;

  // SubPath { eid: EdgeKey { ... }, dst_vid: VertexKey(7) }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const SubPath& a, const SubPath& b) = default;
};

// A path of a query result: its start vertex and its steps in order.
struct Path {
  VertexKey source_vertex_id;
  std::vector<SubPath> sub_paths;

  // Path { source_vertex_id: VertexKey(1), sub_paths: [SubPath { ... }] }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const Path& a, const Path& b) = default;
};

// A path together with property values.
struct PathWithProperty {
  Path path;
  std::vector<Value> properties;

  PathWithProperty();
  PathWithProperty(Path path, std::vector<Value> properties);
  PathWithProperty(const PathWithProperty&);
  PathWithProperty(PathWithProperty&&) noexcept;
  PathWithProperty& operator=(const PathWithProperty&);
  PathWithProperty& operator=(PathWithProperty&&) noexcept;
  ~PathWithProperty();

  // PathWithProperty { path: Path { ... }, properties: [...] }
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const PathWithProperty& a, const PathWithProperty& b);
};

}  // namespace velmora
