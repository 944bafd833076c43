/*
 * Checks that errno values, std::error_code values, integer and float parse messages and gRPC
 * transport messages each become an ErrorCode with a fixed message or display text.
 */
#include "common/error/error_into.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ErrorIntoTest, IoAndParseErrors) {
  // A raw errno and a std::error_code give the same shape: a kind phrase, then the system text
  // with its os error number in parentheses.
  EXPECT_EQ(from_io_error(ENOENT).message(), "entity not found (No such file or directory (os error 2))");
  EXPECT_EQ(from_io_error(std::make_error_code(std::errc::permission_denied)).message(),
            "permission denied (Permission denied (os error 13))");
  EXPECT_EQ(io_error(IoKind::kInvalidData, "bad").to_string(), "IO_ERROR: invalid data (bad).");
  EXPECT_EQ(from_int_parse_error("invalid digit found in string").to_string(),
            "VALUE_TRANSFORM_ERROR: Fail to parse int: invalid digit found in string.");
  EXPECT_EQ(from_float_parse_error("invalid float literal").message(), "Fail to parse float: invalid float literal");
  EXPECT_EQ(from_grpc_transport_error("dns").to_string(), "GRPC_TRANSPORT_ERROR: gRPC error: dns.");
}

}  // namespace
}  // namespace velmora
