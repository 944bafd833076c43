#include "tools/zarn_direct_load/external_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/util/unique_fd.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/driver_settings.h"

namespace velmora::zarn_direct_load {
namespace {

constexpr std::string_view kTarget = "tools";

std::error_code last_error() { return {errno, std::system_category()}; }

// Moves `fd` above the three standard descriptors. When the driver runs with
// one of them closed, a pipe end can land on it, and the child's dup2 onto
// that same number would neither clear close-on-exec nor keep the other
// redirections apart.
std::error_code lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return last_error();
  fd = UniqueFd(moved);
  return {};
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::error_code make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  pipe.read_end = UniqueFd(fds[0]);
  pipe.write_end = UniqueFd(fds[1]);
  if (std::error_code ec = lift_above_stdio(pipe.read_end)) return ec;
  return lift_above_stdio(pipe.write_end);
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard output and error into the pipes, standard input from
  // /dev/null, an empty signal mask, the default SIGPIPE action (the driver
  // ignores SIGPIPE, and an ignored signal stays ignored across exec) and,
  // with `own_group`, a process group of the child's own.
  int configure(int stdout_fd, int stderr_fd, bool own_group) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
    sigset_t mask;
    sigemptyset(&mask);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &mask)) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      if (int rc = ::posix_spawnattr_setpgroup(&attr_, 0)) return rc;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// SIGINT and SIGTERM while a command runs with StopSignals::kForward.
//
// The handler only writes the signal's number as one byte into a self-pipe;
// the run polls the pipe's read end beside the child's outputs and sends
// each signal on to the child's process group. The kernel may run the
// handler on any thread (the runtime and gRPC have threads of their own),
// and the pipe is what brings the signal to the thread that runs the child.
class StopSignalForwarding {
 public:
  StopSignalForwarding() : turn_(turn_mutex()) {}
  ~StopSignalForwarding() { restore(); }
  StopSignalForwarding(const StopSignalForwarding&) = delete;
  StopSignalForwarding& operator=(const StopSignalForwarding&) = delete;

  // Installs the handlers over every action that is not "ignore".
  std::error_code start() {
    if (std::error_code ec = open_signal_pipe()) return ec;
    // Left over from an earlier run, whose child is long gone.
    take_recorded([](int) {});
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0) return last_error();
      if (previous_[i].sa_handler == SIG_IGN) continue;
      struct sigaction record = {};
      record.sa_handler = record_signal;
      sigfillset(&record.sa_mask);
      record.sa_flags = SA_RESTART;
      if (::sigaction(kSignals[i], &record, nullptr) != 0) return last_error();
      installed_[i] = true;
    }
    return {};
  }

  int read_fd() const { return g_signal_read_fd; }

  // Sends every signal recorded so far to `target`, as kill() takes it: the
  // child's pid, or its negation for the child's process group. The child is
  // not yet reaped, so the id cannot stand for another process. A group gets
  // SIGCONT after each signal: stopped as a whole (a read at the terminal
  // outside the foreground, SIGSTOP), its members keep a handled signal
  // pending and never end, and no shell sees that group to continue it.
  void forward(pid_t target, int& first) {
    take_recorded([&](int signo) {
      if (first == 0) first = signo;
      // Fails only when the child or its group is gone already; nothing to
      // send then.
      (void)::kill(target, signo);
      if (target < 0) (void)::kill(target, SIGCONT);
    });
  }

  // Puts the previous actions back. A signal still recorded when nothing
  // was sent on had no child to go to: it is raised again, to do what it
  // would have done without the handler.
  void finish(bool forwarded) {
    restore();
    int late = 0;
    take_recorded([&](int signo) {
      if (late == 0) late = signo;
    });
    if (late != 0 && !forwarded) ::raise(late);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};

  // The self-pipe, made once and never closed: a handler that runs late on
  // another thread must not write into a descriptor number reused since.
  static inline int g_signal_read_fd = -1;
  static inline std::atomic<int> g_signal_write_fd{-1};

  static std::mutex& turn_mutex() {
    static std::mutex m;
    return m;
  }

  static void record_signal(int signo) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe already holds signals to send on; this one may go.
    [[maybe_unused]] const ssize_t n = ::write(g_signal_write_fd.load(std::memory_order_relaxed), &byte, 1);
    errno = saved_errno;
  }

  // Called with the turn held.
  static std::error_code open_signal_pipe() {
    if (g_signal_read_fd >= 0) return {};
    Pipe pipe;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return last_error();
    pipe.read_end = UniqueFd(fds[0]);
    pipe.write_end = UniqueFd(fds[1]);
    // Above the standard descriptors, or a closed standard output would be
    // this pipe for everything the driver prints.
    if (std::error_code ec = lift_above_stdio(pipe.read_end)) return ec;
    if (std::error_code ec = lift_above_stdio(pipe.write_end)) return ec;
    g_signal_read_fd = pipe.read_end.release();
    g_signal_write_fd.store(pipe.write_end.release(), std::memory_order_relaxed);
    return {};
  }

  template <typename Each>
  static void take_recorded(Each each) {
    unsigned char bytes[64];
    for (;;) {
      const ssize_t n = ::read(g_signal_read_fd, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: nothing more recorded
      for (ssize_t i = 0; i < n; ++i) each(static_cast<int>(bytes[i]));
    }
  }

  void restore() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) (void)::sigaction(kSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }

  std::unique_lock<std::mutex> turn_;
  struct sigaction previous_[std::size(kSignals)] = {};
  bool installed_[std::size(kSignals)] = {};
};

