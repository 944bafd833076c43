/*
 * Keeps each thread's name and number in thread-local storage. Numbers are handed out lazily from
 * a shared atomic counter that starts at 2, because the main thread gets 1 during static
 * initialisation.
 */
#include "common/util/thread_registry.h"

#include <pthread.h>

#include <atomic>

namespace velmora::thread_registry {
namespace {

std::atomic<uint64_t> g_next_number{2};

struct ThreadInfo {
  std::string name;
  uint64_t number = 0;
};

ThreadInfo& info() {
  thread_local ThreadInfo t;
  return t;
}

// Runs during static initialisation, which happens on the main thread.
const bool g_main_registered = [] {
  info().name = "main";
  info().number = 1;
  return true;
}();

}  // namespace

void set_current_name(const std::string& name) {
  info().name = name;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& current_name() { return info().name; }

uint64_t current_number() {
  ThreadInfo& t = info();
  // Relaxed order is enough here because only the numbers' uniqueness matters.
  if (t.number == 0) t.number = g_next_number.fetch_add(1, std::memory_order_relaxed);
  return t.number;
}

}  // namespace velmora::thread_registry
