/*
 * Tests QueryServiceClient against the scripted test server. It checks how each reply shape maps
 * to a decoded response or a GrpcStatus: one or several messages, trailers-only errors,
 * undecodable bytes and compressed bodies. It also checks that each method calls its own path, how
 * the channel behaves across a server stop and restart, and the text forms of GrpcStatus and code
 * names. A helper parses an address and connects, aborting if that fails, so each test starts with
 * a live client.
 */
#include "common/client_lib/query_service_client.h"

#include <gtest/gtest.h>

#include <string>

#include "common/proto/query_service.h"
#include "support/query_server/query_test_server.h"
#include "support/query_server/wire_tap.h"

namespace velmora::client_lib {
namespace {

using grpc::StatusCode;
using testing::QueryTestServer;
using testing::Reply;
namespace method = proto::query_method;

QueryServiceClient connect_to(const std::string& address, int timeout_s = 5) {
  std::optional<Endpoint> endpoint = parse_endpoint("http://" + address);
  EXPECT_TRUE(endpoint.has_value()) << address;
  Result<QueryServiceClient> client = QueryServiceClient::connect(*endpoint, std::chrono::seconds(timeout_s));
  if (!client.ok()) {
    ADD_FAILURE() << "no connection to " << address << ": " << client.error();
    std::abort();
  }
  return std::move(client).value();
}

// Builds a GetClusterLeaderResponse with the given ip and service_port; its fields are easy to
// check on the success path.
query::GetClusterLeaderResponse leader(std::string ip, std::string port) {
  query::GetClusterLeaderResponse r;
  r.set_ip(std::move(ip));
  r.set_service_port(std::move(port));
  return r;
}

struct OutcomeCase {
  const char* name;
  Reply reply;
  // Empty: the call succeeds with leader("10.0.0.1", "9000").
  std::optional<GrpcStatus> status;
};

// Extra messages after the first are ignored, yet a later error status or an undecodable later
// message still fails the call, so the whole stream is read before a result is returned. Failures
// the client detects itself are GrpcStatus::local values with INTERNAL or UNIMPLEMENTED. Statuses
// sent by the server keep their message, collect header and trailer metadata, and have empty
// details.
TEST(QueryServiceClientTest, ReplyOutcomes) {
  const query::GetClusterLeaderResponse ok = leader("10.0.0.1", "9000");
  // Shorthand for the statuses the client builds itself rather than receives.
  auto local = [](StatusCode code, std::string message) {
    return GrpcStatus::local(code, std::move(message));
  };
  // An OK status with no message counts as an INTERNAL failure, whether headers came first or the
  // reply was trailers-only.
  const OutcomeCase cases[] = {
      {"one message", Reply::message(ok), std::nullopt},
      {"further messages are dropped", Reply::message(ok).then_message(leader("10.0.0.2", "1")),
       std::nullopt},
      {"headers and Ok, no message", Reply::no_message(),
       local(StatusCode::INTERNAL, "Missing response message.")},
      {"trailers-only Ok, no message", Reply::error(StatusCode::OK, ""),
       local(StatusCode::INTERNAL, "Missing response message.")},
      {"bytes that do not decode", Reply::raw(std::string("\x0A\x05\x31\x30", 4)),
       local(StatusCode::INTERNAL,
             "failed to decode Protobuf message: GetClusterLeaderResponse.ip: buffer underflow")},
      {"a later message that does not decode", Reply::message(ok).then_raw(std::string("\xFF", 1)),
       local(StatusCode::INTERNAL, "failed to decode Protobuf message: invalid varint")},
      {"message then an error status",
       Reply::message(ok).then_status(StatusCode::ABORTED, "raft term changed"),
       GrpcStatus{StatusCode::ABORTED, "raft term changed", "", {}}},
      {"trailers-only error", Reply::error(StatusCode::PERMISSION_DENIED, "no \"root\" here"),
       GrpcStatus{StatusCode::PERMISSION_DENIED, "no \"root\" here", "", {}}},
      {"error with metadata",
       Reply::error(StatusCode::NOT_FOUND, "gone").header("x-node", "3").trailer("x-term", "7"),
       GrpcStatus{StatusCode::NOT_FOUND, "gone", "", {{"x-node", "3"}, {"x-term", "7"}}}},
      {"gzip-compressed reply", Reply::message(ok).compressed(),
       local(StatusCode::UNIMPLEMENTED, "Content is compressed with `gzip` which isn't supported")},
  };
  QueryTestServer server;
  // One client is reused for all cases, so each case also checks that the previous failure left it
  // working.
  QueryServiceClient client = connect_to(server.endpoint());
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(method::kGetClusterLeader, c.reply);
    CallResult<query::GetClusterLeaderResponse> r = client.get_cluster_leader({});
    if (!c.status.has_value()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->ip(), "10.0.0.1");
      EXPECT_EQ(r->service_port(), "9000");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.status);
    }
  }
  // A failed call leaves the client usable: every reply above had its call.
  EXPECT_EQ(server.calls().size(), std::size(cases));
}

