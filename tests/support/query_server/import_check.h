#pragma once

// The server side of an import task's files: the loader puts them in
// <import folder>/<task id>/<file name>.sst and lists each with its CRC-32 and
// size; the server checks them before it loads them.

#include <filesystem>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "common/error/result.h"
#include "common/proto/query.pb.h"

namespace velmora::testing {

using ImportFileList = google::protobuf::RepeatedPtrField<query::ImportFileMeta>;

// The folder of task `task_id` in `import_dir`. Fails with
// InvalidRequestError unless the id is one plain folder name (not empty,
// not "." or "..", no "/" and no NUL byte), so that no id reaches outside
// the import folder.
Result<std::filesystem::path> task_folder(const std::filesystem::path& import_dir, std::string_view task_id);

// The paths of the listed files, in list order, once every one of them
// exists in the task's folder as a regular file with the listed size and
// CRC-32. Fails with a message that names each offending file and what is
// wrong with it ("missing", its size or CRC-32 against the listed one), or
// the bad task id or file name (a name must be a plain file name as a task
// id is; a name listed twice is refused too). An empty list passes when the
// task folder exists. Reads every listed file once.
Result<std::vector<std::filesystem::path>> check_import_files(const std::filesystem::path& import_dir,
                                                              std::string_view task_id,
                                                              const ImportFileList& files);

}  // namespace velmora::testing
