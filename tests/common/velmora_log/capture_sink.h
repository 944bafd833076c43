#pragma once

// A log destination for tests: it keeps every formatted line, and on request
// also writes each one to standard error, where a death test's parent can
// match it together with the stop message.

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/velmora_log/dispatcher.h"
#include "common/velmora_log/formatter.h"

namespace velmora_log::testing_util {

class CaptureSink final : public LineSink {
 public:
  void write_line(std::string& line) override {
    std::lock_guard lock(mu_);
    if (echo_) std::fputs(line.c_str(), stderr);
    lines_.push_back(line);
  }
  bool flush(std::chrono::steady_clock::time_point) override { return true; }

  // The lines written since the last call.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  // From now on every line also goes to standard error.
  void echo_to_stderr() {
    std::lock_guard lock(mu_);
    echo_ = true;
  }

 private:
  std::mutex mu_;
  bool echo_ = false;
  std::vector<std::string> lines_;
};

// Installs, once per process, the only log destination: `filter` (for
// example "tools=info"), lines of the level, the target and the message only
// ("ERROR tools: ..."). Later calls return the same sink, emptied, and ignore
// `filter`. A binary that uses it installs no other dispatcher.
inline std::shared_ptr<CaptureSink> capture_logs(std::string_view filter) {
  static std::shared_ptr<CaptureSink> sink = [filter] {
    auto s = std::make_shared<CaptureSink>();
    auto dispatcher = std::make_unique<Dispatcher>();
    VelmoraFormatter formatter;
    formatter.show_time = false;
    formatter.show_thread_name = false;
    formatter.show_thread_id = false;
    formatter.show_file = false;
    formatter.show_line = false;
    dispatcher->add({Filter::parse(filter), formatter, s});
    EXPECT_TRUE(install_dispatcher(std::move(dispatcher)));
    return s;
  }();
  sink->take();
  return sink;
}

}  // namespace velmora_log::testing_util
