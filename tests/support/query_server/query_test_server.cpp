/*
 * Serves every gRPC method through one callback generic service. For each incoming call, the
 * service makes a CallReactor, which reads one request message and hands the method path, request
 * bytes and peer to QueryTestServer::answer. The reactor then plays back the returned Reply as
 * metadata, zero or more messages and a final status. answer works on the record, the per-method
 * queues of scripted replies and the handlers under one mutex, since reactors run on gRPC's
 * threads while the test edits them. start builds a fresh Service for each ServerBuilder, and stop
 * shuts down and waits before restart binds the stored port again.
 */
#include "support/query_server/query_test_server.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/slice.h>

#include "common/proto/query_service.h"
#include "common/util/text.h"

namespace velmora::testing {
namespace {

// An undecodable buffer becomes an empty request string rather than an error, so the call is still
// recorded and answered.
std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  auto bytes = proto::byte_buffer_bytes(buffer);
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

// The whole body goes into a single slice, so each scripted string is sent as exactly one gRPC
// message.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One call: reads the request, asks the server for the reply and sends it.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // The first read starts here, so OnReadDone runs once per call; the reactor owns itself until
  // OnDone deletes it.
  CallReactor(QueryTestServer* server, grpc::GenericCallbackServerContext* ctx) : server_(server), ctx_(ctx) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A call that ends before any request message arrives never reaches answer, so it is not
      // recorded.
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "the call carried no request message"));
      return;
    }
    reply_ = server_->answer(RecordedCall{ctx_->method(), buffer_bytes(request_), ctx_->peer()});
    // The sleep happens before anything is sent, so the whole reply, headers included, arrives
    // late.
    if (reply_.delay.count() > 0) std::this_thread::sleep_for(reply_.delay);
    // Compression and both kinds of metadata are set before the first send or Finish, because they
    // travel with the headers and trailers.
    if (reply_.gzip) ctx_->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    for (const auto& [k, v] : reply_.initial_metadata) ctx_->AddInitialMetadata(k, v);
    for (const auto& [k, v] : reply_.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
    // There are three shapes. Messages are written one by one. With no messages but headers set,
    // the initial metadata goes out alone before the status. Otherwise Finish alone makes a
    // trailers-only reply.
    if (!reply_.messages.empty()) {
      write_next();
    } else if (reply_.headers) {
      StartSendInitialMetadata();
    } else {
      finish();
    }
  }

  // Finishes whether or not the headers reached the client.
  void OnSendInitialMetadataDone(bool /*ok*/) override { finish(); }

  // A failed write skips the remaining messages and goes straight to the scripted status.
  void OnWriteDone(bool ok) override {
    if (!ok) {
      finish();
      return;
    }
    write_next();
  }

  void OnDone() override { delete this; }

 private:
  // next_ counts the writes already started: with two messages, the calls write index 0, then 1,
  // and the third call finishes. out_ is a member because StartWrite needs the buffer alive until
  // OnWriteDone.
  void write_next() {
    if (next_ == reply_.messages.size()) {
      finish();
      return;
    }
    out_ = to_buffer(reply_.messages[next_++]);
    StartWrite(&out_);
  }

  void finish() { Finish(grpc::Status(reply_.code, reply_.status_message)); }

  QueryTestServer* server_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer out_;
  Reply reply_;
  size_t next_ = 0;
};

}  // namespace

class QueryTestServer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(QueryTestServer* server) : server_(server) {}
  // gRPC calls this once per incoming call, whatever the method path.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(server_, ctx);
  }

 private:
  QueryTestServer* server_;
};

Reply Reply::message(const google::protobuf::Message& msg) { return raw(msg.SerializeAsString()); }

Reply Reply::raw(std::string bytes) {
  Reply r;
  r.messages.push_back(std::move(bytes));
  return r;
}

Reply Reply::no_message() {
  Reply r;
  r.headers = true;
  return r;
}

// Leaves messages empty and headers false, so the reactor calls Finish at once and the reply is
// trailers-only.
Reply Reply::error(grpc::StatusCode code, std::string message) {
  Reply r;
  r.code = code;
  r.status_message = std::move(message);
  return r;
}

Reply& Reply::then_message(const google::protobuf::Message& msg) {
  messages.push_back(msg.SerializeAsString());
  return *this;
}

Reply& Reply::then_raw(std::string bytes) {
  messages.push_back(std::move(bytes));
  return *this;
}

Reply& Reply::then_status(grpc::StatusCode c, std::string message) {
  code = c;
  status_message = std::move(message);
  return *this;
}

Reply& Reply::compressed() {
  gzip = true;
  return *this;
}

