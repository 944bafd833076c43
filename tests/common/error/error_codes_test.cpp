#include "common/error/error_codes.h"

#include <gtest/gtest.h>

#include "common/error/result.h"

namespace velmora {
namespace {

TEST(ErrorCodeTest, DisplayForms) {
  struct Case {
    ErrorCode code;
    const char* display;
  };
  const Case cases[] = {
      {ErrorCode::IoError("not found"), "IO_ERROR: not found."},
      {ErrorCode::InvalidTimestamp("x"), "INVALID_TIMESTAMP: x"},
      {ErrorCode::UnsupportedIndexValueType("Vector"),
       "UNSUPPORTED_INDEX_VALUE_TYPE: Vector is not supported to be encoded in index."},
      {ErrorCode::RaftNotLeaderError(), "RAFT_NOT_LEADER_ERROR."},
      {ErrorCode::FailToCloseSession("s"), "Fail_TO_CLOSE_SESSION: s."},
      {ErrorCode::InvalidNodeId("n"), "INVALID_Node_ID: n."},
      {ErrorCode::AuthError("bad"), "AuthError: bad."},
      {ErrorCode::InvalidFilter("v"), "INVALID_FILTER: the variable 'v' is binding to more than one labels."},
      {ErrorCode::GenerateTsoRetryTooManyTimesError("7"), "GENERATE_TSO_RETRY_TOO_MANT_TIMES, CLUSTER_ID: 7"},
      {ErrorCode::NoactiveTransaction("t"), "NO_ACTIVE_TRANSACTION t."},
      {ErrorCode::PasswordFrigile("p"), "Password is weak. p"},
      {ErrorCode::DuplicatedVertexTypeError("a"), "DUPLICATED_VERTEX_TYPE_PAIR: a."},
      {ErrorCode::DuplicatedVertexTypePairError("a"), "DUPLICATED_VERTEX_TYPE_PAIR: a."},
      {ErrorCode::IDGeneratorError("x"), "Failed to get unique oid x."},
      {ErrorCode::OtherError("o"), "OTHER_ERROR: o."},
      {ErrorCode::Ok("fine"), "Ok: fine."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.code.to_string(), c.display);
  }
}

TEST(ErrorCodeTest, VariantNumbering) {
  EXPECT_EQ(static_cast<int>(ErrorCode::Kind::Ok), 0);
  EXPECT_EQ(static_cast<int>(ErrorCode::Kind::SchemaNotFound), 136);
  EXPECT_EQ(static_cast<int>(ErrorCode::Kind::RaftNotLeaderError), 191);
  EXPECT_EQ(static_cast<int>(ErrorCode::Kind::OtherError), 214);
}

TEST(ErrorCodeTest, DebugForms) {
  EXPECT_EQ(ErrorCode::IoError("x").debug_string(), R"(IoError("x"))");
  EXPECT_EQ(ErrorCode::GraphNotFound("a\"b").debug_string(), R"(GraphNotFound("a\"b"))");
  EXPECT_EQ(ErrorCode::GraphNotFound("t\tn\n\\\x01").debug_string(), R"(GraphNotFound("t\tn\n\\\u{1}"))");
  EXPECT_EQ(ErrorCode::RaftNotLeaderError().debug_string(), "RaftNotLeaderError");
}

TEST(ErrorCodeTest, TryFrom) {
  struct Case {
    const char* text;
    bool known;
    const char* message;
  };
  const Case cases[] = {
      {"SCHEMA_NOT_FOUND: vertex person.", true, "vertex person."},
      {"SCHEMA_NOT_FOUND: ", true, ""},
      // Shorter than prefix and separator: an empty message, no failure.
      {"SCHEMA_NOT_FOUND", true, ""},
      {"SCHEMA_NOT_FOUND:", true, ""},
      // The cut at byte 18 would split "é"; it moves to the next character.
      {"SCHEMA_NOT_FOUND:\xC3\xA9xy", true, "xy"},
      {"SCHEMA_NOT_FOUNDS: x", false, "Fail to deserialize to Error code. The message is: SCHEMA_NOT_FOUNDS: x"},
      {"GRAPH_NOT_FOUND: g.", false, "Fail to deserialize to Error code. The message is: GRAPH_NOT_FOUND: g."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ErrorCode> r = ErrorCode::try_from(c.text);
    ASSERT_EQ(r.ok(), c.known);
    if (c.known) {
      EXPECT_EQ(r.value().kind(), ErrorCode::Kind::SchemaNotFound);
      EXPECT_EQ(r.value().message(), c.message);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorCode::Kind::UnImplement);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace velmora
