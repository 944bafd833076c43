#include "common/task_executor/base_task_executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/task_executor/cpu_count.h"
#include "common/util/thread_registry.h"

namespace velmora {
namespace task_executor_internal {

struct Runtime::State {
  std::mutex mu;
  // Workers wait here for tasks; in single-threaded mode, joining threads
  // wait here for a task to be queued or to end.
  std::condition_variable cv;
  std::deque<std::unique_ptr<Task>> queue;
  bool stopping = false;
  std::vector<std::thread> workers;

  static void worker_loop(const std::shared_ptr<State>& state, const std::string& thread_name);
};

void Runtime::State::worker_loop(const std::shared_ptr<State>& state, const std::string& thread_name) {
  thread_registry::set_current_name(thread_name);
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) return;
    std::unique_ptr<Task> task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
  }
}

Runtime::Runtime(size_t worker_count, std::string thread_name)
    : worker_count_(worker_count), thread_name_(std::move(thread_name)), state_(std::make_shared<State>()) {}

Runtime::~Runtime() { shutdown(); }

Status Runtime::start() {
  if (single_threaded()) return ok_status();
  try {
    state_->workers.reserve(worker_count_);
    std::string name = fmt::format("{} IO-worker", thread_name_);
    for (size_t i = 0; i < worker_count_; ++i) {
      state_->workers.emplace_back([state = state_, name] { State::worker_loop(state, name); });
    }
  } catch (const std::system_error& e) {
    shutdown();
    return Err(from_io_error(e.code()));
  }
  return ok_status();
}

void Runtime::submit(std::unique_ptr<Task> task) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->stopping) {
      state_->queue.push_back(std::move(task));
      queued = true;
    }
  }
  if (!queued) {
    // Dropped outside the lock: it ends the handle as cancelled and may run
    // the callable's own destructors.
    task.reset();
    return;
  }
  if (single_threaded()) {
    state_->cv.notify_all();
  } else {
    state_->cv.notify_one();
  }
}

void Runtime::drive_until(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(state_->mu);
  while (!ready()) {
    if (state_->queue.empty()) {
      state_->cv.wait(lock);
      continue;
    }
    std::unique_ptr<Task> task = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    task->run();
    task.reset();
    lock.lock();
    // Another thread may be waiting for the task that just ended.
    state_->cv.notify_all();
  }
}

void Runtime::shutdown() {
  std::deque<std::unique_ptr<Task>> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    workers.swap(state_->workers);
  }
  state_->cv.notify_all();
  // Each dropped task ends its handle as cancelled, so nobody waits for it
  // for ever.
  dropped.clear();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cv.notify_all();
  }
  for (std::thread& worker : workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      // The last owner went away inside one of our own tasks; that worker
      // leaves its loop when the task returns.
      worker.detach();
    } else {
      worker.join();
    }
  }
}

ErrorCode task_failed(const char* what) {
  return ErrorCode::AsyncTaskJoinError(fmt::format("the task failed: {}", what));
}

ErrorCode task_failed_unknown() {
  return ErrorCode::AsyncTaskJoinError("the task failed with an exception of unknown type");
}

ErrorCode task_cancelled() {
  return ErrorCode::AsyncTaskJoinError("the task was cancelled: the runtime shut down before it ran");
}

}  // namespace task_executor_internal

size_t BaseTaskExecutor::worker_count_for(size_t worker_threads, size_t cpu_count) {
  if (worker_threads >= 1 && worker_threads <= cpu_count) return worker_threads;
  return cpu_count;
}

Result<BaseTaskExecutor> BaseTaskExecutor::create(size_t worker_threads, std::string name) {
  size_t workers = worker_count_for(worker_threads, available_cpu_count());
  auto runtime = std::make_shared<task_executor_internal::Runtime>(workers, std::move(name));
  VELMORA_RETURN_IF_ERROR(runtime->start());
  return BaseTaskExecutor(std::move(runtime));
}

BaseTaskExecutor& BaseTaskExecutor::operator=(BaseTaskExecutor&& other) noexcept {
  if (this != &other) {
    if (runtime_ != nullptr) runtime_->shutdown();
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

BaseTaskExecutor::~BaseTaskExecutor() {
  // Handles keep the runtime object alive, but its threads belong to the
  // executor's lifetime.
  if (runtime_ != nullptr) runtime_->shutdown();
}

}  // namespace velmora