Reply& Reply::delayed(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

Reply& Reply::header(std::string name, std::string value) {
  initial_metadata.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::trailer(std::string name, std::string value) {
  trailing_metadata.emplace_back(std::move(name), std::move(value));
  return *this;
}

namespace {

// As the client does: gRPC stays initialised, so that the last server or
// client to go does not shut it down (which can stall for seconds).
void keep_grpc_initialised() {
  // The function-local static makes grpc_init run once per process, from whichever server or
  // client comes first; this code pairs it with no grpc_shutdown.
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
}

// A numeric IPv4 host never contains a colon, so any colon means IPv6 and endpoint_host adds
// brackets.
bool is_ipv6(const std::string& host) { return host.find(':') != std::string::npos; }

}  // namespace

bool is_loopback_host(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

QueryTestServer::QueryTestServer() {
  keep_grpc_initialised();
  // Port 0 lets the system choose; a failure aborts, since a constructor has no way to return the
  // error.
  if (!start(0)) {
    std::fprintf(stderr, "the test query server could not listen on %s:0\n", host_.c_str());
    std::abort();
  }
}

// Constructs without listening, so listen can set host_ before start binds.
QueryTestServer::QueryTestServer(Unstarted) {}

Result<std::unique_ptr<QueryTestServer>> QueryTestServer::listen(const std::string& host, int port) {
  if (!is_loopback_host(host)) {
    return Err(ErrorCode::InvalidHostInformation("the listen address must be a loopback address (127.0.0.0/8 or ::1), not " +
                                          text::quoted(host)));
  }
  if (port < 0 || port > 65535) {
    return Err(ErrorCode::InvalidHostInformation("the port must be 0..65535, not " + std::to_string(port)));
  }
  keep_grpc_initialised();
  // Uses new rather than make_unique because the Unstarted constructor is private.
  std::unique_ptr<QueryTestServer> server(new QueryTestServer(Unstarted{}));
  server->host_ = host;
  if (!server->start(port)) {
    return Err(ErrorCode::IoError("cannot listen on " + server->endpoint_host() + ":" + std::to_string(port)));
  }
  return server;
}

QueryTestServer::~QueryTestServer() { stop(); }

bool QueryTestServer::start(int port) {
  // A service object serves one server; a restart builds a new one.
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  int bound = 0;
  // bound receives the port actually taken, which matters when port is 0; it stays 0 if binding
  // fails.
  builder.AddListeningPort(endpoint_host() + ":" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterCallbackGenericService(service_.get());
  // A limit of -1 removes the size caps in both directions, so tests can move oversized messages.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // One server per port: without this, a second instance could share a
  // taken port through SO_REUSEPORT and steal the first one's calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  server_ = builder.BuildAndStart();
  // A server without a bound port is dropped, which leaves server_ null so that stop does nothing.
  if (server_ == nullptr || bound == 0) {
    server_.reset();
    return false;
  }
  // Keeps the real port, so endpoint and restart use it even when 0 was asked for.
  port_ = bound;
  return true;
}

std::string QueryTestServer::endpoint() const { return endpoint_host() + ":" + std::to_string(port_); }

std::string QueryTestServer::endpoint_host() const { return is_ipv6(host_) ? "[" + host_ + "]" : host_; }

void QueryTestServer::set_recording(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = on;
  // Turning recording off also discards what was already recorded.
  if (!on) calls_.clear();
}

void QueryTestServer::script(std::string_view method, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scripts_.find(method);
  // std::less<> lets find take the string_view directly; a std::string key is built only for a new
  // method.
  if (it == scripts_.end()) it = scripts_.emplace(std::string(method), std::deque<Reply>()).first;
  it->second.push_back(std::move(reply));
}

void QueryTestServer::set_handler(std::string_view method, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[std::string(method)] = std::move(handler);
}

std::vector<RecordedCall> QueryTestServer::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> QueryTestServer::methods() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const RecordedCall& c : calls_) out.push_back(c.method);
  return out;
}

void QueryTestServer::clear_calls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Precedence is the method's queued script, then its handler, then UNIMPLEMENTED. The call is
// recorded before the choice, so unanswered calls still appear.
Reply QueryTestServer::answer(RecordedCall call) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (recording_) calls_.push_back(call);
    auto it = scripts_.find(call.method);
    if (it != scripts_.end() && !it->second.empty()) {
      // Each scripted reply serves one call; once the queue is drained, the handler takes over.
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    auto h = handlers_.find(call.method);
    if (h == handlers_.end()) return Reply::error(grpc::StatusCode::UNIMPLEMENTED, "no reply scripted");
    // The handler is copied so that it stays usable after the lock is released, even if
    // set_handler replaces it meanwhile.
    handler = h->second;
  }
  // Outside the lock, so that a handler may read the record.
  return handler(call);
}

void QueryTestServer::stop() {
  if (server_ == nullptr) return;
  // A deadline of now cancels calls still running instead of waiting; Wait returns once they have
  // ended.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

void QueryTestServer::restart() {
  stop();
  // Binds the port stored in port_; if another process has taken it meanwhile, the test binary
  // aborts.
  if (!start(port_)) {
    std::fprintf(stderr, "the test query server could not listen again on %s\n", endpoint().c_str());
    std::abort();
  }
}

}  // namespace velmora::testing
