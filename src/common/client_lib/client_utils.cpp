#include "common/client_lib/client_utils.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "common/client_lib/endpoint.h"
#include "common/client_lib/password_cipher.h"
#include "common/client_lib/stdout_line.h"
#include "common/error/error_into.h"

namespace velmora::client_lib {
namespace {

constexpr char kConnectLine[] = "connect to db ";
constexpr char kWelcomeLine[] = "Welcome to Velmora";
constexpr char kGraphLine[] = "Current Graph is: ";
constexpr char kNoGraphName[] = "None";
constexpr char kTransportError[] = "transport error";
constexpr char kInvalidSessionId[] = "invalid session id...";
constexpr char kInvalidInstanceId[] = "invalid instance id...";
constexpr char kAuthFailed[] = "Authentication failed!";
constexpr char kGraphNotFound[] = "Graph not found while login, please check your config file";
constexpr char kCipherIvMissing[] =
    "the password cipher needs the server's 16-byte initialisation vector: cipher_key is set but cipher_iv "
    "is missing or not 16 bytes long";

ErrorCode status_error(const GrpcStatus& status) {
  return from_grpc_status(status.code_number(), status.message);
}

// What goes into the request's password field.
Result<std::string> password_text(const ClientConfig& config) {
  if (!config.cipher_key.has_value() || config.cipher_key->empty()) return config.password;
  if (!config.cipher_iv.has_value() || config.cipher_iv->size() != kCipherIvSize) {
    return Err(ErrorCode::SystemParam(kCipherIvMissing));
  }
  CipherIv iv;
  std::memcpy(iv.data(), config.cipher_iv->data(), iv.size());
  return encrypt_password(config.password, *config.cipher_key, iv);
}

}  // namespace

Result<ClientSession> login_with_config(const ClientConfig& config) {
  query::LoginRequest request;
  request.set_user_name(config.user);
  VELMORA_ASSIGN_OR_RETURN(std::string password, password_text(config));
  request.set_password(std::move(password));
  if (config.graph_id.has_value()) request.set_graph_id(*config.graph_id);
  if (config.graph_name.has_value()) request.set_graph_name(*config.graph_name);
  request.set_aux_flag(true);

  const std::string url = std::string(DB_SEARVER) + config.endpoint;
  print_line(std::string(kConnectLine) + url);

  const std::optional<Endpoint> endpoint = parse_endpoint(url);
  if (!endpoint.has_value()) return Err(from_grpc_transport_error(kTransportError));
  VELMORA_ASSIGN_OR_RETURN(
      QueryServiceClient client,
      QueryServiceClient::connect(*endpoint, std::chrono::seconds(config.connect_timeout)));

  CallResult<query::LoginResponse> reply = client.login(request);
  if (!reply.ok()) return Err(status_error(reply.error()));
  const query::LoginResponse& response = reply.value();

  if (!response.success()) {
    if (response.has_session_id()) return Err(ErrorCode::AuthError(kAuthFailed));
    return Err(ErrorCode::GraphNotFound(kGraphNotFound));
  }
  print_line(kWelcomeLine);
  if (!response.has_session_id()) return Err(ErrorCode::UnknownError(kInvalidSessionId));
  if (!response.has_graph_id()) return Err(ErrorCode::UnknownError(kInvalidInstanceId));
  print_line(std::string(kGraphLine) + (config.graph_name.has_value() ? *config.graph_name : kNoGraphName));
  return ClientSession{std::move(client), config.user, response.session_id(), response.graph_id(),
                       config.batch_size};
}

Status logout(QueryServiceClient& client, uint64_t session_id) {
  query::LogoutRequest request;
  request.set_session_id(session_id);
  CallResult<query::LogoutResponse> reply = client.logout(request);
  if (!reply.ok()) return Err(status_error(reply.error()));
  if (reply->status() == 0) return ok_status();
  return Err(ErrorCode::FailToCloseSession(reply->msg()));
}

}  // namespace velmora::client_lib
