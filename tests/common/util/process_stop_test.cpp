/*
 * Checks that stop_process writes its message to standard error, then runs the registered flush
 * hooks, and exits with kStopExitStatus, from the main thread or from a worker; also checks the
 * numbers and names thread_registry gives threads. EXPECT_EXIT runs each block in a child process,
 * so the exit and the registered hook never reach the test runner.
 */
#include "common/util/process_stop.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/thread_registry.h"

namespace velmora {
namespace {

TEST(ProcessStopTest, WritesMessageRunsHooksAndExitsWithStopStatus) {
  EXPECT_EXIT(
      {
        register_flush_hook([] { std::fputs("flushed\n", stderr); });
        stop_process("vertex oid should be able to parsed into type u64: invalid digit found in string");
      },
      testing::ExitedWithCode(kStopExitStatus),
      "vertex oid should be able to parsed into type u64: invalid digit found in string\nflushed\n");
}

TEST(ProcessStopTest, StopFromWorkerThread) {
  EXPECT_EXIT(
      {
        std::thread t([] { stop_process("from a worker"); });
        t.join();
      },
      testing::ExitedWithCode(kStopExitStatus), "from a worker");
}

TEST(ThreadRegistryTest, MainIsNumberOneAndOthersCountUp) {
  EXPECT_EQ(thread_registry::current_name(), "main");
  EXPECT_EQ(thread_registry::current_number(), 1u);
  uint64_t other = 0;
  std::string name;
  std::thread t([&] {
    thread_registry::set_current_name("zarn_direct_load IO-worker");
    other = thread_registry::current_number();
    name = thread_registry::current_name();
  });
  t.join();
  // Numbers go out in the order threads first ask, so only a value above the main thread's 1 is
  // certain.
  EXPECT_GT(other, 1u);
  EXPECT_EQ(name, "zarn_direct_load IO-worker");
}

}  // namespace
}  // namespace velmora