// Reads what is there now; closes `fd` at end of file.
std::error_code read_available(UniqueFd& fd, std::string& into) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) {
      fd.reset();
    } else {
      into.append(buf, static_cast<size_t>(n));
    }
    return {};
  }
}

// Reads both pipes to their end, whichever has data first, and sends on the
// stop signals recorded meanwhile (when `forwarding` is set) to
// `signal_target` (StopSignalForwarding::forward).
std::error_code drain(UniqueFd& out, UniqueFd& err, StopSignalForwarding* forwarding, pid_t signal_target,
                      CommandOutput& output) {
  while (out.valid() || err.valid()) {
    // poll skips entries with a negative descriptor, so a closed pipe stays
    // in its slot.
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (forwarding != nullptr) fds[2].fd = forwarding->read_fd();
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (fds[2].revents != 0) forwarding->forward(signal_target, output.interrupted_by);
    // POLLHUP and POLLERR also end in read(): it reports end of file or the
    // error.
    if (fds[0].revents != 0) {
      if (std::error_code ec = read_available(out, output.stdout_bytes)) return ec;
    }
    if (fds[1].revents != 0) {
      if (std::error_code ec = read_available(err, output.stderr_bytes)) return ec;
    }
  }
  return {};
}

std::error_code wait_for(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return {};
    if (errno != EINTR) return last_error();
  }
}

// How long the wait for a child that closed its outputs but lives on sleeps
// between two looks, listening for stop signals meanwhile.
constexpr int kForwardingWaitMillis = 100;

// wait_for, sending on the stop signals recorded until the child is reaped.
std::error_code wait_forwarding(pid_t pid, pid_t signal_target, StopSignalForwarding& forwarding,
                                CommandOutput& output) {
  for (;;) {
    const pid_t reaped = ::waitpid(pid, &output.wait_status, WNOHANG);
    if (reaped == pid) return {};
    if (reaped < 0 && errno != EINTR) return last_error();
    pollfd signals = {forwarding.read_fd(), POLLIN, 0};
    if (::poll(&signals, 1, kForwardingWaitMillis) < 0 && errno != EINTR) return last_error();
    if (signals.revents != 0) forwarding.forward(signal_target, output.interrupted_by);
  }
}

