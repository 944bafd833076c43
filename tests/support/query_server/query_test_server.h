#pragma once

// A stand-in for the database server's query.QueryService, for tests. It
// listens on a loopback address only (127.0.0.1 and a port the system picks,
// unless made with listen()), and answers every call of a method with the
// next reply scripted for that method, else with the method's handler, else
// with status 12 (Unimplemented). It records every call: the method path, the
// raw request bytes and the client's peer address (distinct connections have
// distinct peers).
//
// Replies are raw: a test can send bytes that do not decode, no message at
// all, several messages, a message followed by an error status, a
// trailers-only error, a gzip-compressed reply or a late reply.
//
// Thread-safe: scripts, handlers and the record may be touched while calls
// run. Handlers run on the server's threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "common/error/result.h"

namespace grpc {
class Server;
}

namespace velmora::testing {

struct Reply {
  // Message bodies, each sent as one gRPC message, in order.
  std::vector<std::string> messages;
  // The final status, in the trailers.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;
  // Without messages: true sends response headers before the trailers, false
  // makes a trailers-only reply.
  bool headers = false;
  // Compresses the reply with gzip (grpc-encoding: gzip).
  bool gzip = false;
  // Waits this long after reading the request before replying.
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> initial_metadata;
  std::vector<std::pair<std::string, std::string>> trailing_metadata;

  // One message, encoded by protobuf's own serializer.
  static Reply message(const google::protobuf::Message& msg);
  // One message of raw bytes.
  static Reply raw(std::string bytes);
  // Status Ok and no message (headers, then trailers).
  static Reply no_message();
  // A trailers-only reply with `code` and `message`.
  static Reply error(grpc::StatusCode code, std::string message);

  Reply& then_message(const google::protobuf::Message& msg);
  Reply& then_raw(std::string bytes);
  Reply& then_status(grpc::StatusCode code, std::string message);
  Reply& compressed();
  Reply& delayed(std::chrono::milliseconds d);
  Reply& header(std::string name, std::string value);
  Reply& trailer(std::string name, std::string value);
};

struct RecordedCall {
  std::string method;   // "/query.QueryService/Login"
  std::string request;  // the request message's bytes as received
  std::string peer;     // "ipv4:127.0.0.1:53412"
};

class QueryTestServer {
 public:
  // Computes the reply to one call (the call is already recorded).
  using Handler = std::function<Reply(const RecordedCall& call)>;

  // Starts listening on 127.0.0.1 and a port the system picks; aborts the
  // test binary when the server cannot start.
  QueryTestServer();
  ~QueryTestServer();
  QueryTestServer(const QueryTestServer&) = delete;
  QueryTestServer& operator=(const QueryTestServer&) = delete;

  // Starts listening on `host` (a loopback address: an IPv4 address in
  // 127.0.0.0/8 or ::1, see is_loopback_host) and `port` (0: the system
  // picks one). Fails with InvalidHostInformation for any other host or a port
  // outside 0..65535, and with IoError when gRPC cannot listen there (the
  // port is taken, say).
  static Result<std::unique_ptr<QueryTestServer>> listen(const std::string& host, int port);

  // "<host>:<port>" ("[::1]:<port>" for IPv6), the endpoint a ClientConfig
  // takes.
  std::string endpoint() const;
  // The host as a client writes it in front of ":<port>": the IPv4 address,
  // or the IPv6 one in brackets.
  std::string endpoint_host() const;
  int port() const { return port_; }

  // Whether calls are kept in the record (they are by default). A server
  // that runs for long turns it off, so the record does not grow without
  // bound.
  void set_recording(bool on);

  // Queues `reply` for the next call of `method` (a path such as
  // proto::query_method::kLogin); queued replies go out in order.
  void script(std::string_view method, Reply reply);
  // The answer to calls of `method` once its queue is empty.
  void set_handler(std::string_view method, Handler handler);

  std::vector<RecordedCall> calls() const;
  // The method paths of calls(), in order.
  std::vector<std::string> methods() const;
  void clear_calls();

  // Shuts the server down, ending open calls and closing every connection.
  void stop();
  // Listens again on the same port after stop().
  void restart();

  // The next reply for `call`; records the call. Used by the service.
  Reply answer(RecordedCall call);

 private:
  class Service;
  struct Unstarted {};
  explicit QueryTestServer(Unstarted);
  // Listens on host_ and `port`; false when gRPC cannot.
  bool start(int port);

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>, std::less<>> scripts_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<RecordedCall> calls_;
  bool recording_ = true;
};

// Whether `host` is a numeric loopback address: IPv4 in 127.0.0.0/8, or the
// IPv6 address ::1. Names (even "localhost") are not: what they resolve to
// is not ours to vouch for.
bool is_loopback_host(const std::string& host);

}  // namespace velmora::testing
