#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "tools/zarn_sort/zarn_sort.h"

int main(int argc, char** argv) {
  // A sort is worth something only to the script that started it: when that
  // ends, even by SIGKILL, the kernel sends SIGTERM. The signal comes when
  // the parent *thread* that spawned this process ends; the scripts start
  // their sorts from pool threads that outlive them, so it comes only with
  // the script. A parent gone before the prctl would never send it: the
  // parent read first then differs (an orphan is reparented).
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() != parent) {
    std::fputs("zarn_sort: the process that started it has ended\n", stderr);
    return 1;
  }
  return velmora::zarn_sort::run(argc, argv);
}
