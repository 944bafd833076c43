#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/util/text.h"
#include "tools/zarn_sort/zarn_sort.h"

namespace {

namespace zs = velmora::zarn_sort;

// Ends the process as SIGTERM's default action does, once `starter` is no
// longer among its forebears: the kernel's signal comes only with the
// parent, which here is a wrapper that may outlive the starter. Looks once a
// second; the sort itself never waits for it.
void watch_starter(pid_t starter) {
  std::thread([starter] {
    while (zs::is_forebear(starter, ::getppid())) std::this_thread::sleep_for(std::chrono::seconds(1));
    // The default action whatever was inherited: the sort must not go on
    // to put its output in place for a starter that is gone.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // A sort is worth something only to the script that started it, when that
  // script says so: then the kernel sends SIGTERM when it ends, even by
  // SIGKILL. The signal comes when the parent *thread* that spawned this
  // process ends; the scripts start their sorts from pool threads that
  // outlive them, so it comes only with the script. A starter gone before
  // the prctl would never send it; this process then has neither the one
  // named for its parent nor among that parent's forebears (an orphan is
  // reparented). The one named may be further up: [sort] sorter_path may be
  // a wrapper that starts zarn_sort as its child; the sort then ends with
  // the wrapper by the kernel's signal, and with the starter by a watch. A
  // parent outside this process's pid namespace reads as pid 0, and no
  // starter can be seen from here: that is no ask. Run by hand, nobody
  // asks, and the sort runs on when the shell that started it goes.
  const char* told = std::getenv(zs::kEndWithParentVariable);
  if (told == nullptr || *told == '\0') return zs::run(argc, argv);
  const std::optional<pid_t> starter = zs::starter_pid(told);
  if (!starter.has_value()) {
    std::fprintf(stderr, "zarn_sort: %s %s names no process id, so it runs on whatever becomes of its starter\n",
                 zs::kEndWithParentVariable, velmora::text::quoted(told).c_str());
    return zs::run(argc, argv);
  }
  if (::getppid() == 0) {
    std::fprintf(stderr,
                 "zarn_sort: the process named in %s (pid %d) cannot be seen, since its parent lies outside its pid "
                 "namespace, so it runs on whatever becomes of its starter\n",
                 zs::kEndWithParentVariable, static_cast<int>(*starter));
    return zs::run(argc, argv);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::fprintf(stderr, "zarn_sort: cannot ask to end with the process that started it: %s\n",
                 std::strerror(errno));
    return 1;
  }
  // Read after the prctl, so that a parent that ends meanwhile is missed by
  // neither.
  const pid_t parent = ::getppid();
  if (!zs::is_forebear(*starter, parent)) {
    if (zs::has_ended(*starter)) {
      std::fprintf(stderr, "zarn_sort: the process that started it (pid %d) has ended\n", static_cast<int>(*starter));
    } else {
      std::fprintf(stderr, "zarn_sort: the process named in %s (pid %d) is not among its forebears\n",
                   zs::kEndWithParentVariable, static_cast<int>(*starter));
    }
    return 1;
  }
  if (parent != *starter) watch_starter(*starter);
  return zs::run(argc, argv);
}