// The reply is 5 MiB plus 3 bytes, above gRPC's default 4 MiB receive limit, so success shows the
// client's receive limit is set above that default.
TEST(QueryServiceClientTest, AcceptsAResponseOverFourMiB) {
  QueryTestServer server;
  QueryServiceClient client = connect_to(server.endpoint());
  query::ClientResponse big;
  big.set_data(std::string(5 * 1024 * 1024 + 3, 'v'));
  server.script(method::kQuery, Reply::message(big));
  CallResult<query::ClientResponse> r = client.query({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->data().size(), 5u * 1024 * 1024 + 3);
}

// A one-second connect time-out and a reply delayed by 1.5 s: the call still succeeds, so the
// connect time-out does not act as a deadline on calls.
TEST(QueryServiceClientTest, TheConnectTimeOutIsNoCallDeadline) {
  QueryTestServer server;
  QueryServiceClient client = connect_to(server.endpoint(), /*timeout_s=*/1);
  query::BulkloadResponse done;
  done.set_msg("queued");
  server.script(method::kBulkload, Reply::message(done).delayed(std::chrono::milliseconds(1500)));
  CallResult<query::BulkloadResponse> r = client.bulkload({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->msg(), "queued");
}

// No replies are scripted, so all six calls fail. The server still records each method path in
// call order.
TEST(QueryServiceClientTest, EachMethodCallsItsPath) {
  QueryTestServer server;
  QueryServiceClient client = connect_to(server.endpoint());
  EXPECT_FALSE(client.login({}).ok());
  EXPECT_FALSE(client.query({}).ok());
  EXPECT_FALSE(client.logout({}).ok());
  EXPECT_FALSE(client.get_cluster_leader({}).ok());
  EXPECT_FALSE(client.check_import_files({}).ok());
  EXPECT_FALSE(client.bulkload({}).ok());
  const std::vector<std::string> expected = {
      method::kLogin,   method::kQuery, method::kLogout, method::kGetClusterLeader, method::kCheckImportFiles,
      method::kBulkload};
  EXPECT_EQ(server.methods(), expected);
}

// An empty request serializes to zero bytes, so its frame is just the five-byte prefix with flag 0
// and length 0, and the server records an empty request.
TEST(QueryServiceClientTest, EmptyRequestIsFiveZeroBytesOnTheWire) {
  QueryTestServer server;
  testing::WireTap tap(server.port());
  QueryServiceClient client = connect_to(tap.endpoint());
  server.script(method::kGetClusterLeader, Reply::message(leader("a", "1")));
  ASSERT_TRUE(client.get_cluster_leader({}).ok());
  const std::vector<std::string> bodies = tap.request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], std::string(5, '\0'));
  EXPECT_EQ(server.calls().at(0).request, "");
}

