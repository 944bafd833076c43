#include "common/client_lib/query_service_client.h"

#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/error/error_into.h"
#include "common/proto/decoder.h"
#include "common/proto/query_service.h"

namespace velmora::client_lib {
namespace {

// Texts of the statuses the client makes itself.
constexpr char kNotReadyPrefix[] = "Service was not ready: ";
constexpr char kMissingMessage[] = "Missing response message.";
constexpr char kCompressed[] = "Content is compressed with `{}` which isn't supported";
constexpr char kNoConnectionInTime[] = "no connection to {} within {} s";
constexpr char kChannelShutDown[] = "the channel to {} is shut down";
constexpr char kCallNotCreated[] = "the call could not be created";

// The status gRPC makes when a response names a compression that the channel
// has not enabled. Only identity is enabled, so a conforming server never
// compresses for us, and this is how a compressed reply shows.
constexpr std::string_view kDisabledPrefix = "Compression algorithm '";
constexpr std::string_view kDisabledSuffix = "' is disabled.";

GrpcStatus not_ready(std::string_view reason) {
  return GrpcStatus::local(grpc::StatusCode::UNKNOWN, std::string(kNotReadyPrefix) + std::string(reason));
}

// The name of the compression in gRPC's own "is disabled" status, if `status`
// is that one.
std::optional<std::string> disabled_compression(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNIMPLEMENTED) return std::nullopt;
  const std::string& m = status.error_message();
  if (m.size() <= kDisabledPrefix.size() + kDisabledSuffix.size() || !m.starts_with(kDisabledPrefix) ||
      !m.ends_with(kDisabledSuffix)) {
    return std::nullopt;
  }
  return m.substr(kDisabledPrefix.size(), m.size() - kDisabledPrefix.size() - kDisabledSuffix.size());
}

void append_metadata(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  for (const auto& [name, value] : in) {
    out.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
}

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  // One connection per client, never a subchannel of another client's.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A call is made once.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  args.SetInt(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  // The connection stays open between calls, however long the pause (the
  // driver converts files for hours between two calls to the leader).
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // Only identity is offered and accepted: the request head says so, and a
  // response in any other encoding fails the call.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1u << GRPC_COMPRESS_NONE);
  return args;
}

// gRPC stays initialised for the rest of the process once a client exists.
// Otherwise the last gRPC object to go shuts the library down, and that
// shutdown can wait up to ten seconds for a polling thread (at the end of a
// run, or between a failed login and the next one).
void keep_grpc_initialised() {
  static const bool initialised = [] {
    grpc_init();
    return true;
  }();
  (void)initialised;
}

enum class Readiness { kReady, kFailed, kTimedOut, kShutDown };

// Drives the channel towards a connection and waits for it until `deadline`.
Readiness await_connection(grpc::Channel& channel, std::chrono::system_clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return Readiness::kReady;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return Readiness::kFailed;
      case GRPC_CHANNEL_SHUTDOWN:
        return Readiness::kShutDown;
      case GRPC_CHANNEL_IDLE:
      case GRPC_CHANNEL_CONNECTING:
        break;
    }
    // A zero time-out never waits, however fast the connection would come.
    if (std::chrono::system_clock::now() >= deadline || !channel.WaitForStateChange(state, deadline)) {
      return Readiness::kTimedOut;
    }
    state = channel.GetState(/*try_to_connect=*/true);
  }
}

}  // namespace

struct QueryServiceClient::State {
  State(std::shared_ptr<grpc::Channel> c, std::string a, std::chrono::seconds t)
      : channel(std::move(c)), stub(channel), authority(std::move(a)), connect_timeout(t) {}

