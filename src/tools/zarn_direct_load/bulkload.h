#pragma once

// The bulk-load request: the leader is asked to load the files of one task.

#include <string>
#include <vector>

#include "common/client_lib/query_service_client.h"
#include "common/error/result.h"
#include "common/proto/query.pb.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

// The request as the leader gets it: task id, graph name (an empty one is not
// written on the wire), the metas in their order, and field 4 present with 0.
query::BulkloadRequest bulkload_request(const std::string& task_id, const std::string& graph_name,
                                        std::vector<query::ImportFileMeta> file_metas);

// Logs INFO "start sending bulkload request", reads import_graph_name, sends
// the request once on the leader's client and logs the outcome (target
// "tools"):
//   call failed  ERROR "failed to get bulkload response, error = <status text>"
//   state 1      ERROR "sent bulkload request failed, response message = <msg>"
//   state 2      WARN  "bulkload request was sent to follower, leader address is <msg>"
//   otherwise    INFO  "successfully sent bulkload request, response message = <msg>"
// The address of a state 2 reply is only logged: nothing is sent to it.
//
// Returns success only for the last row. A request that was not accepted
// is an error, so that the run does not end as if the data were loaded:
//   call failed  GrpcStatusError "bulkload task <id> got no answer from the leader: <status text>"
//   state 1      KvStorageError  "bulkload task <id> failed on the server: <msg>"
//   state 2      NotLeaderError  "bulkload task <id> was sent to a follower, leader address is <msg>"
Status send_bulkload_request(client_lib::QueryServiceClient& leader, const ConfigManager& config,
                             const std::string& task_id, std::vector<query::ImportFileMeta> file_metas);

}  // namespace velmora::zarn_direct_load
