#include "common/error/error_into.h"

#include <cerrno>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ErrorIntoTest, GrpcStatus) {
  struct Case {
    grpc::StatusCode code;
    const char* message;
    const char* display;
  };
  const Case cases[] = {
      {grpc::StatusCode::OK, "ignored", "Ok: The operation completed successfully."},
      {grpc::StatusCode::UNKNOWN, "SCHEMA_NOT_FOUND: edge knows.", "SCHEMA_NOT_FOUND: edge knows.."},
      {grpc::StatusCode::UNKNOWN, "boom", "GRPC_STATUS_ERROR: Code = 2, message = boom."},
      {grpc::StatusCode::UNKNOWN, "", "GRPC_STATUS_ERROR: Code = 2, message = ."},
      {grpc::StatusCode::UNAVAILABLE, "connection refused",
       "GRPC_STATUS_ERROR: Code = 14, message = connection refused."},
      // Only code 2 is looked up for a known display text.
      {grpc::StatusCode::INTERNAL, "SCHEMA_NOT_FOUND: x", "GRPC_STATUS_ERROR: Code = 13, message = SCHEMA_NOT_FOUND: x."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(from_grpc_status(grpc::Status(c.code, c.message)).to_string(), c.display);
  }
  EXPECT_EQ(from_grpc_status(grpc::Status(grpc::StatusCode::UNKNOWN, "SCHEMA_NOT_FOUND: edge knows.")).message(),
            "edge knows.");
}

TEST(ErrorIntoTest, IoAndParseErrors) {
  EXPECT_EQ(from_io_error(ENOENT).message(), "entity not found (No such file or directory (os error 2))");
  EXPECT_EQ(from_io_error(std::make_error_code(std::errc::permission_denied)).message(),
            "permission denied (Permission denied (os error 13))");
  EXPECT_EQ(io_error(IoKind::kInvalidData, "bad").to_string(), "IO_ERROR: invalid data (bad).");
  EXPECT_EQ(from_int_parse_error("invalid digit found in string").to_string(),
            "VALUE_TRANSFORM_ERROR: Fail to parse int: invalid digit found in string.");
  EXPECT_EQ(from_float_parse_error("invalid float literal").message(), "Fail to parse float: invalid float literal");
  EXPECT_EQ(from_grpc_transport_error("dns").to_string(), "GRPC_TRANSPORT_ERROR: gRPC error: dns.");
  try {
    nlohmann::json j = nlohmann::json::parse("{");
    (void)j;
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    ErrorCode code = from_json_error(e);
    EXPECT_EQ(code.kind(), ErrorCode::Kind::MarshalError);
    EXPECT_EQ(code.message(), e.what());
  }
}

}  // namespace
}  // namespace velmora
