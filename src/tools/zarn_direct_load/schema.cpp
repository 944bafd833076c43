/*
 * Builds the loader's Schema from server replies and then serves it read-only. init() lists the
 * vertex types, describes each one with describe(), and stores the replies through add_vertex. It
 * then does the same for edges through add_edge, which splits each edge message into one entry per
 * vertex type pair with get_edge_full_names and checks a repeated full name with
 * check_same_edge_pair. Each add writes the message map and the ordered JSON object together; for
 * edges it also writes edge_pair_indexes_, so the three edge containers always hold the same keys.
 * save_to_file writes both JSON objects into new files, and the getters read the maps.
 */
#include "tools/zarn_direct_load/schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/client_lib/client_utils.h"
#include "common/data_type/json_value.h"
#include "common/error/error_into.h"
#include "common/proto/debug_form.h"
#include "common/proto/json_form.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"

namespace velmora::zarn_direct_load {
namespace {

// Statement templates; the {} takes the type name exactly as SHOW listed it, with nothing quoted
// or escaped.
constexpr char kShowVertexes[] = "SHOW VERTEXES;";
constexpr char kShowEdges[] = "SHOW EDGES;";
constexpr char kDescVertex[] = "DESC VERTEX {};";
constexpr char kDescEdge[] = "DESC EDGE {};";
// Names created under the directory given to save_to_file; create_new refuses either one when
// something of that name exists already.
constexpr char kVertexesFile[] = "vertexes.schema";
constexpr char kEdgesFile[] = "edges.schema";

// Fatal texts for stop_process; their {} slots take quoted statements, quoted names or a pair
// index.
constexpr char kNoResult[] = "assertion failed: msg.is_some()";
constexpr char kNoRows[] = "the reply to {} holds a result without rows";
constexpr char kNoValues[] = "the reply to {} holds a first row without values";
constexpr char kNoObject[] = "the reply to {} holds a first value without an object";
constexpr char kEmptyShowRow[] = "the result of {} holds a row without cells";
constexpr char kWrongDdl[] = "Called wrong ddl when request edge schema.";
constexpr char kNoPairName[] = "vertex type pair {} of edge type {} has no {}";
constexpr char kSharedFolder[] =
    "edge type {} ({} to {}) and edge type {} ({} to {}) both have the folder name {}; rename one of them";
constexpr char kUnknownType[] = "Given type {} doesn't exist in schema.";
constexpr char kWriteZero[] = "write zero (failed to write whole buffer)";

// [["person"], ["company"]]: the rows of a SHOW result for the log.
std::string rows_debug(const std::vector<std::vector<std::string>>& rows) {
  // Each cell goes through text::append_quoted, so a name holding a comma or bracket stays
  // unambiguous in the log line; an empty result gives "[]".
  std::string out = "[";
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += ", ";
    out += '[';
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c > 0) out += ", ";
      text::append_quoted(out, rows[r][c]);
    }
    out += ']';
  }
  out += ']';
  return out;
}

// The first cell of every row of `show`'s result.
std::vector<std::string> first_cells(const client_lib::QueryOutput& result, std::string_view show) {
  // Only the first cell names the type; any further cells of a row are dropped.
  std::vector<std::string> names;
  names.reserve(result.rows.size());
  for (const std::vector<std::string>& row : result.rows) {
    // Stopping here keeps row.front() below from being called on an empty row.
    if (row.empty()) stop_process(fmt::format(kEmptyShowRow, text::quoted(show)));
    names.push_back(row.front());
  }
  return names;
}

// Sends one DESC statement and takes the first value of the first row of
// its result table.
Result<common::ValueMsg> describe(client_lib::QueryServiceClient& client, uint64_t session_id,
                                  int64_t batch_size, uint32_t graph_id, const std::string& statement) {
  // One query call per DESC; a transport failure becomes the ErrorCode mapped from its gRPC status
  // number and message.
  client_lib::CallResult<query::ClientResponse> reply = client.query(
      client_lib::statement_request(session_id, static_cast<uint64_t>(batch_size), graph_id, statement));
  if (!reply.ok()) return Err(from_grpc_status(reply.error().code_number(), reply.error().message));
  // These checks make each later index 0 valid in turn; a reply shaped otherwise stops the process
  // instead of returning an error.
  if (!reply->has_result()) stop_process(kNoResult);
  common::DataSetMsg* table = reply->mutable_result();
  const std::string quoted = text::quoted(statement);
  if (table->row_size() == 0) stop_process(fmt::format(kNoRows, quoted));
  common::ArrayMsg* row = table->mutable_row(0);
  if (row->value_size() == 0) stop_process(fmt::format(kNoValues, quoted));
  common::ValueMsg* value = row->mutable_value(0);
  if (value->object_case() == common::ValueMsg::OBJECT_NOT_SET) stop_process(fmt::format(kNoObject, quoted));
  // The value is moved out of the reply, which is discarded when the function returns.
  return std::move(*value);
}

