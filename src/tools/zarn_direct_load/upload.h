#pragma once

// The upload stage: names the bulk-load task, describes every SST file of
// T/sst and places the files where the servers take them.

#include <string>
#include <vector>

#include "common/error/result.h"
#include "common/proto/query.pb.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/driver_settings.h"

namespace velmora::zarn_direct_load {

// What the pre-check and the bulk-load request need of the upload.
struct UploadOutcome {
  std::string task_id;  // 36-character text of a fresh random version-4 UUID
  // One per entry of T/sst, in listing order, taken before anything moved.
  std::vector<query::ImportFileMeta> file_metas;
};

// Runs the stage, logging (target "tools"), in this order:
//   1. INFO "bulkload task uuid = <task id>";
//   2. the target folder: import_server_import_path / <task id>;
//   3. every entry of T/sst is checked, then its file meta taken
//      (CodeUtil::get_file_meta). Only regular files are offered, judged by
//      the entry itself (symlink_status: a link is not followed): a symbolic
//      link, a directory or any other kind of entry stops the process with
//      "<quoted path> in the sst folder is a symbolic link|a directory|not a
//      regular file; only regular sst files are uploaded", and a regular
//      file whose name ends in ".sst.partial" (an SstOutput that never
//      finished) with "<quoted path> is an unfinished sst file of a
//      conversion that did not end; run the conversion again
//      (import_do_encode_kv)". All entries are checked before the first
//      meta, so such a stop comes before anything is read, moved, copied or
//      handed to an owner, and before the pre-check. An empty T/sst stops
//      the process too, unless the run has `converted` (a conversion that
//      made no file): "the sst folder <quoted> (config import_tmp_dir) holds
//      no sst file, so nothing is left to load; ...";
//   4. INFO "start uploading sst", and the upload instant;
//   5. import_backend, compared byte for byte:
//      "remote": INFO "using remote backend mode, generated sst files will be
//        scp to remote servers", then upload.py with the task id and
//        `config_path`; the files stay in T/sst;
//      "local": the target folder is created with its parents and every
//        entry of T/sst is renamed into it under its own name, with the
//        move's mark in T from before the first rename until the last one
//        is done (a failed rename leaves it), then INFO "finished moving sst
//        files to <target quoted>, time usage = <elapsed>";
//      anything else: neither;
//   6. for every backend, when import_chown_owner is not empty, the owner
//      change of the target folder (change_owner; a failed command is only
//      logged).
//
// Errors (nothing after them runs; files moved so far stay in the target):
// the IoError of listing T/sst (either time), of reading an entry's own
// status in step 3, of creating the target, of a rename, or of starting the
// owner change; the error of get_file_meta.
// Stops the process: an absent or non-text import_server_import_path,
// import_backend or import_chown_owner; an entry of T/sst that the listing
// cannot deliver; an entry that is no regular file or is a partial sst file,
// or no entry at all without `converted` (step 3); a regular file whose name
// does not end in ".sst" (get_file_meta); a failed upload script.
Result<UploadOutcome> run_upload_stage(const ConfigManager& config, const std::string& config_path,
                                       const WorkPaths& paths, bool converted);

}  // namespace velmora::zarn_direct_load
