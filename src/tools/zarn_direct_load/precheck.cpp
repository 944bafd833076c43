/*
 * Checks each configured server in order with a fresh login, reusing one client configuration
 * whose endpoint is replaced on each step. Every step sends the same task id and file metas. The
 * first failed login, failed call or unsuccessful reply stops the process, so a normal return
 * means every server has passed.
 */
#include "tools/zarn_direct_load/precheck.h"

#include <fmt/format.h>

#include "common/client_lib/client_utils.h"
#include "common/util/process_stop.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/leader.h"

namespace velmora::zarn_direct_load {

// Called once per server, so the metas are copied into a new request on each call.
query::CheckImportFilesRequest check_import_files_request(const std::string& task_id,
                                                          const std::vector<query::ImportFileMeta>& file_metas) {
  query::CheckImportFilesRequest request;
  request.set_task_id(task_id);
  // Protobuf repeated fields are sized by int, hence the cast; reserving up front avoids regrowth
  // while the metas are appended.
  request.mutable_files()->Reserve(static_cast<int>(file_metas.size()));
  for (const query::ImportFileMeta& meta : file_metas) *request.add_files() = meta;
  return request;
}

void precheck(const ConfigManager& config, const std::string& task_id,
              const std::vector<query::ImportFileMeta>& file_metas) {
  ServerSettings settings = read_server_settings(config);
  for (const std::string& endpoint : settings.endpoints) {
    // Only the endpoint changes between servers; the user, password and graph name stay as
    // read_server_settings set them.
    settings.client.endpoint = endpoint;
    // The session ends with this scope: the connection closes, and no Logout
    // is sent for it.
    Result<client_lib::ClientSession> session = client_lib::login_with_config(settings.client);
    if (!session.ok()) {
      stop_process(fmt::format("failed to connect to server at {}, error = {}", endpoint, session.error()));
    }
    client_lib::CallResult<query::CheckImportFilesResponse> reply =
        session->client.check_import_files(check_import_files_request(task_id, file_metas));
    if (!reply.ok()) {
      stop_process(fmt::format("failed to get check import files response from server {}, error = {}", endpoint,
                               reply.error()));
    }
    // The call itself succeeded, but the server rejected the files; its msg becomes the reason
    // given when the process stops.
    if (!reply->success()) {
      stop_process(fmt::format("check import file failed on server {}, error = {}", endpoint, reply->msg()));
    }
    VLOG_INFO("tools", "successfully verified the integrity of import files on server {}", endpoint);
  }
}

}  // namespace velmora::zarn_direct_load
