/*
 * Checks duration_text, which writes a nanosecond count in the largest unit the value reaches, up
 * to seconds, with trailing fraction zeros dropped, and byte_list, which writes bytes as unsigned
 * decimals in brackets; append_byte_list adds the same text to an existing string.
 */
#include "common/util/text.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTextTest, Forms) {
  struct Case {
    int64_t ns;
    std::string_view text;
  };
  // Worked: 2'000'300 ns reaches milliseconds and is 2.0003ms; a negative count gives 0ns.
  const Case cases[] = {
      {1'500'000'000, "1.5s"},
      {2'000'300, "2.0003ms"},
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'001, "1.001\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {1'000'000, "1ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {61'010'000'000, "61.01s"},  // no minutes: seconds keep counting
      {-5, "0ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text);
  }
}

TEST(ByteListTest, Forms) {
  EXPECT_EQ(byte_list(std::vector<uint8_t>{0, 0, 7}), "[0, 0, 7]");
  EXPECT_EQ(byte_list(std::vector<uint8_t>{}), "[]");
  EXPECT_EQ(byte_list(std::vector<uint8_t>{255}), "[255]");
  std::string out = "ValueStr(";
  append_byte_list(out, std::vector<uint8_t>{97, 128});
  out += ")";
  EXPECT_EQ(out, "ValueStr([97, 128])");
}

}  // namespace
}  // namespace velmora::text
