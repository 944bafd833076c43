#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/util/text.h"
#include "tools/zarn_sort/zarn_sort.h"

int main(int argc, char** argv) {
  namespace zs = velmora::zarn_sort;
  // A sort is worth something only to the script that started it, when that
  // script says so: then the kernel sends SIGTERM when it ends, even by
  // SIGKILL. The signal comes when the parent *thread* that spawned this
  // process ends; the scripts start their sorts from pool threads that
  // outlive them, so it comes only with the script. A starter gone before
  // the prctl would never send it; this process then has neither the one
  // named for its parent nor among that parent's forebears (an orphan is
  // reparented). The one named may be further up: [sort] sorter_path may be
  // a wrapper that starts zarn_sort as its child, and the sort then ends
  // with the wrapper. Run by hand, nobody asks, and the sort runs on when
  // the shell that started it goes.
  const char* told = std::getenv(zs::kEndWithParentVariable);
  if (told == nullptr || *told == '\0') return zs::run(argc, argv);
  const std::optional<pid_t> starter = zs::starter_pid(told);
  if (!starter.has_value()) {
    std::fprintf(stderr, "zarn_sort: %s %s names no process id, so it runs on whatever becomes of its starter\n",
                 zs::kEndWithParentVariable, velmora::text::quoted(told).c_str());
    return zs::run(argc, argv);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::fprintf(stderr, "zarn_sort: cannot ask to end with the process that started it: %s\n",
                 std::strerror(errno));
    return 1;
  }
  if (!zs::is_forebear(*starter, ::getppid())) {
    std::fprintf(stderr, "zarn_sort: the process that started it (pid %d) has ended\n", static_cast<int>(*starter));
    return 1;
  }
  return zs::run(argc, argv);
}
