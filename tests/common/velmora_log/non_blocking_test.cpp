/*
 * Tests NonBlocking, a bounded queue that hands lines from emitting threads to a LineWriter
 * without making them wait. HeldWriter blocks every write until the shared HeldWriterState is
 * released, which lets a case fill the queue and observe drops and flush deadlines. The state is
 * held through shared_ptr, so the test can still read lines and flush counts after handing the
 * writer to the queue.
 */
#include "common/velmora_log/non_blocking.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_log {
namespace {

using namespace std::chrono_literals;

// A writer that takes no line until it is released.
struct HeldWriterState {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> lines;
  int flushes = 0;

  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

class HeldWriter final : public LineWriter {
 public:
  explicit HeldWriter(std::shared_ptr<HeldWriterState> s) : s_(std::move(s)) {}
  void write(std::string_view line) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    // The predicate form rechecks released after each wakeup; released is never cleared, so once
    // set every later write passes at once.
    s_->cv.wait(lock, [&] { return s_->released; });
    s_->lines.emplace_back(line);
  }
  void flush() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->flushes;
  }

 private:
  std::shared_ptr<HeldWriterState> s_;
};

TEST(NonBlockingTest, FullQueueDropsInsteadOfBlocking) {
  auto state = std::make_shared<HeldWriterState>();
  NonBlocking queue(std::make_unique<HeldWriter>(state), 4);

  // If handing over a line could wait for the writer, this would never end.
  auto emitter = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i) {
      std::string line = std::to_string(i) + "\n";
      queue.write_line(line);
    }
  });
  // On timeout the writer is released first, because the future from std::async waits for its task
  // in its destructor when the ASSERT returns.
  const bool finished = emitter.wait_for(30s) == std::future_status::ready;
  if (!finished) state->release();
  ASSERT_TRUE(finished) << "an emitting thread waited for a held-back writer";

  EXPECT_EQ(queue.dropped_lines(), 6u);
  // A flush gives up at its deadline while the writer is held back.
  EXPECT_FALSE(queue.flush(std::chrono::steady_clock::now() + 50ms));

  state->release();
  // Once released, the held lines drain and flush succeeds well before its deadline.
  EXPECT_TRUE(queue.flush(std::chrono::steady_clock::now() + 30s));
  std::lock_guard<std::mutex> lock(state->mu);
  EXPECT_EQ(state->lines, (std::vector<std::string>{"0\n", "1\n", "2\n", "3\n"}));
  EXPECT_GE(state->flushes, 1);
}

TEST(NonBlockingTest, LinesOfManyThreadsAreWrittenInQueueOrder) {
  auto state = std::make_shared<HeldWriterState>();
  state->released = true;
  // The writer is released from the start and the queue uses its default capacity.
  NonBlocking queue(std::make_unique<HeldWriter>(state));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < 1000; ++i) {
        std::string line = std::to_string(t) + ":" + std::to_string(i) + "\n";
        queue.write_line(line);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(queue.flush(std::chrono::steady_clock::now() + 30s));
  // The test expects none of the 4000 lines to be dropped.
  EXPECT_EQ(queue.dropped_lines(), 0u);
  std::lock_guard<std::mutex> lock(state->mu);
  ASSERT_EQ(state->lines.size(), 4000u);
  // Each thread's lines keep their order.
  int next[4] = {0, 0, 0, 0};
  for (const std::string& l : state->lines) {
    // Thread indices are single digits, so the first character names the writing thread.
    const int t = l[0] - '0';
    EXPECT_EQ(l, std::to_string(t) + ":" + std::to_string(next[t]) + "\n");
    ++next[t];
  }
}

}  // namespace
}  // namespace velmora_log
