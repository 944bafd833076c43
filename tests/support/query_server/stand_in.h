#pragma once

// Default behaviours of the stand-in server, installed as method handlers of
// a QueryTestServer (scripted replies still go first):
//  - sessions: Login grants a new session id, Logout closes it;
//  - the cluster leader: GetClusterLeader names an address;
//  - the graph schema: SHOW VERTEXES, SHOW EDGES, DESC VERTEX and DESC EDGE
//    answered from schema messages that the test gives.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/proto/common.pb.h"
#include "support/query_server/query_test_server.h"

namespace velmora::testing {

// Login succeeds with session ids first_session_id, first_session_id + 1, ...
// and `graph_id`; Logout answers status 0.
void serve_sessions(QueryTestServer& server, uint64_t first_session_id = 1, uint32_t graph_id = 1);

// GetClusterLeader answers {ip, service_port}.
void serve_leader(QueryTestServer& server, std::string ip, std::string service_port);

enum class ShowForm {
  kResultDocument,  // MessagePack `data`; the first document with rows ends with a label row
  kProtobufTable,   // a `result` table
};

struct ServedSchema {
  // SHOW VERTEXES lists their vertex_type_name in this order, SHOW EDGES
  // their edge_type_name. DESC VERTEX / DESC EDGE <name>; answers with the
  // message of that name in a `result` table (one row, one value); a name
  // listed several times gets its messages in turn, the last one for good.
  // An unknown name gets a trailers-only status 2 "SCHEMA_NOT_FOUND: <name>".
  std::vector<common::VertexSchemaMsg> vertexes;
  std::vector<common::EdgeSchemaMsg> edges;
  ShowForm show_form = ShowForm::kResultDocument;
  // Each SHOW result is sent in this many replies (state 1, ..., state 3);
  // rows are shared out evenly, the first replies taking the remainder.
  size_t show_batches = 1;
  // Replies to particular statements ("DESC VERTEX x;"), in place of the
  // schema's answer, for every call of that statement.
  std::map<std::string, Reply> replies;
};

// The Query handler that answers the statements of `schema`; any other
// statement gets a trailers-only status 3 (InvalidArgument).
QueryTestServer::Handler schema_handler(ServedSchema schema);

// Installs schema_handler(schema) as the Query handler.
void serve_schema(QueryTestServer& server, ServedSchema schema);

// The statement of a recorded Query call ("" if it does not decode).
std::string statement_of(const RecordedCall& call);

}  // namespace velmora::testing