std::string_view signal_name(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

// Stops when a stop signal was sent on to the command, described by
// `command` ("the sort script \"/x/main.py\""); `receiver` says what got it
// ("its process group", "it").
void stop_if_interrupted(const CommandOutput& output, std::string_view command, std::string_view receiver) {
  if (output.interrupted_by == 0) return;
  const std::string_view name = signal_name(output.interrupted_by);
  stop_process(fmt::format("the run was interrupted by {} while {} ran; {} was sent {}", name, command, receiver,
                           name));
}

void append_stream_debug_form(std::string& out, const std::string& bytes) {
  if (text::is_valid_utf8(bytes)) {
    text::append_quoted(out, bytes);
  } else {
    text::append_byte_list(out,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
}

// The I/O error's own text, as "No such file or directory (os error 2)".
std::string io_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The fixed texts of one script, without their placeholders.
struct ScriptTexts {
  std::string_view file_name;
  std::string_view command;        // then the quoted script path
  std::string_view spawn_failure;  // then ", error = " and the I/O error text
  std::string_view finished;       // then ", time usage = " and the elapsed time
  std::string_view output;         // then ", stdout:\n" and the standard output
  std::string_view failure;        // then ", stderr:\n" and the standard error
};

// Indexed by Script.
constexpr ScriptTexts kScriptTexts[] = {
    {"main.py", "sort script", "failed to execute pyspark sorting program", "finished sorting csv",
     "sorting output", "sorting csv FAILED"},
    {"index.py", "index sort script", "failed to execute pyspark sorting program", "finished sorting csv",
     "sorting output", "sorting encoded csv FAILED"},
    {"upload.py", "upload script", "failed to execute python uploading program", "finished uploading",
     "uploading output", "uploading sst FAILED"},
};

const ScriptTexts& texts_of(Script script) { return kScriptTexts[static_cast<size_t>(script)]; }

// Stops unless `bytes` is valid UTF-8; the message names the stream and the
// script.
void require_utf8(const std::string& bytes, std::string_view stream, const std::string& script_path) {
  if (text::is_valid_utf8(bytes)) return;
  stop_process(fmt::format("the {} of the script {} is not valid UTF-8", stream, text::quoted(script_path)));
}

// Whether this process has a controlling terminal. A terminal that hung up
// is no longer anyone's: the open fails then, as it does without one.
// Whatever the process's group is, foreground or background, it is a job
// of that terminal's session, since the terminal is the session's.
bool has_controlling_terminal() {
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (tty < 0) return false;
  ::close(tty);
  return true;
}

bool runs_in_own_group(ProcessGroup group) {
  switch (group) {
    case ProcessGroup::kOwn:
      return true;
    case ProcessGroup::kCallers:
      return false;
    case ProcessGroup::kOwnUnlessTerminal:
      return !has_controlling_terminal();
  }
  return true;
}

// The environment of every child: this process's, with
// kEndWithParentVariable naming this process (in place of one it may have
// inherited itself, which named another).
class ChildEnvironment {
 public:
  ChildEnvironment() {
    const std::string_view name = kEndWithParentVariable;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') continue;
      pointers_.push_back(*entry);
    }
    own_ = fmt::format("{}={}", name, static_cast<long>(::getpid()));
    pointers_.push_back(own_.data());
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char* const* get() const { return pointers_.data(); }

 private:
  std::string own_;
  std::vector<char*> pointers_;
};

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, StopSignals stop_signals, ProcessGroup group) {
  assert(!argv.empty());
  Pipe out;
  Pipe err;
  if (std::error_code ec = make_pipe(out)) return ec;
  if (std::error_code ec = make_pipe(err)) return ec;

  const bool own_group = runs_in_own_group(group);
  SpawnSetup setup;
  if (int rc = setup.configure(out.write_end.get(), err.write_end.get(), own_group)) {
    return std::error_code(rc, std::system_category());
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);

  // In place before the spawn, so a signal right after it is sent on too.
  std::optional<StopSignalForwarding> forwarding;
  if (stop_signals == StopSignals::kForward) {
    forwarding.emplace();
    if (std::error_code ec = forwarding->start()) {
      forwarding->finish(false);
      return ec;
    }
  }

  const ChildEnvironment environment;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], setup.actions(), setup.attr(), cargv.data(), environment.get());
  // Only the child writes into the pipes; our write ends must go, or the
  // reads below would never see end of file.
  out.write_end.reset();
  err.write_end.reset();
  if (rc != 0) {
    if (forwarding) forwarding->finish(false);
    return std::error_code(rc, std::system_category());
  }

  CommandOutput output;
  output.own_group = own_group;
  const pid_t signal_target = own_group ? -pid : pid;
  const std::error_code drained =
      drain(out.read_end, err.read_end, forwarding ? &*forwarding : nullptr, signal_target, output);
  // After a read failure the pipes close, so a child still writing gets
  // EPIPE and ends; it is reaped either way.
  out.read_end.reset();
  err.read_end.reset();
  const std::error_code waited =
      forwarding ? wait_forwarding(pid, signal_target, *forwarding, output) : wait_for(pid, output.wait_status);
  if (forwarding) forwarding->finish(output.interrupted_by != 0);
  if (drained) return drained;
  if (waited) return waited;
  return output;
}

