#pragma once

// Runs deeply nested readings on a thread of its own with a fixed stack, so
// that a reader whose recursion outgrows a worker's stack fails here and not
// only in production. Optimised builds get 2 MiB, well above what 1023 levels
// take there (about half a mebibyte); sanitizer builds, whose unoptimised
// frames with red zones are several times larger, get the 8 MiB that a
// std::thread (and so a runtime worker) has by default on Linux.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace velmora::msgpack::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kWorkerStackBytes = size_t{8} << 20;
#else
inline constexpr size_t kWorkerStackBytes = size_t{2} << 20;
#endif

inline void run_on_worker(const std::function<void()>& body, size_t stack_bytes = kWorkerStackBytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start a worker thread: error " << rc;
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace velmora::msgpack::testing
