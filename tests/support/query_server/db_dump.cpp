/*
 * Reads every key and value of a RocksDB database in key order, decodes each key into a family,
 * and builds a text report. The report has a count line per group, a total, then up to `list`
 * entry lines per group. Groups sit in a std::map keyed by GroupId, whose ordering fixes the
 * report's order independently of the order keys are met, with undecodable keys last. entry_line
 * formats one entry from the decoded key and falls back to raw hex for keys decode_key rejects.
 * dump_database_at only opens the database read-only and hands it to dump_database.
 */
#include "support/query_server/db_dump.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "common/util/text.h"
#include "support/query_server/key_families.h"

namespace velmora::testing {
namespace {

std::span<const uint8_t> bytes_of(const rocksdb::Slice& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  // Two upper-case hex digits per byte, with no separators; an empty span appends nothing.
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02X}", b);
}

void append_vertex_fields(std::string& out, std::string_view prefix, VertexKey v) {
  // The prefix goes before both field names, so "src_" gives " src_type=1 src_oid=42". oid is the
  // vid masked by VertexKey::kSequenceMask.
  fmt::format_to(std::back_inserter(out), " {}type={} {}oid={}", prefix, v.type_id(), prefix,
                 v.vid & VertexKey::kSequenceMask);
}

// A group of the report: one family of one graph and one type or index, or
// (family absent) the keys of no family. Ordered as the report lists them.
struct GroupId {
  std::optional<KeyFamily> family;
  uint32_t graph_id = 0;
  uint16_t type_id = 0;

  bool operator<(const GroupId& o) const {
    // Keys of no family come last.
    auto rank = [](const GroupId& g) {
      // A present family ranks false first, so every family sorts before the absent one. value_or
      // only fills the slot, so absent groups compare among themselves by graph and type, both 0.
      return std::make_tuple(!g.family.has_value(), g.family.value_or(KeyFamily::kVertex), g.graph_id, g.type_id);
    };
    return rank(*this) < rank(o);
  }
};

struct Group {
  uint64_t count = 0;
  std::vector<std::string> entries;  // the first `list` entry lines
};

std::string entry_line(const std::optional<DecodedKey>& key, std::span<const uint8_t> key_bytes,
                       std::span<const uint8_t> value) {
  std::string line;
  // A rejected key has no trusted fields, so the raw key and value bytes are shown instead.
  if (!key.has_value()) {
    line += "unknown key=";
    append_hex(line, key_bytes);
    line += " value=";
    append_hex(line, value);
    line += '\n';
    return line;
  }
  const DecodedKey& k = *key;
  fmt::format_to(std::back_inserter(line), "{} graph={} {}={}", family_entry_name(k.family), k.graph_id,
                 is_index_family(k.family) ? "index" : "type", k.type_id);
  switch (k.family) {
    case KeyFamily::kVertex:
      // The type is the key's type slot, already shown.
      fmt::format_to(std::back_inserter(line), " oid={} vid={} value=", k.vertex.vid & VertexKey::kSequenceMask,
                     k.vertex.vid);
      append_hex(line, value);
      break;
    case KeyFamily::kOutEdge:
    case KeyFamily::kInEdge:
    case KeyFamily::kOutEdgePrefix:
    case KeyFamily::kInEdgePrefix:
      // edge_source and edge_destination swap the key's vertices back for in-edges, so the out and
      // in lines of one edge show the same src_ and dst_.
      append_vertex_fields(line, "src_", k.edge_source());
      append_vertex_fields(line, "dst_", k.edge_destination());
      // A rankless key decodes to rank 0, so has_rank, not the value, separates "none" from a real
      // rank of 0.
      if (k.has_rank) {
        fmt::format_to(std::back_inserter(line), " rank={}", k.edge.rank());
      } else {
        line += " rank=none";
      }
      line += " value=";
      append_hex(line, value);
      break;
    case KeyFamily::kNormalIndex:
      line += " values=";
      append_hex(line, k.index_values);
      append_vertex_fields(line, "", k.indexed_vertex);
      break;
    case KeyFamily::kPrimaryKeyIndex: {
      line += " values=";
      append_hex(line, k.index_values);
      // A primary-key entry keeps its vid in the value; a value that is not 8 bytes cannot be
      // decoded and is printed raw.
      if (const std::optional<VertexKey> v = decode_vid_value(value); v.has_value()) {
        append_vertex_fields(line, "", *v);
      } else {
        line += " value=";
        append_hex(line, value);
      }
      break;
    }
  }
  line += '\n';
  return line;
}

}  // namespace

Result<std::string> dump_database(rocksdb::DB& db, size_t list) {
  std::map<GroupId, Group> groups;
  uint64_t total = 0;
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::span<const uint8_t> key = bytes_of(it->key());
    const std::optional<DecodedKey> decoded = decode_key(key);
    GroupId id;
    // An undecodable key keeps the default GroupId with no family, so all such keys share one
    // "unknown" group.
    if (decoded.has_value()) id = {decoded->family, decoded->graph_id, decoded->type_id};
    // operator[] creates the group with count 0 the first time its id is seen.
    Group& group = groups[id];
    ++group.count;
    ++total;
    // Counts cover every key, but only the first `list` entries of each group in key order are
    // formatted; with list 0, none are.
    if (group.entries.size() < list) group.entries.push_back(entry_line(decoded, key, bytes_of(it->value())));
  }
  // Checked after the loop because Valid() turns false both at the end and on an error; only
  // status() tells the two apart.
  if (!it->status().ok()) return Err(ErrorCode::KvdbError("reading the database failed: " + it->status().ToString()));

  std::string out;
  for (const auto& [id, group] : groups) {
    if (!id.family.has_value()) {
      fmt::format_to(std::back_inserter(out), "unknown count={}\n", group.count);
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{} graph={} {}={} count={}\n", family_plural_name(*id.family),
                   id.graph_id, is_index_family(*id.family) ? "index" : "type", id.type_id, group.count);
  }
  fmt::format_to(std::back_inserter(out), "total count={}\n", total);
  // The same map order as the count lines, so the entries follow group by group.
  for (const auto& [id, group] : groups) {
    for (const std::string& line : group.entries) out += line;
  }
  return out;
}

Result<std::string> dump_database_at(const std::filesystem::path& db_dir, size_t list) {
  rocksdb::Options options;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status s = rocksdb::DB::OpenForReadOnly(options, db_dir.string(), &raw);
  if (!s.ok()) {
    return Err(ErrorCode::KvdbError("cannot open the database " + text::quoted(db_dir.string()) + ": " +
                                    s.ToString()));
  }
  // Owns the handle only once the open succeeded, so the database is closed on every path after
  // it.
  std::unique_ptr<rocksdb::DB> db(raw);
  return dump_database(*db, list);
}

}  // namespace velmora::testing
