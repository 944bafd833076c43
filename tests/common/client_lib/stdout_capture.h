#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora::testing {

// Runs `f` with file descriptor 1 redirected to a temporary file and returns
// what was written to standard output meanwhile.
template <class F>
std::string capture_stdout(F&& f) {
  std::fflush(stdout);
  char path[] = "/tmp/velmora_stdout_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);
  return out;
}

}  // namespace velmora::testing
