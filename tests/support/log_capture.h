#pragma once

// Log lines captured in memory, for tests that check what a component logs.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/velmora_log/dispatcher.h"
#include "common/velmora_log/formatter.h"

namespace velmora::test_support {

// Collects formatted log lines.
class LogCapture final : public velmora_log::LineSink {
 public:
  void write_line(std::string& line) override;
  bool flush(std::chrono::steady_clock::time_point) override { return true; }

  // The lines written since the last call.
  std::vector<std::string> take();

  // From now on every line also goes to standard error, where a death test's
  // parent can match it together with the stop message.
  void echo_to_stderr();

 private:
  std::mutex mu_;
  bool echo_ = false;
  std::vector<std::string> lines_;
};

// A line of the level, the target and the message only ("ERROR tools: csv
// parse error: ..."): no time, thread, file or line.
velmora_log::VelmoraFormatter brief_formatter();

// Installs, once per process, the only log destination: `filter` (for example
// "tools=trace") and lines in `formatter`'s layout. Later calls return the same
// capture, emptied, whatever they pass. A test binary that uses it must not
// install another dispatcher, so it runs in a binary of its own.
std::shared_ptr<LogCapture> capture_logs(std::string_view filter,
                                         const velmora_log::VelmoraFormatter& formatter = brief_formatter());

// The messages of the captured brief lines of one level ("ERROR", "INFO",
// ...), without the level, the target and the line feed, in order.
std::vector<std::string> messages_at(const std::vector<std::string>& lines, std::string_view level);

}  // namespace velmora::test_support
