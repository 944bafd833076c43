#pragma once

// Connection settings of one login and the session it yields.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/client_lib/query_service_client.h"

namespace velmora::client_lib {

// Filled and owned by the caller; login_with_config borrows it.
struct ClientConfig {
  // Sent with the login when present; the loader leaves it absent.
  std::optional<uint32_t> graph_id;
  std::string user;
  // In plain text; sent as it is, or encrypted when cipher_key is set.
  std::string password;
  // host:port of the server, without a scheme.
  std::string endpoint;
  // The graph to log in to.
  std::optional<std::string> graph_name;
  // Rows per result batch of later statements; the login only copies it.
  int64_t batch_size = 0;
  // Key text of the password cipher; absent or empty sends the password as
  // it is. The loader leaves it absent.
  std::optional<std::string> cipher_key;
  // Connect time-out of the channel in whole seconds; 0 is a zero wait.
  uint32_t connect_timeout = 0;
  // Initialisation vector of the password cipher: the server's own 16 bytes.
  // There is no built-in value; a login with a non-empty cipher_key and no
  // 16-byte vector is refused before anything is sent.
  std::optional<std::string> cipher_iv;
};

// Debug form with the password, the key and the vector redacted:
//   ClientConfig { graph_id: None, user: "root", password: <redacted>, ... }
std::string debug_string(const ClientConfig& config);
std::ostream& operator<<(std::ostream& os, const ClientConfig& config);

// A successful login: the connected client and what the server granted.
// Owning the session owns the connection; dropping it closes the connection
// but does not end the session on the server (that is logout()).
struct ClientSession {
  QueryServiceClient client;
  std::string user;
  uint64_t session_id = 0;
  uint32_t graph_id = 0;
  int64_t batch_size = 0;
};

}  // namespace velmora::client_lib