  ~State() {
    // Every call has finished by now, so the queue holds no event.
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  // Waits for the completion of the one operation in flight.
  bool next() {
    void* tag = nullptr;
    bool ok = false;
    const bool got = cq.Next(&tag, &ok);
    return got && ok;
  }

  std::mutex mu;  // one request in flight
  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub;
  grpc::CompletionQueue cq;
  const std::string authority;
  const std::chrono::seconds connect_timeout;
};

Result<QueryServiceClient> QueryServiceClient::connect(const Endpoint& endpoint,
                                                       std::chrono::seconds connect_timeout) {
  keep_grpc_initialised();
  auto channel =
      grpc::CreateCustomChannel(endpoint.target(), grpc::InsecureChannelCredentials(), channel_arguments());
  const auto deadline = std::chrono::system_clock::now() + connect_timeout;
  if (await_connection(*channel, deadline) != Readiness::kReady) {
    return Err(from_grpc_transport_error(kTransportError));
  }
  return QueryServiceClient(
      std::make_unique<State>(std::move(channel), endpoint.authority(), connect_timeout));
}

QueryServiceClient::QueryServiceClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
QueryServiceClient::QueryServiceClient(QueryServiceClient&&) noexcept = default;
QueryServiceClient& QueryServiceClient::operator=(QueryServiceClient&&) noexcept = default;
QueryServiceClient::~QueryServiceClient() = default;

const std::string& QueryServiceClient::authority() const { return state_->authority; }

std::optional<GrpcStatus> QueryServiceClient::unary(const char* path,
                                                    const google::protobuf::Message& request,
                                                    google::protobuf::Message& response) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);

  const auto deadline = std::chrono::system_clock::now() + s.connect_timeout;
  switch (await_connection(*s.channel, deadline)) {
    case Readiness::kReady:
    case Readiness::kFailed:
      // A failed channel fails the call below before anything is sent, and
      // the call's status carries the channel's reason.
      break;
    case Readiness::kTimedOut:
      return not_ready(fmt::format(kNoConnectionInTime, s.authority, s.connect_timeout.count()));
    case Readiness::kShutDown:
      return not_ready(fmt::format(kChannelShutDown, s.authority));
  }

  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream = s.stub.PrepareCall(&context, path, &s.cq);
  if (stream == nullptr) return GrpcStatus::local(grpc::StatusCode::INTERNAL, kCallNotCreated);

  stream->StartCall(nullptr);
  const bool started = s.next();
  if (started) {
    grpc::ByteBuffer body = proto::encode_request(request);
    stream->WriteLast(body, grpc::WriteOptions(), nullptr);
    // A failed write shows in the reads and the final status.
    (void)s.next();
  }

  // The first failure of our own while reading; it ends the call.
  std::optional<GrpcStatus> failure;
  bool have_message = false;
  std::unique_ptr<google::protobuf::Message> extra;
  while (started) {
    grpc::ByteBuffer buffer;
    stream->Read(&buffer, nullptr);
    if (!s.next()) break;
    auto bytes = proto::byte_buffer_bytes(buffer);
    if (!bytes.ok()) {
      failure = GrpcStatus::local(bytes.error().error_code(), bytes.error().error_message());
    } else {
      google::protobuf::Message* target = &response;
      if (have_message) {
        // Later messages are decoded like the first and dropped.
        if (extra == nullptr) extra.reset(response.New());
        extra->Clear();
        target = extra.get();
      }
      auto decoded = proto::merge_message(bytes.value(), *target);
      if (!decoded.ok()) failure = GrpcStatus::local(grpc::StatusCode::INTERNAL, decoded.error().to_string());
    }
    if (failure.has_value()) {
      context.TryCancel();
      break;
    }
    have_message = true;
  }

  grpc::Status status;
  stream->Finish(&status, nullptr);
  (void)s.next();  // Finish always completes; its outcome is `status`.

  if (failure.has_value()) return failure;
  if (!status.ok()) {
    // The call never reached a connection: the channel had failed.
    if (!started && status.error_code() == grpc::StatusCode::UNAVAILABLE)
      return not_ready(status.error_message());
    if (std::optional<std::string> name = disabled_compression(status)) {
      return GrpcStatus::local(grpc::StatusCode::UNIMPLEMENTED, fmt::format(kCompressed, *name));
    }
    GrpcStatus out{status.error_code(), status.error_message(), status.error_details(), {}};
    append_metadata(out.metadata, context.GetServerInitialMetadata());
    append_metadata(out.metadata, context.GetServerTrailingMetadata());
    return out;
  }
  if (!have_message) return GrpcStatus::local(grpc::StatusCode::INTERNAL, kMissingMessage);
  return std::nullopt;
}

CallResult<query::LoginResponse> QueryServiceClient::login(const query::LoginRequest& request) {
  return call<query::LoginResponse>(proto::query_method::kLogin, request);
}

CallResult<query::ClientResponse> QueryServiceClient::query(const query::ClientRequest& request) {
  return call<query::ClientResponse>(proto::query_method::kQuery, request);
}

CallResult<query::LogoutResponse> QueryServiceClient::logout(const query::LogoutRequest& request) {
  return call<query::LogoutResponse>(proto::query_method::kLogout, request);
}

CallResult<query::GetClusterLeaderResponse> QueryServiceClient::get_cluster_leader(
    const query::GetClusterLeaderRequest& request) {
  return call<query::GetClusterLeaderResponse>(proto::query_method::kGetClusterLeader, request);
}

CallResult<query::CheckImportFilesResponse> QueryServiceClient::check_import_files(
    const query::CheckImportFilesRequest& request) {
  return call<query::CheckImportFilesResponse>(proto::query_method::kCheckImportFiles, request);
}

CallResult<query::BulkloadResponse> QueryServiceClient::bulkload(const query::BulkloadRequest& request) {
  return call<query::BulkloadResponse>(proto::query_method::kBulkload, request);
}

}  // namespace velmora::client_lib
