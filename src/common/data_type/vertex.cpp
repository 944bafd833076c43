// Vertex key, 16 bytes, every integer big-endian. The server reads these keys
// byte for byte: the layout is part of the stored format and must not change.
//
//   offset  length  content
//   0       4       graph id
//   4       1       partition id of the vid
//   5       1       key kind 0 (vertex)
//   6       2       vertex type id of the vid
//   8       8       NOT vid (the whole word), so that vids sort descending

#include "common/data_type/vertex.h"

#include <fmt/format.h>

#include "common/data_type/key_kind.h"
#include "common/data_type/value.h"
#include "common/util/coding.h"

namespace velmora {

void VertexKey::append_encoded(uint32_t id, std::vector<uint8_t>& out) const {
  uint8_t key[16];
  store_encoded(id, key);
  out.insert(out.end(), key, key + sizeof key);
}

std::vector<uint8_t> VertexKey::encode(uint32_t id) const {
  std::vector<uint8_t> out;
  out.reserve(16);
  append_encoded(id, out);
  return out;
}

void VertexKey::append_debug(std::string& out) const { fmt::format_to(std::back_inserter(out), "VertexKey({})", vid); }

std::string VertexKey::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

Vertex::Vertex() = default;
Vertex::Vertex(VertexKey v, std::vector<Value> props) : vid(v), properties(std::move(props)) {}
Vertex::Vertex(const Vertex&) = default;
Vertex::Vertex(Vertex&&) noexcept = default;
Vertex& Vertex::operator=(const Vertex&) = default;
Vertex& Vertex::operator=(Vertex&&) noexcept = default;
Vertex::~Vertex() = default;

bool operator==(const Vertex& a, const Vertex& b) { return a.vid == b.vid && a.properties == b.properties; }

void Vertex::append_debug(std::string& out) const {
  out += "Vertex { vid: ";
  vid.append_debug(out);
  out += ", properties: ";
  append_value_list_debug(out, properties);
  out += " }";
}

std::string Vertex::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace velmora