// A file descriptor closed when it goes out of scope.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    // A close error after complete writes is not reported, as for any
    // dropped file.
    if (fd_ >= 0) (void)::close(fd_);
  }

  // A new file only, opened for appending, mode 0666 before the umask.
  Status create_new(const std::filesystem::path& path) {
    // O_EXCL makes an existing file, or a symbolic link at that name, fail with EEXIST instead of
    // being reused; on failure fd_ holds -1, so the destructor closes nothing.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) return Err(from_io_error(errno));
    return ok_status();
  }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // write may take fewer bytes than asked; the loop drops what was written and sends the rest.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(from_io_error(errno));
      }
      // A return of 0 would make the loop spin forever without progress, so it ends as an IoError.
      if (n == 0) return Err(ErrorCode::IoError(kWriteZero));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok_status();
  }

 private:
  int fd_ = -1;
};

// `full_name` arrives again, now for pair `later_index` of `later`; it was
// pair `earlier_index` of `earlier`. Stops the process unless both are the
// same pair of the same edge type.
void check_same_edge_pair(const std::string& full_name, const common::EdgeSchemaMsg& earlier,
                          uint64_t earlier_index, const common::EdgeSchemaMsg& later, uint64_t later_index) {
  // Both indexes come from get_edge_full_names over the same messages, so each is in range of its
  // own pair list.
  const common::VertexTypePairMsg& a = earlier.vertex_type_pair(static_cast<int>(earlier_index));
  const common::VertexTypePairMsg& b = later.vertex_type_pair(static_cast<int>(later_index));
  // The same type listed twice by the server names the same folder, and the
  // later reply wins. Two different pairs would share one input folder and
  // one of them would silently get nothing, so the run cannot go on.
  if (earlier.edge_type_name() == later.edge_type_name() && a.from_name() == b.from_name() &&
      a.to_name() == b.to_name()) {
    return;
  }
  // For example, edge type "a_b" from "x" to "c" and edge type "b" from "x_a" to "c" both give
  // "x_a_b_c" and end here.
  stop_process(fmt::format(kSharedFolder, text::quoted(earlier.edge_type_name()), text::quoted(a.from_name()),
                           text::quoted(a.to_name()), text::quoted(later.edge_type_name()),
                           text::quoted(b.from_name()), text::quoted(b.to_name()), text::quoted(full_name)));
}

}  // namespace

Result<std::vector<std::pair<std::string, uint64_t>>> Schema::get_edge_full_names(
    const common::EdgeSchemaMsg& msg) {
  std::vector<std::pair<std::string, uint64_t>> names;
  names.reserve(static_cast<size_t>(msg.vertex_type_pair_size()));
  for (int i = 0; i < msg.vertex_type_pair_size(); ++i) {
    const common::VertexTypePairMsg& pair = msg.vertex_type_pair(i);
    // Only presence is checked: an empty from_name still gives a full name such as
    // "_likes_person".
    if (!pair.has_from_name())
      stop_process(fmt::format(kNoPairName, i, text::quoted(msg.edge_type_name()), "from_name"));
    if (!pair.has_to_name())
      stop_process(fmt::format(kNoPairName, i, text::quoted(msg.edge_type_name()), "to_name"));
    // For example, edge type "likes" with pairs (person, post) and (person, person) gives
    // ("person_likes_post", 0) and ("person_likes_person", 1).
    names.emplace_back(pair.from_name() + "_" + msg.edge_type_name() + "_" + pair.to_name(),
                       static_cast<uint64_t>(i));
  }
  return names;
}

void Schema::add_vertex(const std::string& name, const common::VertexSchemaMsg& msg) {
  // A vertex name seen again replaces the stored message.
  vertexes_[name] = msg;
  // An existing member keeps its place and takes the new text.
  vertexes_json_[name] = proto::json_form(msg);
}

void Schema::add_edge(const common::EdgeSchemaMsg& msg) {
  // Never an error: a pair without names stops the process.
  auto names = get_edge_full_names(msg);
  // The JSON text is of the whole message and is stored under every full name the message
  // produces.
  const std::string json = proto::json_form(msg);
  // value() is only reached on success, since get_edge_full_names has no error return.
  for (const auto& [full_name, index] : names.value()) {
    // The check runs before the writes below, so the earlier message and index are still stored;
    // at() finds the key because edges_ and edge_pair_indexes_ are written together. Two identical
    // pairs inside one message pass, and the later index wins.
    if (const auto it = edges_.find(full_name); it != edges_.end()) {
      check_same_edge_pair(full_name, it->second, edge_pair_indexes_.at(full_name), msg, index);
    }
    edges_[full_name] = msg;
    edges_json_[full_name] = json;
    edge_pair_indexes_[full_name] = index;
  }
}

