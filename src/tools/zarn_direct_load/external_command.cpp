#include "tools/zarn_direct_load/external_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/driver_settings.h"

namespace velmora::zarn_direct_load {
namespace {

constexpr std::string_view kTarget = "tools";

std::error_code last_error() { return {errno, std::system_category()}; }

// An owned file descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  void reset() {
    // close() is not retried on EINTR: on Linux the descriptor is released
    // even then, and a retry could close one that another thread just got.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above the three standard descriptors. When the driver runs with
// one of them closed, a pipe end can land on it, and the child's dup2 onto
// that same number would neither clear close-on-exec nor keep the other
// redirections apart.
std::error_code lift_above_stdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return last_error();
  fd = Fd(moved);
  return {};
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::error_code make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_error();
  pipe.read_end = Fd(fds[0]);
  pipe.write_end = Fd(fds[1]);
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
  // /dev/null, an empty signal mask and the default SIGPIPE action (the
  // driver's gRPC runtime ignores SIGPIPE, and an ignored signal stays
  // ignored across exec).
  int configure(int stdout_fd, int stderr_fd) {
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
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads what is there now; closes `fd` at end of file.
std::error_code read_available(Fd& fd, std::string& into) {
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

// Reads both pipes to their end, whichever has data first.
std::error_code drain(Fd& out, Fd& err, CommandOutput& output) {
  while (out.valid() || err.valid()) {
    // poll skips entries with a negative descriptor, so a closed pipe stays
    // in its slot.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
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
  std::string_view spawn_failure;  // then ", error = " and the I/O error text
  std::string_view finished;       // then ", time usage = " and the elapsed time
  std::string_view output;         // then ", stdout:\n" and the standard output
  std::string_view failure;        // then ", stderr:\n" and the standard error
};

// Indexed by Script.
constexpr ScriptTexts kScriptTexts[] = {
    {"main.py", "failed to execute pyspark sorting program", "finished sorting csv", "sorting output",
     "sorting csv FAILED"},
    {"index.py", "failed to execute pyspark sorting program", "finished sorting csv", "sorting output",
     "sorting encoded csv FAILED"},
    {"upload.py", "failed to execute python uploading program", "finished uploading", "uploading output",
     "uploading sst FAILED"},
};

const ScriptTexts& texts_of(Script script) { return kScriptTexts[static_cast<size_t>(script)]; }

// Stops unless `bytes` is valid UTF-8; the message names the stream and the
// script.
void require_utf8(const std::string& bytes, std::string_view stream, const std::string& script_path) {
  if (text::is_valid_utf8(bytes)) return;
  stop_process(fmt::format("the {} of the script {} is not valid UTF-8", stream, text::quoted(script_path)));
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  assert(!argv.empty());
  Pipe out;
  Pipe err;
  if (std::error_code ec = make_pipe(out)) return ec;
  if (std::error_code ec = make_pipe(err)) return ec;

  SpawnSetup setup;
  if (int rc = setup.configure(out.write_end.get(), err.write_end.get())) {
    return std::error_code(rc, std::system_category());
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], setup.actions(), setup.attr(), cargv.data(), environ);
  // Only the child writes into the pipes; our write ends must go, or the
  // reads below would never see end of file.
  out.write_end.reset();
  err.write_end.reset();
  if (rc != 0) return std::error_code(rc, std::system_category());

  CommandOutput output;
  const std::error_code drained = drain(out.read_end, err.read_end, output);
  // After a read failure the pipes close, so a child still writing gets
  // EPIPE and ends; it is reaped either way.
  out.read_end.reset();
  err.read_end.reset();
  const std::error_code waited = wait_for(pid, output.wait_status);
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

  CommandResult result = run_command(argv);
  if (const std::error_code* ec = std::get_if<std::error_code>(&result)) {
    stop_process(fmt::format("{}, error = {}", texts.spawn_failure, io_error_text(*ec)));
  }
  const CommandOutput& output = std::get<CommandOutput>(result);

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

  CommandResult result = run_command({"sudo", "chown", "-R", owner + ":" + owner, target_dir});
  if (const std::error_code* ec = std::get_if<std::error_code>(&result)) return Err(from_io_error(*ec));
  const CommandOutput& output = std::get<CommandOutput>(result);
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
