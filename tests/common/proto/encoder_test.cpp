/*
 * Checks that encode_message writes protobuf wire bytes for the query messages by comparing its
 * output, turned to hex by to_hex, against fixed golden strings. The cases cover proto3 fields
 * that are dropped at their default value, optional fields that are written whenever they are set,
 * and repeated and map fields. They also cover appending to a buffer that already holds data, and
 * the buffer that encode_request returns.
 */
#include "common/proto/encoder.h"

#include <gtest/gtest.h>

#include "common/proto/query.pb.h"
#include "common/proto/query_service.h"
#include "common/proto/proto_test_util.h"

namespace velmora::proto {
namespace {

using testing::to_hex;

// Encodes into an empty string, so the hex holds only this message's bytes, in the spaced
// upper-case pairs that the golden strings use.
std::string encoded(const google::protobuf::Message& msg) {
  std::string out;
  encode_message(msg, out);
  return to_hex(out);
}

// A meta built with an empty name and zero numbers encodes to no bytes of its own, yet it still
// appears as an entry inside a repeated field.
query::ImportFileMeta file_meta(std::string name, uint32_t checksum, uint64_t size) {
  query::ImportFileMeta meta;
  meta.set_file_name(std::move(name));
  meta.set_checksum(checksum);
  meta.set_file_size(size);
  return meta;
}

TEST(EncoderTest, GoldenRequests) {
  query::LogoutRequest logout;
  logout.set_session_id(300);

  query::ClientRequest statement;
  statement.set_graph_id(1);
  statement.set_statement("SHOW EDGES;");
  statement.set_session_id(7);
  statement.set_aux_value(0);
  statement.set_batch_size(100);

  // Graph and session 0 are defaults and vanish; the optional fields stay.
  query::ClientRequest zero_ids;
  zero_ids.set_statement("S");
  zero_ids.set_aux_value(0);
  zero_ids.set_batch_size(100);

  // An empty user name is not written, aux_flag always is; graph_id unset.
  query::LoginRequest login;
  login.set_password("pw");
  login.set_graph_name("g");
  login.set_aux_flag(true);

  // Explicit presence: an empty graph name and graph id 0 are still sent.
  query::LoginRequest login_defaults;
  login_defaults.set_user_name("u");
  login_defaults.set_graph_id(0);
  login_defaults.set_graph_name("");
  login_defaults.set_aux_flag(true);

  // An empty ImportFileMeta still takes its place in the list.
  query::CheckImportFilesRequest check;
  check.set_task_id("t");
  *check.add_files() = file_meta("abc", 1, 2);
  *check.add_files() = file_meta("", 0, 0);

  query::BulkloadRequest bulkload;
  bulkload.set_task_id("t");
  bulkload.set_graph_name("g");
  *bulkload.add_files() = file_meta("", 0, 0);
  bulkload.set_aux_value(0);

  // The expected bytes hold only the name and the size: the zero checksum and this zero aux_value
  // add nothing.
  query::ImportFileMeta with_aux = file_meta("a", 0, 5);
  with_aux.set_aux_value(0);

  struct Case {
    const char* name;
    // This is a reference. Temporaries such as GetClusterLeaderRequest() are bound during
    // aggregate initialization of the array, which extends their lifetime to that of the array.
    const google::protobuf::Message& msg;
    const char* hex;
  };
  const Case cases[] = {
      {"logout", logout, "08 AC 02"},
      {"leader", query::GetClusterLeaderRequest(), ""},
      {"file meta", file_meta("abc", 1, 2), "0A 03 61 62 63 10 01 18 02"},
      {"file meta without checksum", with_aux, "0A 01 61 18 05"},
      {"statement", statement,
       "08 01 12 0B 53 48 4F 57 20 45 44 47 45 53 3B 20 07 28 00 30 64"},
      {"zero ids", zero_ids, "12 01 53 28 00 30 64"},
      {"login", login, "12 02 70 77 22 01 67 28 01"},
      {"login defaults", login_defaults, "0A 01 75 18 00 22 00 28 01"},
      {"check", check, "0A 01 74 12 09 0A 03 61 62 63 10 01 18 02 12 00"},
      {"bulkload", bulkload, "0A 01 74 12 01 67 1A 00 20 00"},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT_EQ, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.msg), c.hex);
  }
}

TEST(EncoderTest, AppendsToCallerBuffer) {
  query::LogoutRequest logout;
  logout.set_session_id(1);
  // The buffer starts with two bytes so the result shows that encode_message appends after them
  // and does not replace them.
  std::string out = "xy";
  encode_message(logout, out);
  EXPECT_EQ(to_hex(out), "78 79 08 01");
}

// A map entry is a nested message whose key and value follow the proto3 default rules, so an empty
// key or an empty value is left out of the entry.
TEST(EncoderTest, MapEntriesOmitDefaultKeyAndValue) {
  query::ClientRequest a;
  (*a.mutable_parameters())["k"] = "";
  EXPECT_EQ(encoded(a), "1A 03 0A 01 6B");

  query::ClientRequest b;
  (*b.mutable_parameters())[""] = "v";
  EXPECT_EQ(encoded(b), "1A 03 12 01 76");
}

TEST(EncoderTest, LargeValuesAndRequestBuffer) {
  // Varints carry seven bits per byte, so the largest 32-bit checksum takes five bytes and the
  // largest 64-bit size takes ten.
  query::ImportFileMeta meta = file_meta("", UINT32_MAX, UINT64_MAX);
  EXPECT_EQ(encoded(meta), "10 FF FF FF FF 0F 18 FF FF FF FF FF FF FF FF FF 01");

  query::LogoutRequest logout;
  logout.set_session_id(300);
  // encode_request returns a buffer, and byte_buffer_bytes reads it back as a status-or result;
  // its bytes match encode_message's output for the same message.
  auto body = byte_buffer_bytes(encode_request(logout));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(to_hex(body.value()), "08 AC 02");
}

}  // namespace
}  // namespace velmora::proto
