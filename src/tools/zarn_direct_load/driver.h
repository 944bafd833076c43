#pragma once

// The run driver of zarn_direct_load: one load from the command line to the
// final line.

namespace velmora::zarn_direct_load {

// Runs one load and returns the exit status. In this order: the command line
// (-c/--config-file, default ./config/tools_config.toml), the configuration,
// logging, the task runtime (performance_pool_size workers), the leader
// login, the schema fetch; the checks before any work (the stage switches
// and the keys the checks need are read, the CSV dialect is checked when the
// run sorts or converts, and the removal guard passes every folder the run
// will remove, up to the finish's removal of the temporary folder); the
// locks of the work folders against other runs (run_lock.h), held to the
// end; the work folders and the schema files; then the sort script
// (import_do_sort_csv); the conversion stage, the index sort script and the
// index SST stage (import_do_encode_kv); the upload, the pre-check and the
// bulk-load request (import_do_upload_and_bulkload); and the finish: the
// leader's logout, the removal of the temporary folder
// (import_remove_tmp_dir) and INFO "zarn_direct_load done, total time usage
// = <elapsed>".
//
// Exit status: 0 after a successful run or --help; 2 for a command line that
// does not parse (nothing else runs in either case); 1 for an error, after
// "Error: " and its debug form on standard error, without logout and with
// the temporary folder left in place. A bulk load that the leader did not
// accept is such an error too, reported after its log line and the logout.
// Conditions the run cannot go on from stop the process inside the step
// with a message on standard error (stop_process): among them a missing or
// mistyped key, a CSV dialect that no file can be read with, a folder that
// the removal guard refuses (it keeps, besides its own list, the folders of
// the raw input that the sort reads, make_removal_guard), a sorted index
// folder that is a link for a run that converts without sorting, a work
// folder in use by another run or whose lock file is no file of its own,
// and a folder that the run would read as the finished work of a stage
// that left its mark unfinished (stop_on_unfinished_stage), all before
// anything on disk changed. Queued log lines are written out before every
// end, stops included.
//
// A standard descriptor (0, 1, 2) that the process was started without is
// opened on /dev/null first, so that no file of the run gets its number.
//
// Signals: SIGPIPE is ignored from the start, so a closed standard output
// gives the stop "failed printing to stdout: <error>" instead of a death by
// the signal. While an external command runs (the three scripts, the owner
// change), a SIGINT or SIGTERM is sent on to it (to a script's process
// group, followed by SIGCONT, when it has one of its own: only when the
// process has no controlling terminal, run_script), and once the command has
// ended the run stops (exit status 101, no logout, no clean-up) with "the
// run was interrupted by <signal> while <command> ran; ..." (run_script,
// change_owner). Outside the commands SIGINT and SIGTERM keep their actions.
int run(int argc, const char* const* argv);

}  // namespace velmora::zarn_direct_load
