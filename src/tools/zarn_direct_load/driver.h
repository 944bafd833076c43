#pragma once

// The run driver of zarn_direct_load: one load from the command line to the
// final line.

namespace velmora::zarn_direct_load {

// Runs one load and returns the exit status. In this order: the command line
// (-c/--config-file, default ./config/tools_config.toml), the configuration,
// logging, the task runtime (performance_pool_size workers), the leader
// login, the schema fetch, the work folders and the schema files; then the
// sort script (import_do_sort_csv); the conversion stage, the index sort
// script and the index SST stage (import_do_encode_kv); the upload, the
// pre-check and the bulk-load request (import_do_upload_and_bulkload); and
// the finish: the leader's logout, the removal of the temporary folder
// (import_remove_tmp_dir) and INFO "zarn_direct_load done, total time usage
// = <elapsed>".
//
// Exit status: 0 after a successful run or --help; 2 for a command line that
// does not parse (nothing else runs in either case); 1 for an error, after
// "Error: " and its debug form on standard error, without logout and with
// the temporary folder left in place. A bulk load that the leader did not
// accept is such an error too, reported after its log line and the logout.
// Conditions the run cannot go on from stop the process inside the step
// with a message on standard error (stop_process). Queued log lines are
// written out before every end, stops included.
int run(int argc, const char* const* argv);

}  // namespace velmora::zarn_direct_load
