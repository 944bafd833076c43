#pragma once

// Login and logout on a server of the graph database. These write no log
// events; the login prints its progress as plain lines on standard output
// (print_line) and every failure comes back as an ErrorCode.

#include <cstdint>

#include "common/client_lib/client_config.h"
#include "common/client_lib/query_service_client.h"
#include "common/error/result.h"

namespace velmora::client_lib {

// The scheme put in front of every server address (there is no TLS variant).
inline constexpr char DB_SEARVER[] = "http://";

// Logs in to config.graph_name on config.endpoint, trying that address once:
//  - refuses a non-empty cipher_key without a 16-byte cipher_iv
//    (SystemParam), before printing or sending anything;
//  - prints "connect to db " and the URL (DB_SEARVER and the endpoint, as
//    they are);
//  - a URL that is not a valid URI, or a channel that does not connect
//    within connect_timeout seconds: GrpcTransportError
//    "gRPC error: transport error";
//  - sends Login (user, password text, graph_id and graph_name when present,
//    field 5 always true); a failed call: the status's ErrorCode
//    (from_grpc_status);
//  - a reply with success prints "Welcome to Velmora", then needs both ids
//    (else UnknownError "invalid session id..." / "invalid instance id...")
//    and prints "Current Graph is: " and the configured graph name ("None"
//    when absent);
//  - a reply without success: AuthError "Authentication failed!" when it
//    carries a session id, else GraphNotFound "Graph not found while login,
//    please check your config file".
// Presence decides, not the value: ids of 0 that are present are granted.
// On failure the connection is closed. The password, the key and the
// vector appear in no printed line and no error text.
Result<ClientSession> login_with_config(const ClientConfig& config);

// Ends `session_id` on the server that granted it with one Logout call.
// A failed call gives the status's ErrorCode (from_grpc_status); a reply
// status other than 0 gives FailToCloseSession with the reply's msg. Prints
// nothing.
Status logout(QueryServiceClient& client, uint64_t session_id);

}  // namespace velmora::client_lib
