// The codec's events, seen through a capturing log destination. Kept in a
// binary of its own because installing a dispatcher lasts for the process.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/kv/utils/code_util.h"
#include "support/log_capture.h"

namespace velmora::kv {
namespace {

// The one destination of this process: every "store" event down to TRACE, in
// the whole line layout but the time.
std::shared_ptr<test_support::LogCapture> install_capture() {
  velmora_log::VelmoraFormatter formatter;
  formatter.show_time = false;
  return test_support::capture_logs("store=trace", formatter);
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

TEST(CodeUtilLogTest, RecordLayoutLogsTheRecordAsTheGeneralEncoderDoes) {
  auto sink = install_capture();
  const std::vector<Value> values = {Value::Int32(1), Value::String("ab")};
  Bytes out;
  ASSERT_TRUE(RecordLayout({Value::Kind::Int32, Value::Kind::String}, {}).encode_into(out, 1, values).ok());
  EXPECT_THAT(sink->take(), ElementsAre(AllOf(HasSubstr("TRACE"), HasSubstr("store"),
                                              HasSubstr("Encoded properties: 01 00 00 00 01 00 00 00 00 00 00 "
                                                        "00 02 00 00 00 61 62\n"))));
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