Result<Schema> Schema::init(client_lib::QueryServiceClient& client, uint64_t session_id, int64_t batch_size,
                            uint32_t graph_id, const ConfigManager& config) {
  Schema schema;
  // SHOW VERTEXES uses this configured size, while SHOW EDGES and every DESC use the batch_size
  // argument.
  const int64_t show_batch_size = config.get_value_into<int64_t>("server_connection_batch_size");

  VELMORA_ASSIGN_OR_RETURN(
      client_lib::QueryOutput vertex_types,
      client_lib::execute_query(client, session_id, static_cast<uint64_t>(show_batch_size), graph_id,
                                kShowVertexes, /*collect=*/true));
  VLOG_INFO("tools", "show vertexes result: {}", rows_debug(vertex_types.rows));
  // Each DESC is sent only after the whole SHOW result is collected; an error from any DESC
  // returns at once and drops the partly built schema.
  for (const std::string& name : first_cells(vertex_types, kShowVertexes)) {
    VELMORA_ASSIGN_OR_RETURN(common::ValueMsg value, describe(client, session_id, batch_size, graph_id,
                                                              fmt::format(kDescVertex, name)));
    VLOG_INFO("tools", "desc vertex {}: {}", name, proto::object_debug_form(value));
    // Another variant leaves the type out; the log line above shows it.
    if (value.has_value_vertex_schema()) schema.add_vertex(name, value.value_vertex_schema());
  }

  VELMORA_ASSIGN_OR_RETURN(client_lib::QueryOutput edge_types,
                           client_lib::execute_query(client, session_id, static_cast<uint64_t>(batch_size),
                                                     graph_id, kShowEdges, /*collect=*/true));
  VLOG_INFO("tools", "show edges result: {}", rows_debug(edge_types.rows));
  for (const std::string& name : first_cells(edge_types, kShowEdges)) {
    VELMORA_ASSIGN_OR_RETURN(common::ValueMsg value, describe(client, session_id, batch_size, graph_id,
                                                              fmt::format(kDescEdge, name)));
    VLOG_INFO("tools", "desc edge {}: {}", name, proto::object_debug_form(value));
    // Unlike a vertex reply, an edge reply of any other variant is fatal.
    if (!value.has_value_edge_schema()) stop_process(kWrongDdl);
    schema.add_edge(value.value_edge_schema());
  }
  return schema;
}

Schema Schema::from_messages(const std::vector<std::pair<std::string, common::VertexSchemaMsg>>& vertexes,
                             const std::vector<common::EdgeSchemaMsg>& edges) {
  Schema schema;
  // Vertices go in before edges, as in init; add_edge never reads the vertex maps, so this order
  // only fixes the positions in the JSON objects.
  for (const auto& [name, msg] : vertexes) schema.add_vertex(name, msg);
  for (const common::EdgeSchemaMsg& msg : edges) schema.add_edge(msg);
  return schema;
}

Status Schema::save_to_file(const std::filesystem::path& dir) const {
  VLOG_INFO("tools", "save schema to temp dir: {}", text::quoted(dir.native()));
  std::string vertexes_text;
  std::string edges_text;
  try {
    // Both texts are built before any file is created, so a dump failure leaves the directory
    // untouched.
    vertexes_text = vertexes_json_.dump();
    edges_text = edges_json_.dump();
  } catch (const nlohmann::json::exception& e) {
    // Only a name that is not UTF-8 text gets here.
    return Err(from_json_error(e));
  }
  File vertexes_file;
  VELMORA_RETURN_IF_ERROR(vertexes_file.create_new(dir / kVertexesFile));
  VELMORA_RETURN_IF_ERROR(vertexes_file.write_all(vertexes_text));
  File edges_file;
  VELMORA_RETURN_IF_ERROR(edges_file.create_new(dir / kEdgesFile));
  VELMORA_RETURN_IF_ERROR(edges_file.write_all(edges_text));
  // edges.schema closes first, then vertexes.schema (reverse declaration).
  return ok_status();
}

Result<std::vector<std::string>> Schema::get_vertexes_names() const {
  std::vector<std::string> names;
  names.reserve(vertexes_.size());
  for (const auto& entry : vertexes_) names.push_back(entry.first);
  return names;
}

Result<std::pair<std::vector<std::string>, std::vector<uint64_t>>> Schema::get_edges_full_names() const {
  std::pair<std::vector<std::string>, std::vector<uint64_t>> out;
  // Both maps hold the same keys and std::map iterates in key order, so position i of both vectors
  // belongs to one full name.
  for (const auto& entry : edges_) out.first.push_back(entry.first);
  for (const auto& entry : edge_pair_indexes_) out.second.push_back(entry.second);
  return out;
}

Result<const common::VertexSchemaMsg*> Schema::get_vertex_schema_msg(std::string_view name) const {
  // The map's comparator is not transparent, so the view is copied into a std::string for the
  // lookup; the returned pointer lives as long as the Schema, whose maps are not changed after
  // building.
  auto it = vertexes_.find(std::string(name));
  if (it == vertexes_.end()) return Err(ErrorCode::ValueTypeError(fmt::format(kUnknownType, name)));
  return &it->second;
}

Result<const common::EdgeSchemaMsg*> Schema::get_edge_schema_msg(std::string_view full_name) const {
  auto it = edges_.find(std::string(full_name));
  if (it == edges_.end()) return Err(ErrorCode::ValueTypeError(fmt::format(kUnknownType, full_name)));
  return &it->second;
}

}  // namespace velmora::zarn_direct_load
