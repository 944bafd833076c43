/*
 * Keeps formatted log lines in memory behind one mutex, installs a single process-wide capture as
 * the only dispatcher destination, and picks the messages of one level out of brief lines.
 * capture_logs builds the sink and the dispatcher only on its first call. Every call then empties
 * the sink, so a test sees only what was logged after it asked.
 */
#include "support/log_capture.h"

#include <cstdio>
#include <utility>

#include <gtest/gtest.h>

#include "common/velmora_log/filter.h"

namespace velmora::test_support {

void LogCapture::write_line(std::string& line) {
  // Log calls may come from any thread, so writes, take() and echo_to_stderr() all serialize on
  // mu_.
  std::lock_guard lock(mu_);
  if (echo_) std::fputs(line.c_str(), stderr);
  lines_.push_back(line);
}

void LogCapture::echo_to_stderr() {
  std::lock_guard lock(mu_);
  echo_ = true;
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mu_);
  return std::exchange(lines_, {});
}

velmora_log::VelmoraFormatter brief_formatter() {
  velmora_log::VelmoraFormatter formatter;
  formatter.show_time = false;
  formatter.show_thread_name = false;
  formatter.show_thread_id = false;
  formatter.show_file = false;
  formatter.show_line = false;
  return formatter;
}

std::shared_ptr<LogCapture> capture_logs(std::string_view filter, const velmora_log::VelmoraFormatter& formatter) {
  // A function-local static is built once, thread-safely, from the first call's filter and
  // formatter. The lambda's by-reference captures are used only during that first call.
  static std::shared_ptr<LogCapture> capture = [&] {
    auto c = std::make_shared<LogCapture>();
    auto dispatcher = std::make_unique<velmora_log::Dispatcher>();
    dispatcher->add({velmora_log::Filter::parse(filter), formatter, c});
    EXPECT_TRUE(velmora_log::install_dispatcher(std::move(dispatcher)));
    return c;
  }();
  // Discards lines logged before this call, including those from earlier tests in the same binary.
  capture->take();
  return capture;
}

std::vector<std::string> messages_at(const std::vector<std::string>& lines, std::string_view level) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t target_end = line.find(": ");
    if (target_end == std::string::npos) continue;
    const std::string_view head = std::string_view(line).substr(0, target_end);
    // Searches for the level only in the text before the last blank of the head, so the target
    // cannot match. For "ERROR tools: csv parse error: x\n", the head is "ERROR tools", the level
    // part is "ERROR", and the message is "csv parse error: x".
    if (head.substr(0, head.find_last_of(' ')).find(level) == std::string_view::npos) continue;
    std::string message = line.substr(target_end + 2);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back(std::move(message));
  }
  return out;
}

}  // namespace velmora::test_support
