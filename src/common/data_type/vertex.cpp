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

#include "common/data_type/value.h"

namespace velmora {

namespace {

// Stored key kind of a vertex key.
constexpr uint8_t kVertexKeyKind = 0;

void put_fixed16_be(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_fixed32_be(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_fixed64_be(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

void VertexKey::append_encoded(uint32_t id, std::vector<uint8_t>& out) const {
  put_fixed32_be(out, id);
  out.push_back(partition_id());
  out.push_back(kVertexKeyKind);
  put_fixed16_be(out, type_id());
  put_fixed64_be(out, ~vid);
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
