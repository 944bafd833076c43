#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/velmora_log/dispatcher.h"
#include "common/velmora_log/rolling_file.h"

namespace velmora_log {

// A file destination's queue: emitting threads hand it formatted lines, and a
// writer thread of its own writes them to the LineWriter in queue order. The
// queue holds at most `lines_limit` lines not yet written; a line handed over
// while it is full is dropped and counted, so an emitting thread never waits
// for the writer (it takes the queue's lock only to append one line).
//
// Thread-safe. Destroying it waits for the writer thread to write what is
// queued; the logging set-up never destroys its queues, so their threads do
// not hold up the end of the process.
class NonBlocking final : public LineSink {
 public:
  static constexpr size_t kDefaultLinesLimit = 128000;

  explicit NonBlocking(std::unique_ptr<LineWriter> writer, size_t lines_limit = kDefaultLinesLimit);
  ~NonBlocking() override;

  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

  // Queues the line (moving from it), or drops it when the queue is full.
  void write_line(std::string& line) override;

  // Waits, until `deadline` at the latest, for the writer thread to write
  // every line queued before the call and flush its writer. Lines queued by
  // other threads meanwhile are not waited for.
  bool flush(std::chrono::steady_clock::time_point deadline) override;

  // Lines dropped because the queue was full.
  uint64_t dropped_lines() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();

  const size_t lines_limit_;
  std::unique_ptr<LineWriter> writer_;

  std::mutex mu_;
  std::condition_variable work_cv_;  // lines queued, or stop
  std::condition_variable done_cv_;  // a batch written
  std::vector<std::string> queue_;
  size_t unwritten_ = 0;   // queued lines plus the batch being written
  uint64_t accepted_ = 0;  // lines queued since the start
  uint64_t written_ = 0;   // lines written since the start
  bool stop_ = false;

  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace velmora_log
