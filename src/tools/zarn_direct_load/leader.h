#pragma once

// Leader discovery: one logged-in session on the leader of the cluster,
// found by asking the configured servers in turn.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_lib/client_config.h"
#include "common/client_lib/query_service_client.h"
#include "common/error/result.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

// The leader's session for the rest of the run.
struct LeaderSession {
  client_lib::QueryServiceClient client;
  uint64_t session_id = 0;
  uint32_t graph_id = 0;
  int64_t batch_size = 0;
};

// `server_endpoints` cut at every ';', in order, each piece as it stands
// (no trimming; empty pieces are kept). An empty text gives no piece.
std::vector<std::string> split_endpoints(std::string_view text);

// The servers of the cluster and the settings of every login to them, the
// same for leader discovery and the pre-check.
struct ServerSettings {
  std::vector<std::string> endpoints;  // never empty
  // graph_id and cipher_key absent, graph_name present; endpoint empty, set
  // by the caller before each login.
  client_lib::ClientConfig client;
};

// Reads server_endpoints and cuts it into pieces; an empty list stops the
// process with "MUST provide at least one server endpoint!!!" before any
// other key is read. Then reads server_user, server_password,
// import_graph_name, server_connection_batch_size and
// server_connection_timeout, in this order (a missing key or a value of
// another kind stops the process there).
ServerSettings read_server_settings(const ConfigManager& config);

// Reads the settings (read_server_settings) and tries the pieces in order:
// log in
// (login_with_config), ask GetClusterLeader, and on the first answer log out
// of that server and log in to "<ip>:<service_port>" as received. A failed
// login or GetClusterLeader is logged (ERROR, target "tools") and the next
// piece follows; a probe whose GetClusterLeader failed gets no Logout.
//
// Yields an error only when the logout from the probing server fails (that
// error, and no leader login). Stops the process (stop_process) when no
// piece answers ("failed to find leader, please check endpoint configuration
// and server availability") and when the leader login fails ("failed to
// connect to leader at <address>, error = <error>.").
Result<LeaderSession> login_to_leader(const ConfigManager& config);

}  // namespace velmora::zarn_direct_load
