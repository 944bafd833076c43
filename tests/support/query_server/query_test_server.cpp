#include "support/query_server/query_test_server.h"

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

namespace velmora::testing {
namespace {

std::string buffer_bytes(const grpc::ByteBuffer& buffer) {
  auto bytes = proto::byte_buffer_bytes(buffer);
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One call: reads the request, asks the server for the reply and sends it.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(QueryTestServer* server, grpc::GenericCallbackServerContext* ctx) : server_(server), ctx_(ctx) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "the call carried no request message"));
      return;
    }
    reply_ = server_->answer(RecordedCall{ctx_->method(), buffer_bytes(request_), ctx_->peer()});
    if (reply_.delay.count() > 0) std::this_thread::sleep_for(reply_.delay);
    if (reply_.gzip) ctx_->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    for (const auto& [k, v] : reply_.initial_metadata) ctx_->AddInitialMetadata(k, v);
    for (const auto& [k, v] : reply_.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
    if (!reply_.messages.empty()) {
      write_next();
    } else if (reply_.headers) {
      StartSendInitialMetadata();
    } else {
      finish();
    }
  }

  void OnSendInitialMetadataDone(bool /*ok*/) override { finish(); }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      finish();
      return;
    }
    write_next();
  }

  void OnDone() override { delete this; }

 private:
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

QueryTestServer::QueryTestServer() {
  // As the client does: gRPC stays initialised, so that the last server or
  // client to go does not shut it down (which can stall for seconds).
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
  start("127.0.0.1:0");
}

QueryTestServer::~QueryTestServer() { stop(); }

void QueryTestServer::start(const std::string& address) {
  // A service object serves one server; a restart builds a new one.
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    std::fprintf(stderr, "the test query server could not listen on %s\n", address.c_str());
    std::abort();
  }
}

std::string QueryTestServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void QueryTestServer::script(std::string_view method, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scripts_.find(method);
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

Reply QueryTestServer::answer(RecordedCall call) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    auto it = scripts_.find(call.method);
    if (it != scripts_.end() && !it->second.empty()) {
      Reply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    auto h = handlers_.find(call.method);
    if (h == handlers_.end()) return Reply::error(grpc::StatusCode::UNIMPLEMENTED, "no reply scripted");
    handler = h->second;
  }
  // Outside the lock, so that a handler may read the record.
  return handler(call);
}

void QueryTestServer::stop() {
  if (server_ == nullptr) return;
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

void QueryTestServer::restart() {
  stop();
  start("127.0.0.1:" + std::to_string(port_));
}

}  // namespace velmora::testing
