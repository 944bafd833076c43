/*
 * Supplies ready-made QueryTestServer handlers. Sessions hand out increasing ids from a shared
 * atomic counter, and the leader handler replays one prepared response. schema_handler passes each
 * Query call through statement_of to a SchemaResponder. The responder is shared by every copy of
 * that handler and answers SHOW in batches that cycle per kind and DESC from the schema's
 * messages. It keeps its batch positions and DESC counts under its own mutex, because calls arrive
 * on gRPC threads.
 */
#include "support/query_server/stand_in.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/proto/query.pb.h"
#include "common/proto/query_service.h"
#include "support/query_server/result_document.h"

namespace velmora::testing {
namespace {

// kStateMore marks every SHOW batch but the last; kStateComplete marks the last batch and each
// DESC reply.
constexpr int32_t kStateMore = 1;
constexpr int32_t kStateComplete = 3;

// One SHOW statement's rows, sent in batches across calls.
struct ShowState {
  std::vector<std::pair<uint32_t, std::string>> types;  // (type id, name)
  // Index of the batch the next SHOW of this kind returns; it wraps to 0 after the last, so a
  // repeated SHOW starts over.
  size_t next_batch = 0;
};

class SchemaResponder {
 public:
  // The type lists are taken once, in schema order, so SHOW output follows the order the test
  // gave.
  explicit SchemaResponder(ServedSchema schema) : schema_(std::move(schema)) {
    for (const auto& v : schema_.vertexes)
      vertex_show_.types.emplace_back(v.vertex_type_id(), v.vertex_type_name());
    for (const auto& e : schema_.edges) edge_show_.types.emplace_back(e.edge_type_id(), e.edge_type_name());
  }

  Reply answer(const std::string& statement) {
    std::lock_guard<std::mutex> lock(mu_);
    // Per-statement overrides win over everything else and are copied, so they serve every call.
    if (auto it = schema_.replies.find(statement); it != schema_.replies.end()) return it->second;
    if (statement == "SHOW VERTEXES;") return show(vertex_show_);
    if (statement == "SHOW EDGES;") return show(edge_show_);
    constexpr std::string_view kDescVertex = "DESC VERTEX ";
    constexpr std::string_view kDescEdge = "DESC EDGE ";
    // The trailing semicolon is required; "DESC VERTEX person" without it falls through to
    // INVALID_ARGUMENT.
    if (statement.starts_with(kDescVertex) && statement.ends_with(";")) {
      return describe(
          statement, kDescVertex.size(), schema_.vertexes,
          [](const common::VertexSchemaMsg& m) { return m.vertex_type_name(); },
          [](common::ValueMsg& v, const common::VertexSchemaMsg& m) {
            *v.mutable_value_vertex_schema() = m;
          });
    }
    if (statement.starts_with(kDescEdge) && statement.ends_with(";")) {
      return describe(
          statement, kDescEdge.size(), schema_.edges,
          [](const common::EdgeSchemaMsg& m) { return m.edge_type_name(); },
          [](common::ValueMsg& v, const common::EdgeSchemaMsg& m) { *v.mutable_value_edge_schema() = m; });
    }
    return Reply::error(grpc::StatusCode::INVALID_ARGUMENT,
                        "the stand-in server does not know: " + statement);
  }

 private:
  // The reply to "DESC <kind> <name>;" from the messages of that kind: the
  // k-th call for a name gets its k-th message, the last one for good.
  template <class Msg, class NameOf, class Put>
  Reply describe(const std::string& statement, size_t prefix_size, const std::vector<Msg>& msgs,
                 NameOf name_of, Put put) {
    // Strips the prefix and the final semicolon: "DESC EDGE knows;" gives "knows".
    const std::string name = statement.substr(prefix_size, statement.size() - prefix_size - 1);
    std::vector<const Msg*> found;
    for (const Msg& m : msgs) {
      if (name_of(m) == name) found.push_back(&m);
    }
    if (found.empty()) return not_found(name);
    common::ValueMsg value;
    // desc_count_ is keyed by the full statement. With two messages named x, successive calls get
    // the first, the second, then the second again, as min caps the index at 1.
    put(value, *found[std::min(desc_count_[statement]++, found.size() - 1)]);
    return desc(value);
  }

