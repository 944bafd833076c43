#include "common/util/process_stop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::function<void()>>& hooks() {
  static auto* h = new std::vector<std::function<void()>>();  // never destroyed: usable at exit
  return *h;
}

std::atomic<bool> g_stopping{false};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing better to do while stopping
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void register_flush_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  hooks().push_back(std::move(hook));
}

void run_flush_hooks() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    copy = hooks();
  }
  for (auto& h : copy) h();
}

void stop_process(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
  if (g_stopping.exchange(true)) {
    // Another thread is already flushing and will end the process.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  run_flush_hooks();
  std::_Exit(kStopExitStatus);
}

}  // namespace velmora
