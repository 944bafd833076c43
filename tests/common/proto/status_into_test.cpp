/*
 * Checks how from_grpc_status maps a gRPC status onto the project's own status. OK becomes the
 * success text and ignores the message. An UNKNOWN message that begins with a known code name
 * keeps that name, and the rest becomes the message. Anything else is wrapped as
 * GRPC_STATUS_ERROR, carrying the numeric code and the raw text. Every display string ends with an
 * added period, even when the message already ends with one.
 */
#include "common/proto/status_into.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(StatusIntoTest, GrpcStatus) {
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
  // message() keeps only the text after the code name and ": ", without the period that the
  // display string adds.
  EXPECT_EQ(from_grpc_status(grpc::Status(grpc::StatusCode::UNKNOWN, "SCHEMA_NOT_FOUND: edge knows.")).message(),
            "edge knows.");
}

}  // namespace
}  // namespace velmora
