// The codec's events, seen through a capturing log destination. Kept in a
// binary of its own because installing a dispatcher lasts for the process.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/velmora_log/dispatcher.h"
#include "store/kv/utils/code_util.h"

namespace velmora::kv {
namespace {

class CaptureSink final : public velmora_log::LineSink {
 public:
  void write_line(std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  bool flush(std::chrono::steady_clock::time_point) override { return true; }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The one destination of this process: every "store" event down to TRACE.
std::shared_ptr<CaptureSink> install_capture() {
  static std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    auto dispatcher = std::make_unique<velmora_log::Dispatcher>();
    velmora_log::VelmoraFormatter formatter;
    formatter.show_time = false;
    dispatcher->add({velmora_log::Filter::parse("store=trace"), formatter, s});
    EXPECT_TRUE(velmora_log::install_dispatcher(std::move(dispatcher)));
    return s;
  }();
  sink->take();
  return sink;
}

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CodeUtilLogTest, TraceShowsTheRecordInHexAndDebugTheStringArray) {
  auto sink = install_capture();
  const std::vector<Value> values = {Value::None(), Value::ArrayString(StringArrayValue{{"a", "bc"}})};
  Bytes out = {0xFF};  // earlier content is not part of the logged record
  ASSERT_TRUE(encode_value_into(out, 1, values, NullIndexMap{{0, 0}}).ok());
  EXPECT_THAT(sink->take(),
              ElementsAre(AllOf(HasSubstr("DEBUG"), HasSubstr("store"),
                                HasSubstr("non_fixed_offset:0, total_len:15, element_len: 2")),
                          AllOf(HasSubstr("TRACE"), HasSubstr("store"),
                                HasSubstr("Encoded properties: 01 00 00 00 80 00 00 00 00 0F 00 00 00 02 "
                                          "00 00 00 01 00 00 00 61 02 00 00 00 62 63\n"))));
}

TEST(CodeUtilLogTest, RefusedRecordIsNotLogged) {
  auto sink = install_capture();
  Bytes out;
  ASSERT_FALSE(encode_value_into(out, 1, std::vector{Value::None()}, {}).ok());
  EXPECT_TRUE(sink->take().empty());
}

TEST(CodeUtilLogTest, UnsupportedIndexValueIsAnError) {
  auto sink = install_capture();
  ASSERT_FALSE(encode_index_binary(std::vector{Value::Text("t")}).ok());
  EXPECT_THAT(sink->take(),
              ElementsAre(AllOf(HasSubstr("ERROR"), HasSubstr("store"),
                                HasSubstr("Value type not supported to be encoded into index binary"))));
}

}  // namespace
}  // namespace velmora::kv
