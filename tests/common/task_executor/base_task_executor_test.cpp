/*
 * Exercises BaseTaskExecutor. Tasks return plain values, move-only values, void, Status or Result,
 * and their handles are joined directly or inside block_on. The tests also cover how exceptions,
 * shutdown and destruction from a worker end each handle. A parameterised suite repeats the core
 * checks for 1, 2 and 4 workers, skipping counts above the host's CPUs. Separate tests cover the
 * single-threaded mode, worker naming and parallel running, and the rule that picks the worker
 * count.
 */
#include "common/task_executor/base_task_executor.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/task_executor/cpu_count.h"
#include "common/util/thread_registry.h"

namespace velmora {
namespace {

// Failure is reported with EXPECT_TRUE because fatal gtest assertions cannot be used in a function
// that returns a value. The default name is the one the thread-naming test expects to see.
BaseTaskExecutor make_executor(size_t workers, std::string name = "zarn_direct_load") {
  Result<BaseTaskExecutor> executor = BaseTaskExecutor::create(workers, std::move(name));
  EXPECT_TRUE(executor.ok());
  return std::move(executor).value();
}

// Lets `n` parties meet, or gives up after a while so that a runtime with
// too few threads fails the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : remaining_(n) {}
  // Each caller decrements the count, and the last to arrive wakes the others. The call returns
  // false if all n have not arrived within 20 seconds. The predicate uses <= 0, so callers beyond
  // n also pass straight through.
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--remaining_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int remaining_;
};

class ExecutorByWorkers : public testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    // Skipping keeps the requested count within the host's CPUs. A larger request would be capped,
    // for example 100 on 8 CPUs gives 8 workers, and the worker_count equality below would then
    // fail.
    if (GetParam() > available_cpu_count()) GTEST_SKIP() << "host has fewer CPUs than " << GetParam();
  }
};

TEST_P(ExecutorByWorkers, HandlesYieldResults) {
  BaseTaskExecutor executor = make_executor(GetParam());
  EXPECT_EQ(executor.worker_count(), GetParam());
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 50; ++i) handles.push_back(executor.spawn([i] { return i * i; }));
  JoinHandle<std::string> text =
      executor.spawn([s = std::make_unique<std::string>("move-only")] { return *s; });
  std::atomic<int> ran{0};
  JoinHandle<void> nothing = executor.spawn([&ran] { ran++; });

  // The driver's shape: block on a callable that joins the handles in order.
  int sum = executor.block_on([&] {
    int total = 0;
    for (JoinHandle<int>& h : handles) {
      Result<int> r = h.join();
      EXPECT_TRUE(r.ok());
      if (r.ok()) total += *r;
    }
    return total;
  });
  // Worked example: the sum of i² for i from 0 to 49 is 49·50·99/6 = 40425.
  EXPECT_EQ(sum, 40425);  // sum of i*i for i < 50
  Result<std::string> t = text.join();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "move-only");
  EXPECT_TRUE(nothing.join().ok());
  EXPECT_EQ(ran.load(), 1);

  // A handle yields its value only once; joining it a second time gives AsyncTaskJoinError.
  Result<int> again = handles[0].join();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorCode::Kind::AsyncTaskJoinError);
}

TEST_P(ExecutorByWorkers, ThrowingTaskGivesJoinError) {
  BaseTaskExecutor executor = make_executor(GetParam());
  JoinHandle<int> failing = executor.spawn([]() -> int { throw std::runtime_error("row 7 is bad"); });
  JoinHandle<int> odd = executor.spawn([]() -> int { throw 42; });
  JoinHandle<int> fine = executor.spawn([] { return 1; });

  Result<int> r = failing.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorCode::Kind::AsyncTaskJoinError);
  // The what() text of a std::exception is carried into the join error. A thrown non-exception
  // value such as 42 still produces the same error kind.
  EXPECT_EQ(r.error().to_string(), "ASYNC_TASK_JOIN_ERROR: the task failed: row 7 is bad.");
  Result<int> o = odd.join();
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().kind(), ErrorCode::Kind::AsyncTaskJoinError);
  // One failed task does not stop the others.
  Result<int> f = fine.join();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, 1);
}