  static Reply not_found(const std::string& name) {
    // Sent as a trailers-only UNKNOWN error with the name appended.
    return Reply::error(grpc::StatusCode::UNKNOWN, "SCHEMA_NOT_FOUND: " + name);
  }

  static Reply desc(const common::ValueMsg& value) {
    query::ClientResponse response;
    response.set_state(kStateComplete);
    common::DataSetMsg* table = response.mutable_result();
    table->add_header("schema");
    *table->add_row()->add_value() = value;
    return Reply::message(response);
  }

  Reply show(ShowState& state) {
    // A show_batches of 0 is treated as 1.
    const size_t batches = std::max<size_t>(schema_.show_batches, 1);
    const size_t batch = state.next_batch;
    const size_t total = state.types.size();
    const size_t base = total / batches;
    const size_t extra = total % batches;
    // Earlier batches take one extra row each: 7 rows in 3 batches gives base 2 and extra 1, so
    // the ranges are [0,3), [3,5) and [5,7).
    const size_t begin = batch * base + std::min(batch, extra);
    const size_t end = begin + base + (batch < extra ? 1 : 0);
    const bool last = batch + 1 == batches;
    // The position lives in the responder, so two clients sharing the server interleave their
    // batches.
    state.next_batch = last ? 0 : batch + 1;

    query::ClientResponse response;
    response.set_state(last ? kStateComplete : kStateMore);
    if (schema_.show_form == ShowForm::kProtobufTable) {
      common::DataSetMsg* table = response.mutable_result();
      table->add_header("name");
      for (size_t i = begin; i < end; ++i)
        table->add_row()->add_value()->set_value_str(state.types[i].second);
    } else {
      std::vector<DocumentRow> rows;
      for (size_t i = begin; i < end; ++i) rows.push_back({{Value::String(state.types[i].second)}, 0});
      // The label row goes with the first document that has rows.
      if (!rows.empty() && begin == 0) {
        std::vector<uint32_t> ids;
        std::vector<std::string> labels;
        for (const auto& [id, name] : state.types) {
          ids.push_back(id);
          labels.push_back(name);
        }
        rows.push_back(label_row(ids, labels));
      }
      response.set_data(result_document({"name"}, rows));
    }
    return Reply::message(response);
  }

  std::mutex mu_;
  ServedSchema schema_;
  ShowState vertex_show_;
  ShowState edge_show_;
  std::map<std::string, size_t> desc_count_;
};

}  // namespace

std::string statement_of(const RecordedCall& call) {
  query::ClientRequest request;
  // Undecodable bytes give an empty statement, which the responder answers with INVALID_ARGUMENT
  // unless replies holds an override for "".
  if (!request.ParseFromString(call.request)) return "";
  return request.statement();
}

void serve_sessions(QueryTestServer& server, uint64_t first_session_id, uint32_t graph_id) {
  // The shared_ptr keeps the counter alive in every copy of the handler, and fetch_add gives
  // concurrent logins distinct ids.
  auto next = std::make_shared<std::atomic<uint64_t>>(first_session_id);
  server.set_handler(proto::query_method::kLogin, [next, graph_id](const RecordedCall&) {
    query::LoginResponse response;
    response.set_success(true);
    response.set_session_id(next->fetch_add(1));
    response.set_graph_id(graph_id);
    return Reply::message(response);
  });
  server.set_handler(proto::query_method::kLogout,
                     [](const RecordedCall&) { return Reply::message(query::LogoutResponse()); });
}

void serve_leader(QueryTestServer& server, std::string ip, std::string service_port) {
  query::GetClusterLeaderResponse response;
  response.set_ip(std::move(ip));
  response.set_service_port(std::move(service_port));
  // The response is built once and copied into the lambda, so every call names the same address.
  server.set_handler(proto::query_method::kGetClusterLeader,
                     [response](const RecordedCall&) { return Reply::message(response); });
}

QueryTestServer::Handler schema_handler(ServedSchema schema) {
  // The responder is shared, so copies of the returned handler share SHOW positions and DESC
  // counts.
  auto responder = std::make_shared<SchemaResponder>(std::move(schema));
  return [responder](const RecordedCall& call) { return responder->answer(statement_of(call)); };
}

void serve_schema(QueryTestServer& server, ServedSchema schema) {
  server.set_handler(proto::query_method::kQuery, schema_handler(std::move(schema)));
}

}  // namespace velmora::testing
