#include "common/error/error_codes.h"

#include <string>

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
  struct Case {
    std::string message;
    const char* debug;
  };
  const Case cases[] = {
      {"x", R"(IoError("x"))"},
      {"a\"b", R"(IoError("a\"b"))"},
      {"t\tn\n\\\x01", R"(IoError("t\tn\n\\\u{1}"))"},
      {std::string("\0\r\x7f\xc2\x85", 5), R"(IoError("\0\r\u{7f}\u{85}"))"},
      // Non-printable characters beyond the controls: line and paragraph
      // separators, format characters (right-to-left override, zero-width
      // space, byte order mark, soft hyphen), blanks other than U+0020, a
      // private-use and an unassigned code point.
      {"a\u2028b\u2029", R"(IoError("a\u{2028}b\u{2029}"))"},
      {"\u202Eevil.csv", R"(IoError("\u{202e}evil.csv"))"},
      {"z\u200Bw\uFEFFs\u00ADh", R"(IoError("z\u{200b}w\u{feff}s\u{ad}h"))"},
      {"a b\u00A0c\u3000d", R"(IoError("a b\u{a0}c\u{3000}d"))"},
      {"\uE000\U000E0001\U0010FFFF", R"(IoError("\u{e000}\u{e0001}\u{10ffff}"))"},
      {"\u0378\U0001FFFF", R"(IoError("\u{378}\u{1ffff}"))"},
      // A combining mark is escaped at the start only, where it has no
      // character to join.
      {"\u0301e\u0301", "IoError(\"\\u{301}e\u0301\")"},
      {"\u200Dx", R"(IoError("\u{200d}x"))"},
      // Printable text outside ASCII is kept, wide and right-to-left included.
      {"\u00e9\u4e2d\u05d0\U0001F600", "IoError(\"\u00e9\u4e2d\u05d0\U0001F600\")"},
      // Bytes that are not UTF-8 keep their \x form.
      {"\xff", R"(IoError("\xFF"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(ErrorCode::IoError(c.message).debug_string(), c.debug);
  }
  EXPECT_EQ(ErrorCode::GraphNotFound("a\"b").debug_string(), R"(GraphNotFound("a\"b"))");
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