TEST_P(ExecutorByWorkers, StatusTasksJoinToTheirOwnOutcome) {
  BaseTaskExecutor executor = make_executor(GetParam());
  std::vector<JoinHandle<Status>> handles;
  // A Status task's own error comes back unchanged from join, not wrapped as a join error. Only a
  // thrown exception becomes ASYNC_TASK_JOIN_ERROR, so joining a Status handle yields one flat
  // Status.
  handles.push_back(executor.spawn([]() -> Status { return Err(ErrorCode::IoError("disk full")); }));
  handles.push_back(executor.spawn([]() -> Status { throw std::runtime_error("row 7 is bad"); }));
  handles.push_back(executor.spawn([] { return ok_status(); }));
  JoinHandle<Result<int>> failing_value =
      executor.spawn([]() -> Result<int> { return Err(ErrorCode::IoError("no row")); });
  JoinHandle<Result<int>> value = executor.spawn([]() -> Result<int> { return 5; });

  // The driver's shape: every task of a stage joined, each failure its own.
  std::vector<std::string> outcomes;
  for (JoinHandle<Status>& h : handles) {
    const Status s = h.join();
    outcomes.push_back(s.ok() ? "ok" : s.error().to_string());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"IO_ERROR: disk full.",
                                                "ASYNC_TASK_JOIN_ERROR: the task failed: row 7 is bad.", "ok"}));

  // A Result-returning task also joins to a flat Result carrying its own error, with no nested
  // layer.
  Result<int> f = failing_value.join();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().to_string(), "IO_ERROR: no row.");
  Result<int> v = value.join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);

  // Propagating a join passes the task's own failure on.
  JoinHandle<Status> again = executor.spawn([]() -> Status { return Err(ErrorCode::IoError("disk full")); });
  const auto stage = [&]() -> Status {
    // The macro returns the failed join early, so block_on hands back the task's IO_ERROR
    // unchanged.
    VELMORA_RETURN_IF_ERROR(again.join());
    return ok_status();
  };
  const Status staged = executor.block_on(stage);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().to_string(), "IO_ERROR: disk full.");
}

TEST_P(ExecutorByWorkers, ShutdownWithQueuedTasksNeitherHangsNorLosesHandles) {
  std::vector<JoinHandle<int>> handles;
  {
    BaseTaskExecutor executor = make_executor(GetParam());
    // The executor is destroyed while many of these tasks may still be queued, so each handle
    // below may end either way.
    for (int i = 0; i < 200; ++i) {
      handles.push_back(executor.spawn([i] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return i;
      }));
    }
  }
  // Every handle ends: with its value when its task ran, else with a join
  // error; none waits for a runtime that is gone.
  for (int i = 0; i < 200; ++i) {
    Result<int> r = handles[i].join();
    if (r.ok()) {
      // A task that ran must give back its own index, which shows that results are not crossed
      // between handles.
      EXPECT_EQ(*r, i);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorCode::Kind::AsyncTaskJoinError);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, ExecutorByWorkers, testing::Values(1, 2, 4));

TEST(BaseTaskExecutorTest, SingleThreadedRunsTasksOnlyOnTheBlockingThread) {
  BaseTaskExecutor executor = make_executor(1);
  EXPECT_TRUE(executor.single_threaded());
  std::atomic<bool> ran{false};
  JoinHandle<std::thread::id> handle = executor.spawn([&ran] {
    ran = true;
    return std::this_thread::get_id();
  });
  // The pause gives a task time to run if some background thread were driving the executor. In
  // single-threaded mode the task stays unrun until someone blocks on the runtime.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load()) << "a task ran while nobody blocked on the runtime";
  EXPECT_FALSE(handle.is_finished());

  // Joining inside block_on runs the queued task on the calling thread. The recorded thread id is
  // therefore this test's own, and that thread's registered name is still "main".
  Result<std::thread::id> where = executor.block_on([&] { return handle.join(); });
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(*where, std::this_thread::get_id());
  EXPECT_EQ(thread_registry::current_name(), "main");
}

TEST(BaseTaskExecutorTest, SingleThreadedTaskCanJoinATaskItSpawns) {
  BaseTaskExecutor executor = make_executor(1);
  // The outer task joins a task it spawned on the same single runtime thread. Joining outer from
  // the test thread, without block_on, still completes with 20 + 1 = 21.
  JoinHandle<int> outer = executor.spawn([&executor] {
    JoinHandle<int> inner = executor.spawn([] { return 20; });
    Result<int> r = inner.join();
    return r.ok() ? *r + 1 : -1;
  });
  Result<int> r = outer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 21);
}