std::string output_debug_form(const CommandOutput& output) {
  std::string out = fmt::format("Output {{ status: ExitStatus(unix_wait_status({})), stdout: ", output.wait_status);
  append_stream_debug_form(out, output.stdout_bytes);
  out += ", stderr: ";
  append_stream_debug_form(out, output.stderr_bytes);
  out += " }";
  return out;
}

void run_script(const ConfigManager& config, Script script, const std::vector<std::string>& args,
                std::chrono::steady_clock::time_point stage_start) {
  const ScriptTexts& texts = texts_of(script);
  const std::string python_path = required_string_setting(config, config_key::kImportPythonPath);
  const std::string script_path = join_path(python_path, texts.file_name).native();

  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.emplace_back("python");
  argv.push_back(script_path);
  argv.insert(argv.end(), args.begin(), args.end());

  // With a terminal the script stays in the driver's job, foreground or
  // background, so that a copy program can ask for a password there (in the
  // background its read stops the whole job, which the shell sees and "fg"
  // resumes; in a group of its own it would stop where no shell sees it),
  // and Ctrl-C and Ctrl-Z reach the whole run. Without one its group of its
  // own lets a stop signal reach everything it started.
  CommandResult result = run_command(argv, StopSignals::kForward, ProcessGroup::kOwnUnlessTerminal);
  if (const std::error_code* ec = std::get_if<std::error_code>(&result)) {
    stop_process(fmt::format("{}, error = {}", texts.spawn_failure, io_error_text(*ec)));
  }
  const CommandOutput& output = std::get<CommandOutput>(result);
  stop_if_interrupted(output, fmt::format("the {} {}", texts.command, text::quoted(script_path)),
                      output.own_group ? "its process group" : "it");

  VLOG_INFO(kTarget, "{}, time usage = {}", texts.finished,
            text::duration_text(std::chrono::steady_clock::now() - stage_start));
  // A failed script still leaves its time and its output in the log before
  // the stop.
  if (VLOG_ENABLED(velmora_log::Level::kInfo, kTarget)) {
    require_utf8(output.stdout_bytes, "standard output", script_path);
    VLOG_INFO(kTarget, "{}, stdout:\n{}", texts.output, output.stdout_bytes);
  }
  if (!output.success()) {
    require_utf8(output.stderr_bytes, "standard error", script_path);
    stop_process(fmt::format("{}, stderr:\n{}", texts.failure, output.stderr_bytes));
  }
}

Status change_owner(const std::string& target_dir, const std::string& owner) {
  const std::string quoted_target = text::quoted(target_dir);
  const std::string quoted_owner = text::quoted(owner);
  VLOG_INFO(kTarget, "start changing owner of {} to {}", quoted_target, quoted_owner);

  // sudo stays in the driver's process group: it may ask for a password on
  // the terminal, which a background group could not read (it would stop on
  // SIGTTIN, and the run with it). It starts nothing that outlives it, and a
  // signal from the terminal reaches it there as it reaches the driver.
  CommandResult result = run_command({"sudo", "chown", "-R", owner + ":" + owner, target_dir}, StopSignals::kForward,
                                     ProcessGroup::kCallers);
  if (const std::error_code* ec = std::get_if<std::error_code>(&result)) return Err(from_io_error(*ec));
  const CommandOutput& output = std::get<CommandOutput>(result);
  stop_if_interrupted(output, fmt::format("the owner change of {} to {}", quoted_target, quoted_owner), "it");
  if (!output.success()) {
    // Logged only: the files are in place, and the pre-check decides whether
    // the server can read them.
    VLOG_ERROR(kTarget, "error executing chown command {}", output_debug_form(output));
  } else {
    VLOG_INFO(kTarget, "finished changing owner of {} to {}", quoted_target, quoted_owner);
  }
  return ok_status();
}

}  // namespace velmora::zarn_direct_load
