#pragma once

// Login and logout on a server of the graph database. These write no log
// events; the login prints its progress as plain lines on standard output
// (print_line) and every failure comes back as an ErrorCode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The texts a statement collected: the first non-empty header among its
// batches, and every row as the texts of its cells.
struct QueryOutput {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  bool operator==(const QueryOutput&) const = default;
};

// The request for one batch of `statement`: graph id, statement, no
// parameters, session id, field 5 present with 0, field 6 present with
// `batch_size`.
query::ClientRequest statement_request(uint64_t session_id, uint64_t batch_size, uint32_t graph_id,
                                       std::string_view statement);

// Runs `statement` in the session and fetches its result batch by batch,
// sending the same request until a reply's state is 3 (complete) or 0
// (unavailable), or a call fails. No limit on the number of batches.
//
// A batch is the reply's protobuf table `result` when present, else the
// result document in `data`. The first document with rows carries one
// extra last row, the label row ([UInt32 type ids], [String labels]),
// unless it is a single row under a first column named "error"; the label
// row is read into the labels that graph identifiers are shown with for
// the rest of the call, and is neither shown nor counted. A batch that
// carries a table first means no document is examined for a label row.
//
// Print mode (collect false) prints on standard output:
//   start executing statement: <statement>
//   <table of each batch, with its title row>
//   batch@<n> rows:<rows> spends: <ms>ms        after each batch but the last
//   total rows <total> spends: <ms>ms
//   SystemTime { tv_sec: <s>, tv_nsec: <ns> }
//   <empty line>
// and returns an empty QueryOutput; a failed call first prints
// "error: " and the status message. Collect mode prints nothing and returns
// the texts (protobuf cells in their text form, "None" for a value without
// value; document cells labelled).
//
// Errors: a failed call gives the status's ErrorCode (from_grpc_status);
// state 0 gives ResultUnavailable "Failed to fetch query result" (after the
// batch has been shown). Stops the process: a document that does not decode,
// a malformed label row, a cell that has no text.
Result<QueryOutput> execute_query(QueryServiceClient& client, uint64_t session_id, uint64_t batch_size,
                                  uint32_t graph_id, std::string_view statement, bool collect);

// Ends `session_id` on the server that granted it with one Logout call.
// A failed call gives the status's ErrorCode (from_grpc_status); a reply
// status other than 0 gives FailToCloseSession with the reply's msg. Prints
// nothing.
Status logout(QueryServiceClient& client, uint64_t session_id);

}  // namespace velmora::client_lib
