#include "common/velmora_log/non_blocking.h"

#include "common/util/thread_registry.h"

namespace velmora_log {

NonBlocking::NonBlocking(std::unique_ptr<LineWriter> writer, size_t lines_limit)
    : lines_limit_(lines_limit), writer_(std::move(writer)) {
  thread_ = std::thread([this] { run(); });
}

NonBlocking::~NonBlocking() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  thread_.join();
}

void NonBlocking::write_line(std::string& line) {
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unwritten_ >= lines_limit_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    ++unwritten_;
    ++accepted_;
  }
  // The writer sleeps only on an empty queue, so only the first line of a
  // batch needs to wake it.
  if (was_empty) work_cv_.notify_one();
}

bool NonBlocking::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = accepted_;
  return done_cv_.wait_until(lock, deadline, [&] { return written_ >= target; });
}

void NonBlocking::run() {
  velmora::thread_registry::set_current_name("log writer");
  std::vector<std::string> batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    batch.swap(queue_);
    lock.unlock();
    for (const std::string& line : batch) writer_->write(line);
    writer_->flush();
    lock.lock();
    unwritten_ -= batch.size();
    written_ += batch.size();
    done_cv_.notify_all();
    // Keep the batch's capacity: it becomes the queue at the next swap.
    lock.unlock();
    batch.clear();
    lock.lock();
  }
}

}  // namespace velmora_log
