#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error/result.h"

namespace velmora {

namespace task_executor_internal {

template <class T>
struct JoinResultOf {
  using type = Result<T>;
};
template <class U>
struct JoinResultOf<Result<U>> {
  using type = Result<U>;
};

}  // namespace task_executor_internal

// What joining a task of result type T gives: Result<T>, flattened for a task
// that returns a Result itself, so that the task's own failure and a failure
// to join are one error. A task returning void or Status joins to a Status;
// one returning Result<U> to a Result<U>; any other T to a Result<T>.
template <class T>
using JoinResult = typename task_executor_internal::JoinResultOf<T>::type;

namespace task_executor_internal {

// One queued unit of work. run() never throws.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() = 0;
};

ErrorCode task_failed(const char* what);
ErrorCode task_failed_unknown();
ErrorCode task_cancelled();

// What a task leaves for its handle. An ended slot without an outcome is a
// task that was dropped before it ran.
template <class T>
class Slot {
 public:
  void finish(std::optional<JoinResult<T>> outcome) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcome_ = std::move(outcome);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool done() const {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  void wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  // Only after done().
  JoinResult<T> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!outcome_.has_value()) return Err(task_cancelled());
    return std::move(*outcome_);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<JoinResult<T>> outcome_;
};

// Runs the callable once and turns whatever it throws into a join error on
// the thread that ran it, so no exception object is shared between threads.
template <class F, class T>
class CallableTask final : public Task {
 public:
  CallableTask(F f, std::shared_ptr<Slot<T>> slot) : f_(std::move(f)), slot_(std::move(slot)) {}
  ~CallableTask() override {
    if (slot_ != nullptr) slot_->finish(std::nullopt);
  }

  void run() override {
    std::optional<JoinResult<T>> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        std::invoke(f_);
        outcome.emplace(Status());
      } else {
        outcome.emplace(std::invoke(f_));
      }
    } catch (const std::exception& e) {
      outcome.emplace(Err(task_failed(e.what())));
    } catch (...) {
      outcome.emplace(Err(task_failed_unknown()));
    }
    std::shared_ptr<Slot<T>> slot = std::move(slot_);
    slot->finish(std::move(outcome));
  }

 private:
  F f_;
  std::shared_ptr<Slot<T>> slot_;
};

// The runtime's queue and threads, shared by the executor and every handle so
// that a handle outlives the executor safely.
class Runtime {
 public:
  Runtime(size_t worker_count, std::string thread_name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads; a thread that cannot be created fails it.
  Status start();

  // Queues a task. After shutdown the task is dropped at once, which ends
  // its handle with a join error.
  void submit(std::unique_ptr<Task> task);

  // Single-threaded mode: runs queued tasks on the calling thread until
  // `ready` holds. `ready` turns true only through a task ending, which
  // wakes every thread in here.
  void drive_until(const std::function<bool()>& ready);

  // Drops the queued tasks, waits for the running ones and joins the workers.
  void shutdown();

  bool single_threaded() const { return worker_count_ == 1; }
  size_t worker_count() const { return worker_count_; }

 private:
  struct State;

  const size_t worker_count_;
  const std::string thread_name_;
  // Shared with the worker threads, so that a worker detached by a shutdown
  // from inside its own task never touches freed state.
  std::shared_ptr<State> state_;
};

}  // namespace task_executor_internal

// The outcome of one spawned task. Movable, not copyable; dropping a handle
// leaves its task running.
template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Blocks until the task has ended and yields its result (see JoinResult: a
  // task that returns a Status or a Result yields that, failure included). A
  // task that threw, or that the runtime dropped at shutdown before it ran,
  // yields AsyncTaskJoinError. In single-threaded mode the calling thread runs
  // the queued tasks (this one included) while it waits. A handle is joined
  // once; later calls yield AsyncTaskJoinError.
  JoinResult<T> join();

  // True once the task has ended (run, thrown or dropped).
  bool is_finished() const { return slot_ != nullptr && slot_->done(); }

 private:
  friend class BaseTaskExecutor;
  JoinHandle(std::shared_ptr<task_executor_internal::Runtime> runtime,
             std::shared_ptr<task_executor_internal::Slot<T>> slot)
      : runtime_(std::move(runtime)), slot_(std::move(slot)) {}

  std::shared_ptr<task_executor_internal::Runtime> runtime_;
  std::shared_ptr<task_executor_internal::Slot<T>> slot_;
};

// Owner of the process's task runtime: a pool of named worker threads, or,
// with a worker count of 1, no threads at all, in which case spawned tasks run
// on a thread that blocks on a handle, and only while it blocks.
//
// spawn() and JoinHandle::join() are thread-safe. With workers, a task must
// not join a task spawned after it from every worker at once (all workers
// would wait on a queue nobody serves). Destruction drops the tasks that have
// not started, waits for the running ones and joins the workers.
class BaseTaskExecutor {
 public:
  // Builds the runtime. The worker count is `worker_threads` when it lies
  // between 1 and the usable CPU count, else that CPU count; the threads are
  // named "<name> IO-worker". Fails with IoError when a thread cannot be
  // started.
  static Result<BaseTaskExecutor> create(size_t worker_threads, std::string name);

  // The worker count rule of create(), for a given CPU count.
  static size_t worker_count_for(size_t worker_threads, size_t cpu_count);

  BaseTaskExecutor(BaseTaskExecutor&&) noexcept = default;
  BaseTaskExecutor& operator=(BaseTaskExecutor&& other) noexcept;
  ~BaseTaskExecutor();

  // Runs `f` to its end on the calling thread and returns what it returns.
  // Handles joined inside `f` drive the runtime as join() describes.
  template <class F>
  std::invoke_result_t<F> block_on(F&& f) {
    return std::invoke(std::forward<F>(f));
  }

  // Starts `f` as an independent task: at once on a worker, or, without
  // workers, when a thread next blocks on a handle. `f` is moved into the
  // task; its result is kept for the handle.
  template <class F>
  JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn(F&& f) {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_reference_v<T>, "a task returns its result by value");
    auto slot = std::make_shared<task_executor_internal::Slot<T>>();
    runtime_->submit(
        std::make_unique<task_executor_internal::CallableTask<std::decay_t<F>, T>>(std::forward<F>(f), slot));
    return JoinHandle<T>(runtime_, std::move(slot));
  }

  // 1 for the single-threaded runtime, else the number of worker threads.
  size_t worker_count() const { return runtime_->worker_count(); }
  bool single_threaded() const { return runtime_->single_threaded(); }

 private:
  explicit BaseTaskExecutor(std::shared_ptr<task_executor_internal::Runtime> runtime)
      : runtime_(std::move(runtime)) {}

  std::shared_ptr<task_executor_internal::Runtime> runtime_;
};

template <class T>
JoinResult<T> JoinHandle<T>::join() {
  if (slot_ == nullptr) return Err(ErrorCode::AsyncTaskJoinError("the task was already joined"));
  std::shared_ptr<task_executor_internal::Slot<T>> slot = std::move(slot_);
  if (runtime_->single_threaded()) {
    runtime_->drive_until([&slot] { return slot->done(); });
  } else {
    slot->wait();
  }
  return slot->take();
}

}  // namespace velmora
