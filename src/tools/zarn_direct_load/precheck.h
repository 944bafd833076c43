#pragma once

// The pre-check: every configured server verifies the files of a bulk-load
// task before the leader is asked to load them.

#include <string>
#include <vector>

#include "common/proto/query.pb.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

// The request one server gets: the task id and a copy of every meta, in
// order; nothing of a login session.
query::CheckImportFilesRequest check_import_files_request(const std::string& task_id,
                                                          const std::vector<query::ImportFileMeta>& file_metas);

// Asks the servers of server_endpoints (read_server_settings), one after
// another in their order: log in (login_with_config), send CheckImportFiles
// on that connection, and on success log INFO "successfully verified the
// integrity of import files on server <piece>" (target "tools") and close the
// connection without a Logout. Returns only when every server has passed.
//
// Stops the process at the first failure, before any later server is
// contacted: "failed to connect to server at <piece>, error = <error>",
// "failed to get check import files response from server <piece>, error =
// <status text>", or "check import file failed on server <piece>, error =
// <msg>" for a reply without success (a reply without fields included).
void precheck(const ConfigManager& config, const std::string& task_id,
              const std::vector<query::ImportFileMeta>& file_metas);

}  // namespace velmora::zarn_direct_load
