#pragma once

// The loader's picture of the graph it loads: the schema message of every
// vertex type, and of every edge type per vertex type pair, each also kept as
// the JSON text that the schema files hold.
//
// Vertex types are known by the names "SHOW VERTEXES;" lists; edge entries by
// their full edge name, "<from_name>_<edge_type_name>_<to_name>", one per
// entry of the edge type's vertex_type_pair list, with the entry's position
// as its pair index. A full edge name is also the name of the edge entry's
// input folder, so two entries may share it only when they are one: the same
// pair of the same edge type, as when "SHOW EDGES;" lists a type twice. A
// name that arrives again that way (and any vertex type name that arrives
// again) replaces the earlier entry in the maps and keeps the earlier place
// in the JSON objects; two different edge types, or two pairs of one edge
// type, with one full edge name stop the process (see init()).
//
// Built once by init() (or from_messages()), read-only afterwards; the
// getters lend read-only access for as long as the Schema lives. Not shared
// between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/client_lib/query_service_client.h"
#include "common/error/result.h"
#include "common/proto/common.pb.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

class Schema {
 public:
  // Asks the server over the leader session, strictly in this order:
  // "SHOW VERTEXES;" (execute_query in collect mode, with
  // server_connection_batch_size as batch size), "DESC VERTEX <name>;" per
  // row, "SHOW EDGES;" (with `batch_size`), "DESC EDGE <name>;" per row. Each
  // DESC goes out once with QueryServiceClient::query; only the first value
  // of the first row of its `result` table is read. A vertex reply of another
  // variant than a vertex schema is logged and skipped.
  //
  // Errors: the error of a failed SHOW statement; the ErrorCode of a failed
  // DESC call. Stops the process: a DESC reply without `result` ("assertion
  // failed: msg.is_some()"), without rows, values or a value; an edge reply
  // that is no edge schema ("Called wrong ddl when request edge schema."); a
  // SHOW row without cells; a vertex type pair without from_name or to_name;
  // an edge entry whose full edge name another edge type or pair already has,
  // as soon as its reply arrives: 'edge type "<type>" ("<from>" to "<to>")
  // and edge type "<type>" ("<from>" to "<to>") both have the folder name
  // "<full name>"; rename one of them', the earlier entry first, every name
  // in quoted form.
  static Result<Schema> init(client_lib::QueryServiceClient& client, uint64_t session_id, int64_t batch_size,
                             uint32_t graph_id, const ConfigManager& config);

  // The schema that init() would build from these replies: vertex types
  // under the given names, in order, then edge types in order. For tests
  // and callers that already hold the messages. Stops the process on a pair
  // without from_name or to_name and on two edge entries with one full edge
  // name, as init() does.
  static Schema from_messages(const std::vector<std::pair<std::string, common::VertexSchemaMsg>>& vertexes,
                              const std::vector<common::EdgeSchemaMsg>& edges);

  // Writes "vertexes.schema" and then "edges.schema" into `dir`: each a new
  // file (an existing one fails), mode 0666 before the umask, holding the
  // compact JSON object of names to message JSON texts, without a final line
  // end. Fails with IoError; what was written stays on disk (so an existing
  // edges.schema leaves a complete vertexes.schema behind).
  Status save_to_file(const std::filesystem::path& dir) const;

  // Vertex type names in byte order.
  Result<std::vector<std::string>> get_vertexes_names() const;
  // Full edge names in byte order and, position by position, their pair
  // indexes.
  Result<std::pair<std::vector<std::string>, std::vector<uint64_t>>> get_edges_full_names() const;
  // ValueTypeError "Given type <name> doesn't exist in schema." for an
  // unknown name (exact, case-sensitive match).
  Result<const common::VertexSchemaMsg*> get_vertex_schema_msg(std::string_view name) const;
  Result<const common::EdgeSchemaMsg*> get_edge_schema_msg(std::string_view full_name) const;

  // The (full edge name, pair index) entries of one edge schema message, in
  // list order. Stops the process on a pair without from_name or to_name.
  static Result<std::vector<std::pair<std::string, uint64_t>>> get_edge_full_names(
      const common::EdgeSchemaMsg& msg);

 private:
  void add_vertex(const std::string& name, const common::VertexSchemaMsg& msg);
  void add_edge(const common::EdgeSchemaMsg& msg);

  nlohmann::ordered_json vertexes_json_ = nlohmann::ordered_json::object();
  std::map<std::string, common::VertexSchemaMsg> vertexes_;
  nlohmann::ordered_json edges_json_ = nlohmann::ordered_json::object();
  std::map<std::string, common::EdgeSchemaMsg> edges_;
  std::map<std::string, uint64_t> edge_pair_indexes_;
};

}  // namespace velmora::zarn_direct_load