// Covers a live call, failures while the server is stopped, and recovery after a restart on the
// same client.
TEST(QueryServiceClientTest, StoppedServerThenRestarted) {
  QueryTestServer server;
  QueryServiceClient client = connect_to(server.endpoint());
  server.set_handler(method::kGetClusterLeader,
                     [](const testing::RecordedCall&) { return Reply::message(leader("10.0.0.1", "9000")); });
  ASSERT_TRUE(client.get_cluster_leader({}).ok());

  server.stop();
  CallResult<query::GetClusterLeaderResponse> down = client.get_cluster_leader({});
  ASSERT_FALSE(down.ok());
  // Whether the channel has noticed the closed connection before the call
  // decides the status: a channel that knows fails the call before sending,
  // one that does not yet sees the transport fail under the call.
  if (down.error().code == StatusCode::UNKNOWN) {
    EXPECT_TRUE(down.error().message.starts_with("Service was not ready: ")) << down.error();
  } else {
    EXPECT_EQ(down.error().code, StatusCode::UNAVAILABLE) << down.error();
  }
  EXPECT_TRUE(down.error().details.empty());
  // Once the channel knows, calls fail before anything is sent.
  for (int i = 0; i < 50 && down.error().code != StatusCode::UNKNOWN; ++i) {
    // Up to 50 tries 20 ms apart, about one second, for the channel to notice the closed
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    down = client.get_cluster_leader({});
    ASSERT_FALSE(down.ok());
  }
  EXPECT_EQ(down.error().code, StatusCode::UNKNOWN) << down.error();
  EXPECT_TRUE(down.error().message.starts_with("Service was not ready: ")) << down.error();
  EXPECT_TRUE(down.error().details.empty());
  // Only the call before the stop was recorded; none of the failed calls reached the server.
  EXPECT_EQ(server.calls().size(), 1u);

  // The channel connects again when the next call waits for it.
  server.restart();
  CallResult<query::GetClusterLeaderResponse> back = client.get_cluster_leader({});
  // Up to 150 tries 100 ms apart, about 15 seconds, to cover the channel's reconnect back-off.
  for (int i = 0; i < 150 && !back.ok(); ++i) {
    // A failed channel retries after its back-off; until then calls fail
    // at once without reaching the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    back = client.get_cluster_leader({});
  }
  ASSERT_TRUE(back.ok()) << back.error();
  // Two calls in all: the one before the stop and the first to succeed after the restart.
  EXPECT_EQ(server.calls().size(), 2u);
}

// Stopping the server first leaves a port with nothing listening, so connect fails with the same
// transport error that login reports.
TEST(QueryServiceClientTest, ConnectFailsWithTransportError) {
  QueryTestServer server;
  const int port = server.port();
  server.stop();
  std::optional<Endpoint> endpoint = parse_endpoint("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(endpoint.has_value());
  Result<QueryServiceClient> client = QueryServiceClient::connect(*endpoint, std::chrono::seconds(5));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), ErrorCode::GrpcTransportError("gRPC error: transport error"));
}

TEST(GrpcStatusTest, TextForm) {
  struct Case {
    GrpcStatus status;
    const char* text;
  };
  const Case cases[] = {
      {GrpcStatus::local(StatusCode::INTERNAL, "Missing response message."),
       "status: Internal, message: \"Missing response message.\", details: [], metadata: {}"},
      {GrpcStatus{StatusCode::UNAVAILABLE,
                  "say \"hi\"\n\\",
                  std::string("\x00\x07\xFF", 3),
                  {{"x-a", "1"}, {"x-b-bin", std::string("\x01", 1)}}},
       "status: Unavailable, message: \"say \\\"hi\\\"\\n\\\\\", details: [0, 7, 255], metadata: "
       "{\"x-a\": \"1\", \"x-b-bin\": \"\\u{1}\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
}

// Codes 0 to 16 map to these names in order; an out-of-range value such as 99 gives "Unknown".
TEST(GrpcStatusTest, CodeNames) {
  const char* names[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (int code = 0; code < 17; ++code) {
    EXPECT_EQ(status_code_name(static_cast<StatusCode>(code)), names[code]) << code;
  }
  EXPECT_EQ(status_code_name(static_cast<StatusCode>(99)), "Unknown");
}

}  // namespace
}  // namespace velmora::client_lib
