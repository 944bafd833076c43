#pragma once

// External programs run by the driver: the sort, index sort and upload
// scripts, and the owner change of the server import folder.
//
// A command runs without a shell: the program is looked up on the search path
// of the process's environment, and it inherits that environment and the
// working directory. Its standard input is empty (/dev/null); its standard
// output and standard error are captured in full, both drained at once so a
// child that fills one pipe while the other is being read cannot stall.
// There is no time limit: the run ends when the child has ended and both
// outputs are closed. None of the driver's own descriptors reach the child.
// The signal mask and SIGPIPE are reset to defaults in the child, and the
// child leads a process group of its own (its pgid is its pid), so that a
// signal meant for the whole command reaches everything it started, unless
// the caller keeps it in the driver's group (ProcessGroup).
//
// Every child finds the driver's process id in its environment, under
// kEndWithParentVariable: the loader's scripts and zarn_sort take it as the
// request to end when the driver ends (even by SIGKILL), and as the way to
// see that it has ended already. A program started by hand has no such
// variable and runs to its end whatever becomes of its starter.

#include <chrono>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/error/result.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load {

// The variable that tells a child which process started it and wants it to
// end with it: the starter's process id in decimal (read by zarn_sort, as
// zarn_sort.h spells it, and by the scripts' loader_common.py).
inline constexpr char kEndWithParentVariable[] = "ZARN_END_WITH_PARENT";

// A finished child.
struct CommandOutput {
  int wait_status = 0;  // raw, as waitpid reports it
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The first SIGINT or SIGTERM sent on to the child (StopSignals::kForward);
  // 0 when none was.
  int interrupted_by = 0;
  // The child led a process group of its own, and signals went to the whole
  // group; otherwise it was in the caller's group and they went to it alone.
  bool own_group = false;

  // Ended normally with exit code 0; a child ended by a signal is a failure.
  bool success() const { return wait_status == 0; }
};

// The finished child, or the I/O error that kept it from being started or
// its outputs from being collected.
using CommandResult = std::variant<CommandOutput, std::error_code>;

// What a run does with a SIGINT or SIGTERM that the process receives while
// the child is alive.
enum class StopSignals {
  // Nothing: the signals keep their actions (by default they end the
  // process, and the child, in a group of its own, goes on).
  kUntouched,
  // Sent on to the child's process group (or to the child alone,
  // ProcessGroup), and the run goes on until the child has ended and been
  // reaped; CommandOutput::interrupted_by tells. A group gets SIGCONT after
  // each signal: a member that is stopped (as by a read at a terminal it
  // does not hold) would keep a signal that it handles pending, and the run
  // would wait for it forever.
  // From before the spawn until the reap, handlers of SIGINT and SIGTERM
  // record every such signal (on whichever thread it lands) and the run
  // sends each on, so none is lost and none ends the process first; the
  // previous actions are back before the call returns. A signal whose
  // action was "ignore" stays ignored. A signal that came when there was no
  // child to send it to (the spawn failed, or the child was already reaped)
  // is raised again under the restored action, so it does what it would
  // have done without the handlers. The handlers are process-wide: runs
  // with kForward take turns (a second one waits for the first to end).
  kForward,
};

// Where the child runs.
enum class ProcessGroup {
  // A process group of its own, led by the child; forwarded signals go to
  // the whole group.
  kOwn,
  // The caller's process group, and with it the caller's terminal, as for a
  // command that may have to ask the user something there; forwarded
  // signals go to the child alone.
  kCallers,
  // The caller's group while the caller has a controlling terminal, in its
  // foreground or its background, so that the command is part of the
  // caller's job: it may ask at the terminal (a copy program's password
  // prompt; in the background its read stops the whole job, which the shell
  // then shows stopped and "fg" resumes), and the terminal's Ctrl-C and
  // Ctrl-Z reach it with the caller. Without one (started by setsid, cron or
  // a service, or after the terminal hung up) a group of its own, as kOwn.
  kOwnUnlessTerminal,
};

// Runs `argv[0]` (looked up on the search path) with the arguments
// `argv[1..]` and waits for it. `argv` must not be empty. Interrupted system
// calls are restarted. Thread-safe: the pipes are made close-on-exec
// atomically, so a command started by another thread never holds them.
CommandResult run_command(const std::vector<std::string>& argv,
                          StopSignals stop_signals = StopSignals::kUntouched,
                          ProcessGroup group = ProcessGroup::kOwn);

// Debug form of a finished child:
//   Output { status: ExitStatus(unix_wait_status(256)), stdout: "", stderr: "no\n" }
// where each stream is quoted (text::quoted) when it is valid UTF-8 and
// otherwise the list of its byte values, as [104, 105].
std::string output_debug_form(const CommandOutput& output);

// The three scripts of a load, run as "python" <script path> <arguments>.
enum class Script { kSort, kIndexSort, kUpload };

// Runs a script to its end, for the stage that began at `stage_start` (the
// caller logs the stage's start line and takes the instant right after it).
// The script path is import_python_path (read now, required to be a TOML
// string) joined with main.py, index.py or upload.py; `args` follow it: the
// configuration path for the sort scripts, the task id and the configuration
// path for the upload script.
//
// Logs, target "tools": INFO "<finished text>, time usage = <elapsed>", then
// INFO "<output text>, stdout:\n<stdout>", both also when the script failed.
// Standard output is decoded only when that INFO line is enabled.
//
// Stops the process (stop_process, which flushes the logs) when the script
// cannot be started ("<spawn text>, error = <I/O error text>"), when it does
// not end with status 0 ("<failure text>, stderr:\n<stderr>"), or when an
// output to be shown is not valid UTF-8 (naming the stream and the script).
// Returns only after a successful run.
//
// The script runs as ProcessGroup::kOwnUnlessTerminal. A SIGINT or SIGTERM
// while it runs is sent on to its process group (with SIGCONT after it), or
// to the script alone when it shares the driver's job (StopSignals::kForward);
// once the script has ended the process stops, before any of the lines
// above, with "the run was interrupted by SIGTERM while the sort script
// \"<script path>\" ran; its process group was sent SIGTERM" (or "it was
// sent SIGTERM"; index sort script, upload script; SIGINT alike).
void run_script(const ConfigManager& config, Script script, const std::vector<std::string>& args,
                std::chrono::steady_clock::time_point stage_start);

// Changes the owner of `target_dir` with everything in it: runs
// "sudo" "chown" "-R" "<owner>:<owner>" <target_dir>. Logs INFO
// "start changing owner of <target> to <owner>" (both quoted) first, then
// INFO "finished changing owner of ..." with the same two texts when the
// command succeeded, or ERROR "error executing chown command <Output debug
// form>" when it failed; a failed command is not an error for the caller.
// Returns the IoError of the I/O error when the command could not be run.
// The command runs in the driver's process group (ProcessGroup::kCallers),
// so that sudo can ask for a password on the terminal. A SIGINT or SIGTERM
// while it runs is sent on to it, and the process then stops with "the run
// was interrupted by SIGTERM while the owner change of <target> to <owner>
// ran; it was sent SIGTERM" (both quoted).
Status change_owner(const std::string& target_dir, const std::string& owner);

}  // namespace velmora::zarn_direct_load
