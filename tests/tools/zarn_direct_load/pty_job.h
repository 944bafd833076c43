#pragma once

// A program run as a job of a pseudo-terminal of its own, the way an
// interactive shell runs it: a small "shell" process leads the terminal's
// session and runs the program in a process group of its own, in the
// foreground (it may read the terminal; Ctrl-C and Ctrl-Z reach it) or in
// the background. The test types at the terminal, reads what it shows, and
// hears from the shell when the job stops or ends (Linux only).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::zarn_direct_load::testing_util {

class PtyJob {
 public:
  enum class Place { kForeground, kBackground };

  // What the shell reports.
  struct Event {
    bool stopped = false;  // the job stopped (it ended otherwise)
    int wait_status = 0;   // of the job, once it ended
  };

  // Starts `argv` (argv[0] a path) in `cwd` with this process's
  // environment, every signal at its default and none blocked. nullopt when
  // the terminal or the processes cannot be made.
  static std::optional<PtyJob> start(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                     Place place) {
    PtyJob job;
    int slave = -1;
    if (::openpty(&job.master_, &slave, nullptr, nullptr, nullptr) != 0) return std::nullopt;
    int report[2], control[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = cwd.native();

    // Between fork and exec only async-signal-safe calls: this process may
    // have threads.
    job.shell_ = ::fork();
    if (job.shell_ < 0) return std::nullopt;
    if (job.shell_ == 0) {
      ::setsid();
      if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(120);
      const pid_t child = ::fork();
      if (child == 0) {
        ::setpgid(0, 0);
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0 || ::chdir(dir.c_str()) != 0) {
          ::_exit(121);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
      }
      // As a shell does: its own job control signals ignored, so that
      // taking the terminal back from a stopped job does not stop it.
      struct sigaction ign = {};
      ign.sa_handler = SIG_IGN;
      for (int sig : {SIGTTOU, SIGTTIN, SIGTSTP, SIGINT, SIGQUIT}) (void)::sigaction(sig, &ign, nullptr);
      ::setpgid(child, child);
      if (place == Place::kForeground) ::tcsetpgrp(slave, child);
      (void)!::write(go[1], "g", 1);
      (void)!::write(report[1], &child, sizeof child);
      for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) < 0) {
          if (errno == EINTR) continue;
          ::_exit(122);
        }
        if (WIFSTOPPED(status)) {
          ::tcsetpgrp(slave, ::getpgrp());
          const char stopped = 'S';
          (void)!::write(report[1], &stopped, 1);
          char resume;
          if (::read(control[0], &resume, 1) != 1) ::_exit(123);
          ::tcsetpgrp(slave, child);
          ::kill(-child, SIGCONT);
          continue;
        }
        const char ended = 'E';
        (void)!::write(report[1], &ended, 1);
        (void)!::write(report[1], &status, sizeof status);
        ::_exit(0);
      }
    }
    ::close(slave);
    ::close(report[1]);
    ::close(control[0]);
    ::close(go[0]);
    ::close(go[1]);
    job.report_ = report[0];
    job.control_ = control[1];
    if (::read(job.report_, &job.job_, sizeof job.job_) != sizeof job.job_) return std::nullopt;
    return job;
  }

  PtyJob(PtyJob&& other) noexcept
      : master_(std::exchange(other.master_, -1)),
        report_(std::exchange(other.report_, -1)),
        control_(std::exchange(other.control_, -1)),
        shell_(std::exchange(other.shell_, -1)),
        job_(std::exchange(other.job_, -1)),
        output_(std::move(other.output_)),
        pending_(std::move(other.pending_)),
        hung_up_(other.hung_up_) {}
  PtyJob(const PtyJob&) = delete;
  PtyJob& operator=(const PtyJob&) = delete;
  PtyJob& operator=(PtyJob&&) = delete;

  // A job still there is killed, with its shell.
  ~PtyJob() {
    if (job_ > 0) ::kill(-job_, SIGKILL);
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      int status;
      while (::waitpid(shell_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {master_, report_, control_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The job's process id, which is also its process group.
  pid_t job() const { return job_; }

  // Everything the terminal has shown so far.
  const std::string& output() const { return output_; }

  // Keys typed at the terminal ("\r" for Enter, "\x03" for Ctrl-C, "\x1a"
  // for Ctrl-Z).
  void type(std::string_view keys) const { (void)!::write(master_, keys.data(), keys.size()); }

  // Reads the terminal until it has shown `text`; false when it did not
  // within `limit`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (!pump(deadline, false)) return false;
    }
    return true;
  }

  // The shell's next report, reading the terminal meanwhile; nullopt when
  // none came within `limit`.
  std::optional<Event> next_event(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pending_) {
      if (!pump(deadline, true)) return std::nullopt;
    }
    Event event = *pending_;
    pending_.reset();
    if (!event.stopped) job_ = -1;
    return event;
  }

  // As "fg" after a stop: the shell gives the job the terminal (also one
  // started in the background) and sends its group SIGCONT.
  void resume() const { (void)!::write(control_, "c", 1); }

 private:
  PtyJob() = default;

  // One wait for the terminal or (with `reports`) the shell; false once the
  // deadline has passed.
  bool pump(std::chrono::steady_clock::time_point deadline, bool reports) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{hung_up_ ? -1 : master_, POLLIN, 0}, {reports ? report_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) return errno == EINTR;
    if (fds[0].revents != 0) {
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        hung_up_ = true;  // nothing holds the terminal any more
      }
    }
    if (fds[1].revents != 0) {
      char kind = 0;
      if (::read(report_, &kind, 1) == 1) {
        Event event;
        event.stopped = kind == 'S';
        if (!event.stopped && ::read(report_, &event.wait_status, sizeof event.wait_status) != sizeof(int)) {
          event.wait_status = -1;
        }
        pending_ = event;
      }
    }
    return true;
  }

  int master_ = -1;
  int report_ = -1;
  int control_ = -1;
  pid_t shell_ = -1;
  pid_t job_ = -1;
  std::string output_;
  std::optional<Event> pending_;
  bool hung_up_ = false;
};

}  // namespace velmora::zarn_direct_load::testing_util
