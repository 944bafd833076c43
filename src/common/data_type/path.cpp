/*
 * Builds the debug text of SubPath, Path and PathWithProperty, and defines PathWithProperty's
 * special members and equality here, where value.h makes Value complete. Each debug_string starts
 * a fresh string and fills it through append_debug, which nested records call in turn so that one
 * buffer grows for the whole path.
 */
#include "common/data_type/path.h"

#include "common/data_type/value.h"

namespace velmora {

// Example output: SubPath { eid: EdgeKey {...}, dst_vid: VertexKey(7) }. The key types format
// themselves into the same buffer.
void SubPath::append_debug(std::string& out) const {
  out += "SubPath { eid: ";
  eid.append_debug(out);
  out += ", dst_vid: ";
  dst_vid.append_debug(out);
  out += " }";
}

std::string SubPath::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

void Path::append_debug(std::string& out) const {
  out += "Path { source_vertex_id: ";
  source_vertex_id.append_debug(out);
  out += ", sub_paths: [";
  // A separator goes before each step after the first; with no steps the output is "sub_paths: []
  // }".
  for (size_t i = 0; i < sub_paths.size(); ++i) {
    if (i > 0) out += ", ";
    sub_paths[i].append_debug(out);
  }
  out += "] }";
}

std::string Path::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// Defined here and not in the header because the members of std::vector<Value> need Value
// complete.
PathWithProperty::PathWithProperty() = default;
PathWithProperty::PathWithProperty(Path p, std::vector<Value> props)
    : path(std::move(p)), properties(std::move(props)) {}
PathWithProperty::PathWithProperty(const PathWithProperty&) = default;
PathWithProperty::PathWithProperty(PathWithProperty&&) noexcept = default;
PathWithProperty& PathWithProperty::operator=(const PathWithProperty&) = default;
PathWithProperty& PathWithProperty::operator=(PathWithProperty&&) noexcept = default;
PathWithProperty::~PathWithProperty() = default;

// properties compare element by element through Value's operator==, so their kinds must match as
// well as their payloads.
bool operator==(const PathWithProperty& a, const PathWithProperty& b) {
  return a.path == b.path && a.properties == b.properties;
}

void PathWithProperty::append_debug(std::string& out) const {
  out += "PathWithProperty { path: ";
  path.append_debug(out);
  out += ", properties: ";
  // Formats the properties as "[a, b]", the same list form Value uses.
  append_value_list_debug(out, properties);
  out += " }";
}

std::string PathWithProperty::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace velmora
