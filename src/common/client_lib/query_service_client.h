#pragma once

// Client side of the server's gRPC service query.QueryService: one blocking
// unary call per remote method over one channel.
//
// A call, in order:
//  1. waits until the channel is connected, at most the connect time-out
//     (a lost connection is re-opened here). A channel that fails instead,
//     or does not connect in time, ends the call with status 2 (Unknown)
//     "Service was not ready: " and the channel's reason; nothing is sent;
//  2. sends the request as one uncompressed gRPC frame, with no metadata of
//     its own and no deadline; a call is made once (no retry);
//  3. reads the response with our own decoder:
//     - a response whose head names a compression (grpc-encoding other than
//       identity): status 12 "Content is compressed with `gzip` which isn't
//       supported";
//     - a first message that does not decode: status 13 with the decoder's
//       text ("failed to decode Protobuf message: ...");
//     - no message before the end of the body: status 13 "Missing response
//       message.", unless the trailers carry an error status;
//     - further messages are decoded and dropped; a non-Ok status in the
//       trailers wins over a message that arrived;
//     - a transport failure or a status from the server: that status, with
//       the response headers and trailers as its metadata.
//
// The channel is the client's own: one connection, no subchannel shared with
// other clients, no proxy from the environment, no service config from DNS,
// no limit on message sizes, no compression, no keep-alive pings, and no idle
// time-out (the connection stays open between calls).
//
// Thread-safety: calls on one client are serialised (one request in flight);
// distinct clients are independent. Movable, not copyable.

#include <chrono>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "common/client_lib/endpoint.h"
#include "common/client_lib/grpc_status.h"
#include "common/error/result.h"
#include "common/proto/query.pb.h"

namespace velmora::client_lib {

// The text of the transport error of a server that cannot be reached: an
// address that does not parse, or a connection that cannot be made.
inline constexpr char kTransportError[] = "transport error";

class QueryServiceClient {
 public:
  // Opens the channel to `endpoint` and waits until it is connected (name
  // resolved, TCP connection and HTTP/2 set up) for at most
  // `connect_timeout`; 0 is a zero wait. The same bound applies to every
  // reconnection before a later call. Fails with GrpcTransportError
  // "gRPC error: transport error" when the channel does not connect in time
  // or fails; the channel is then closed.
  static Result<QueryServiceClient> connect(const Endpoint& endpoint, std::chrono::seconds connect_timeout);

  QueryServiceClient(QueryServiceClient&&) noexcept;
  QueryServiceClient& operator=(QueryServiceClient&&) noexcept;
  ~QueryServiceClient();

  CallResult<query::LoginResponse> login(const query::LoginRequest& request);
  CallResult<query::ClientResponse> query(const query::ClientRequest& request);
  CallResult<query::LogoutResponse> logout(const query::LogoutRequest& request);
  CallResult<query::GetClusterLeaderResponse> get_cluster_leader(
      const query::GetClusterLeaderRequest& request);
  CallResult<query::CheckImportFilesResponse> check_import_files(
      const query::CheckImportFilesRequest& request);
  CallResult<query::BulkloadResponse> bulkload(const query::BulkloadRequest& request);

  // "host:port" of the server.
  const std::string& authority() const;

 private:
  struct State;
  explicit QueryServiceClient(std::unique_ptr<State> state);

  // Runs one call of `path`; on success `response` holds the first message.
  std::optional<GrpcStatus> unary(const char* path, const google::protobuf::Message& request,
                                  google::protobuf::Message& response);

  template <class Response>
  CallResult<Response> call(const char* path, const google::protobuf::Message& request) {
    Response response;
    std::optional<GrpcStatus> failed = unary(path, request, response);
    if (failed.has_value()) return std::move(*failed);
    return response;
  }

  std::unique_ptr<State> state_;
};

}  // namespace velmora::client_lib
