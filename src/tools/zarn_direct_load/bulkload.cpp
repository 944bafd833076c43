/*
 * Builds the Bulkload request for an import task and sends it to the leader, turning a transport
 * failure and each reply state into its own result. send_bulkload_request reads the graph name
 * from the configuration, moves the file metadata into the request through bulkload_request, and
 * makes one call. State 1 becomes KvStorageError and state 2 becomes NotLeaderError; any other
 * state counts as success.
 */
#include "tools/zarn_direct_load/bulkload.h"

#include <utility>

#include <fmt/format.h>

#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"

namespace velmora::zarn_direct_load {
namespace {

constexpr std::string_view kTarget = "tools";

// Reply states of Bulkload that are not a success.
constexpr int32_t kStateFailed = 1;
constexpr int32_t kStateNotLeader = 2;

}  // namespace

query::BulkloadRequest bulkload_request(const std::string& task_id, const std::string& graph_name,
                                        std::vector<query::ImportFileMeta> file_metas) {
  query::BulkloadRequest request;
  request.set_task_id(task_id);
  request.set_graph_name(graph_name);
  // Reserve takes an int because protobuf repeated fields are sized by int; each meta is then
  // move-assigned into a newly added element.
  request.mutable_files()->Reserve(static_cast<int>(file_metas.size()));
  for (query::ImportFileMeta& meta : file_metas) *request.add_files() = std::move(meta);
  request.set_aux_value(0);
  return request;
}

Status send_bulkload_request(client_lib::QueryServiceClient& leader, const ConfigManager& config,
                             const std::string& task_id, std::vector<query::ImportFileMeta> file_metas) {
  VLOG_INFO(kTarget, "start sending bulkload request");
  // get_value_into stops the process when the graph name is absent or not a string, and this
  // happens before anything is sent.
  const std::string graph_name = config.get_value_into<std::string>(config_key::kImportGraphName);
  client_lib::CallResult<query::BulkloadResponse> reply =
      leader.bulkload(bulkload_request(task_id, graph_name, std::move(file_metas)));
  // A call that gets no reply at all becomes GrpcStatusError, naming the task and the transport
  // status.
  if (!reply.ok()) {
    const std::string status = reply.error().to_string();
    VLOG_ERROR(kTarget, "failed to get bulkload response, error = {}", status);
    return Err(ErrorCode::GrpcStatusError(
        fmt::format("bulkload task {} got no answer from the leader: {}", task_id, status)));
  }
  switch (reply->state()) {
    case kStateFailed:
      VLOG_ERROR(kTarget, "sent bulkload request failed, response message = {}", reply->msg());
      return Err(ErrorCode::KvStorageError(fmt::format("bulkload task {} failed on the server: {}", task_id,
                                                       reply->msg())));
    case kStateNotLeader:
      // The address is the server's word only; following it would send the
      // files' task to a peer that nobody configured.
      VLOG_WARN(kTarget, "bulkload request was sent to follower, leader address is {}", reply->msg());
      return Err(ErrorCode::NotLeaderError(fmt::format(
          "bulkload task {} was sent to a follower, leader address is {}", task_id, reply->msg())));
    // Any state other than 1 and 2, including a value this code does not list, is treated as
    // success.
    default:
      VLOG_INFO(kTarget, "successfully sent bulkload request, response message = {}", reply->msg());
      return ok_status();
  }
}

}  // namespace velmora::zarn_direct_load