TEST(BaseTaskExecutorTest, SingleThreadedShutdownCancelsQueuedTasks) {
  std::optional<JoinHandle<int>> handle;
  {
    BaseTaskExecutor executor = make_executor(1);
    // The executor is dropped before anything blocks on it, so the task never runs and its handle
    // reports the cancellation text.
    handle.emplace(executor.spawn([] { return 1; }));
  }
  Result<int> r = handle->join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "ASYNC_TASK_JOIN_ERROR: the task was cancelled: the runtime shut down before it ran.");
}

TEST(BaseTaskExecutorTest, WorkersAreNamedAndRunInParallel) {
  constexpr size_t kWorkers = 4;
  if (available_cpu_count() < kWorkers) GTEST_SKIP() << "needs " << kWorkers << " CPUs";
  BaseTaskExecutor executor = make_executor(kWorkers);
  struct Seen {
    std::string name;
    std::string os_name;
    std::thread::id id;
    bool met;
  };
  Rendezvous all(kWorkers);
  std::vector<JoinHandle<Seen>> handles;
  for (size_t i = 0; i < kWorkers; ++i) {
    // Each task waits at the rendezvous until all four are inside it, which can only happen when
    // four workers run them at the same time. met is false if that takes longer than 20 seconds.
    handles.push_back(executor.spawn([&all] {
      // Linux limits thread names to 16 bytes including the terminator, so this buffer holds the
      // longest possible name.
      char os_name[16] = {};
      pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
      return Seen{thread_registry::current_name(), os_name, std::this_thread::get_id(),
                  all.arrive_and_wait()};
    }));
  }
  std::set<std::thread::id> ids;
  for (JoinHandle<Seen>& h : handles) {
    Result<Seen> seen = h.join();
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen->name, "zarn_direct_load IO-worker");
    EXPECT_EQ(seen->os_name, "zarn_direct_loa");  // the OS keeps 15 bytes
    EXPECT_TRUE(seen->met) << "the tasks did not run at the same time";
    EXPECT_NE(seen->id, std::this_thread::get_id());
    ids.insert(seen->id);
  }
  // Four distinct ids, none equal to the test thread, show that each task ran on its own worker.
  EXPECT_EQ(ids.size(), kWorkers);
}

TEST(BaseTaskExecutorTest, DestroyedFromInsideItsOwnTask) {
  // The last owner of the executor lets go on a worker thread; the shutdown
  // must not join that thread with itself.
  auto executor = std::make_shared<std::optional<BaseTaskExecutor>>(make_executor(2));
  std::atomic<bool> done{false};
  (void)(*executor)->spawn([executor, &done]() mutable {
    executor->reset();
    done = true;
  });
  executor.reset();
  // The loop polls for up to about two seconds. If shutdown tried to join the worker thread with
  // itself, done would never be set.
  for (int i = 0; i < 2000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
}

TEST(BaseTaskExecutorTest, WorkerCountRule) {
  struct Case {
    size_t requested;
    size_t cpus;
    size_t workers;
  };
  // Worker-count rule: 0 means every CPU, any other request is capped at the CPU count, and the
  // result is never below 1. For example, 100 requested on 8 CPUs gives 8, and 4 requested on 1
  // CPU gives 1.
  const Case cases[] = {
      {0, 8, 8}, {1, 8, 1}, {4, 8, 4}, {8, 8, 8}, {100, 8, 8},  // an 8-CPU host
      {0, 1, 1}, {1, 1, 1}, {4, 1, 1},                          // a 1-CPU host: always single-threaded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << " on " << c.cpus);
    EXPECT_EQ(BaseTaskExecutor::worker_count_for(c.requested, c.cpus), c.workers);
  }
}

TEST(BaseTaskExecutorTest, WorkerCountOnThisHost) {
  const size_t cpus = available_cpu_count();
  struct Case {
    size_t requested;
    size_t workers;
  };
  // The same rule checked on this host; single_threaded is true exactly when the rule yields one
  // worker.
  const Case cases[] = {{0, cpus}, {1, 1}, {cpus, cpus}, {cpus + 100, cpus}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    BaseTaskExecutor executor = make_executor(c.requested);
    EXPECT_EQ(executor.worker_count(), c.workers);
    EXPECT_EQ(executor.single_threaded(), c.workers == 1);
  }
}

}  // namespace
}  // namespace velmora
