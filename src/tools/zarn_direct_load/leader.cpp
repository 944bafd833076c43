/*
 * Reads the server settings once and keeps one client configuration whose endpoint field is
 * rewritten as the run goes on: first to each probed server in turn, then to the leader address
 * that server reports. The loop stops at the first server that both accepts a login and answers
 * GetClusterLeader. The final login then uses the same user, password and graph name against the
 * leader. Missing endpoints and an unreachable leader stop the process; only a failed logout comes
 * back as an error.
 */
#include "tools/zarn_direct_load/leader.h"

#include <fmt/format.h>

#include "common/client_lib/client_utils.h"
#include "common/util/process_stop.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

namespace velmora::zarn_direct_load {
namespace {

constexpr char kNoEndpoint[] = "MUST provide at least one server endpoint!!!";
constexpr char kNoLeader[] =
    "failed to find leader, please check endpoint configuration and server availability";
constexpr char kLeaderLoginFailed[] = "failed to connect to leader at {}, error = {}.";

}  // namespace

std::vector<std::string> split_endpoints(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  // Trace for "a;;b": the cut at 1 gives "a" and leaves ";b", the cut at 0 gives "" and leaves
  // "b", then npos gives "b", so the result is {"a", "", "b"}; "a;" ends with an empty piece.
  for (;;) {
    const size_t cut = text.find(';');
    pieces.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

ServerSettings read_server_settings(const ConfigManager& config) {
  ServerSettings settings;
  settings.endpoints = split_endpoints(config.get_value_into<std::string>(config_key::kServerEndpoints));
  // Any non-empty text yields at least one piece, so only an empty setting reaches this stop; ";"
  // alone passes with two empty pieces.
  if (settings.endpoints.empty()) stop_process(kNoEndpoint);

  client_lib::ClientConfig& client = settings.client;
  client.user = config.get_value_into<std::string>(config_key::kServerUser);
  client.password = config.get_value_into<std::string>(config_key::kServerPassword);
  client.graph_name = config.get_value_into<std::string>(config_key::kImportGraphName);
  client.batch_size = config.get_value_into<int64_t>(config_key::kServerConnectionBatchSize);
  client.connect_timeout = config.get_value_into<uint32_t>(config_key::kServerConnectionTimeout);
  return settings;
}

Result<LeaderSession> login_to_leader(const ConfigManager& config) {
  ServerSettings settings = read_server_settings(config);
  const std::vector<std::string>& endpoints = settings.endpoints;
  client_lib::ClientConfig& client_config = settings.client;

  // The loop can also end by running out of endpoints, so this flag tells a found leader apart
  // from that case.
  bool found = false;
  for (const std::string& endpoint : endpoints) {
    client_config.endpoint = endpoint;
    Result<client_lib::ClientSession> probe = client_lib::login_with_config(client_config);
    if (!probe.ok()) {
      VLOG_ERROR("tools", "failed to connect to server at {}, error = {}", endpoint, probe.error());
      continue;
    }
    client_lib::CallResult<query::GetClusterLeaderResponse> leader =
        probe->client.get_cluster_leader(query::GetClusterLeaderRequest());
    if (!leader.ok()) {
      VLOG_ERROR("tools", "failed to get cluster leader response from server = {}, error = {}", endpoint,
                 leader.error());
      continue;  // the probe goes without a Logout
    }
    // From here on the configuration names the leader, built as "<ip>:<service_port>" from the
    // reply's two strings.
    client_config.endpoint = leader->ip() + ":" + leader->service_port();
    VLOG_INFO("tools", "find leader, service address = {}", client_config.endpoint);
    // A failed logout returns before found is set, so no leader login is tried.
    VELMORA_RETURN_IF_ERROR(client_lib::logout(probe->client, probe->session_id));
    found = true;
    break;
  }
  if (!found) stop_process(kNoLeader);

  // The same credentials as the probe, now sent to the leader address.
  Result<client_lib::ClientSession> session = client_lib::login_with_config(client_config);
  if (!session.ok()) stop_process(fmt::format(kLeaderLoginFailed, client_config.endpoint, session.error()));
  // The client is moved out of the session, and the session's ids and batch size are copied into
  // the result.
  return LeaderSession{std::move(session->client), session->session_id, session->graph_id,
                       session->batch_size};
}

}  // namespace velmora::zarn_direct_load
