/*
 * Tests split_endpoints and login_to_leader against in-process QueryTestServer instances.
 * login_to_leader tries the configured endpoints in order: it logs in to each, asks
 * GetClusterLeader, logs out of that probe session, then logs in to the leader it was given. The
 * resulting LeaderSession carries a session id, graph id, batch size and a client bound to the
 * leader. Log lines and each server's recorded calls show which endpoints were tried and what was
 * sent. Cases where discovery cannot go on end the process with kStopExitStatus and are checked
 * with death tests.
 */
#include "tools/zarn_direct_load/leader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/client_lib/stdout_capture.h"
#include "common/proto/query.pb.h"
#include "common/proto/query_service.h"
#include "common/util/process_stop.h"
#include "support/query_server/query_test_server.h"
#include "support/query_server/stand_in.h"
#include "support/log_capture.h"

namespace velmora::zarn_direct_load {
namespace {

using test_support::capture_logs;
using test_support::messages_at;
using velmora::testing::capture_stdout;
using velmora::testing::QueryTestServer;
using velmora::testing::Reply;
namespace method = proto::query_method;

// The calls a probing server sees when it answers GetClusterLeader.
const std::vector<std::string> kProbeThenLeader = {method::kLogin, method::kGetClusterLeader,
                                                   method::kLogout};

ConfigManager discovery_config(const std::string& endpoints, std::string_view extra = {}) {
  // connection_batch_size = 64 is the value LeaderSession::batch_size is expected to report;
  // `extra` is appended after the [import] section.
  std::string toml = fmt::format(
      "[server]\nendpoints = '{}'\nuser = 'root'\npassword = 'pw'\nconnection_batch_size = 64\n"
      "connection_timeout = 5\n[import]\ngraph_name = 'g'\n{}",
      endpoints, extra);
  Result<ConfigManager> config = ConfigManager::from_toml_text(toml);
  EXPECT_TRUE(config.ok());
  return std::move(config).value();
}

// A server that grants sessions and names `leader` (host:port) the leader.
void serve_probe(QueryTestServer& server, const std::string& leader, uint64_t first_session = 1) {
  // Sessions are numbered from first_session, one per login, and 7 is the graph id the tests
  // expect in LeaderSession::graph_id.
  velmora::testing::serve_sessions(server, first_session, 7);
  const size_t colon = leader.rfind(':');
  velmora::testing::serve_leader(server, leader.substr(0, colon), leader.substr(colon + 1));
}

Result<LeaderSession> discover(const ConfigManager& config) {
  Result<LeaderSession> session = Err(ErrorCode::UnknownError("not run"));
  (void)capture_stdout([&] { session = login_to_leader(config); });
  return session;
}

// Captures the log lines of a death test's child and writes them to
// standard error once the stop message is out.
void print_logs_when_stopping() {
  auto logs = capture_logs("tools=info");
  // A flush hook writes the lines out when the process stops, so EXPECT_EXIT's pattern sees them
  // on standard error.
  register_flush_hook([logs] {
    for (const std::string& line : logs->take()) std::fputs(line.c_str(), stderr);
  });
}

TEST(SplitEndpointsTest, PiecesAsTheyStand) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // Splits on ';' alone: empty pieces and blanks are kept, and empty text gives no pieces at all.
  const Case cases[] = {
      {"", {}},
      {"a:1", {"a:1"}},
      {"a:1;b:2", {"a:1", "b:2"}},
      {"a:1;;b:2", {"a:1", "", "b:2"}},
      {"a:1;", {"a:1", ""}},
      {";", {"", ""}},
      {" a:1 ; b:2", {" a:1 ", " b:2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_endpoints(c.text), c.pieces) << c.text;
}

TEST(LoginToLeaderTest, EmptyPieceBetweenTwoServersFirstDown) {
  auto logs = capture_logs("tools=info");
  QueryTestServer down;
  const std::string down_endpoint = down.endpoint();
  // The stopped server's endpoint now refuses connections, so it is a known-down address.
  down.stop();
  QueryTestServer server;
  serve_probe(server, server.endpoint());

  // ";;" leaves an empty piece between the two endpoints, which is tried as the address "" and
  // fails with its own error line.
  Result<LeaderSession> session = discover(discovery_config(down_endpoint + ";;" + server.endpoint()));
  ASSERT_TRUE(session.ok()) << session.error();
  const std::vector<std::string> lines = logs->take();
  EXPECT_EQ(messages_at(lines, "ERROR"),
            (std::vector<std::string>{
                "failed to connect to server at " + down_endpoint +
                    ", error = GRPC_TRANSPORT_ERROR: gRPC error: transport error.",
                "failed to connect to server at , error = GRPC_TRANSPORT_ERROR: gRPC error: transport error.",
            }));
  EXPECT_EQ(messages_at(lines, "INFO"),
            std::vector<std::string>{"find leader, service address = " + server.endpoint()});
  // The probing server is itself the leader: logged out, then logged in to
  // again.
  std::vector<std::string> expected = kProbeThenLeader;
  expected.push_back(method::kLogin);
  EXPECT_EQ(server.methods(), expected);
  // Session 2 because the probe login on the same server took 1.
  EXPECT_EQ(session->session_id, 2u);
  EXPECT_EQ(session->graph_id, 7u);
  EXPECT_EQ(session->batch_size, 64);

  // The session's calls go to the leader.
  server.script(method::kBulkload, Reply::raw(""));
  EXPECT_TRUE(session->client.bulkload({}).ok());
}

TEST(LoginToLeaderTest, LoginCarriesTheConfiguredSettings) {
  QueryTestServer server;
  serve_probe(server, server.endpoint());
  ASSERT_TRUE(discover(discovery_config(server.endpoint())).ok());
  const std::vector<velmora::testing::RecordedCall> calls = server.calls();
  // Login, GetClusterLeader, Logout, then the leader Login on the same server.
  ASSERT_EQ(calls.size(), 4u);
  query::LoginRequest expected;
  expected.set_user_name("root");
  expected.set_password("pw");
  expected.set_graph_name("g");
  expected.set_aux_flag(true);
  EXPECT_EQ(calls[0].request, expected.SerializeAsString());
  // The probe login and the leader login send the same request, including aux_flag.
  EXPECT_EQ(calls[3].request, expected.SerializeAsString());
  // GetClusterLeader carries nothing of the session.
  EXPECT_EQ(calls[1].request, "");
}

TEST(LoginToLeaderTest, BlanksAreKeptAndTheFirstAnswerDecides) {
  auto logs = capture_logs("tools=info");
  QueryTestServer leader;
  velmora::testing::serve_sessions(leader, 50);
  QueryTestServer first;
  serve_probe(first, leader.endpoint());
  QueryTestServer never;
  serve_probe(never, never.endpoint());

  // A leading blank is not trimmed, so this endpoint fails to connect while the same address
  // without it works.
  const std::string blanked = " " + first.endpoint();
  Result<LeaderSession> session =
      discover(discovery_config(blanked + ";" + first.endpoint() + ";" + never.endpoint()));
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(messages_at(logs->take(), "ERROR"),
            std::vector<std::string>{"failed to connect to server at " + blanked +
                                     ", error = GRPC_TRANSPORT_ERROR: gRPC error: transport error."});
  EXPECT_EQ(first.methods(), kProbeThenLeader);
  EXPECT_EQ(leader.methods(), std::vector<std::string>{method::kLogin});
  EXPECT_TRUE(never.calls().empty());
  // Session 50 comes from the leader's own session numbering, not the probe's.
  EXPECT_EQ(session->session_id, 50u);
}

TEST(LoginToLeaderTest, FailedGetClusterLeaderIsLoggedWithoutLogout) {
  auto logs = capture_logs("tools=info");
  QueryTestServer busy;
  velmora::testing::serve_sessions(busy);
  busy.set_handler(method::kGetClusterLeader, [](const velmora::testing::RecordedCall&) {
    return Reply::error(grpc::StatusCode::UNAVAILABLE, "electing");
  });
  QueryTestServer server;
  serve_probe(server, server.endpoint());

  ASSERT_TRUE(discover(discovery_config(busy.endpoint() + ";" + server.endpoint())).ok());
  EXPECT_EQ(
      messages_at(logs->take(), "ERROR"),
      std::vector<std::string>{"failed to get cluster leader response from server = " + busy.endpoint() +
                               ", error = status: Unavailable, message: \"electing\", details: [], "
                               "metadata: {}"});
  // No Logout is sent after a failed GetClusterLeader.
  EXPECT_EQ(busy.methods(), (std::vector<std::string>{method::kLogin, method::kGetClusterLeader}));
}

TEST(LoginToLeaderTest, RefusedProbeLogoutEndsTheDiscovery) {
  QueryTestServer probe;
  QueryTestServer leader;
  velmora::testing::serve_sessions(leader);
  serve_probe(probe, leader.endpoint());
  query::LogoutResponse refused;
  // The probe's Logout reply carries status 5 and this message; the message comes back as a
  // FailToCloseSession error, and the leader is never contacted.
  refused.set_status(5);
  refused.set_msg("session is busy");
  probe.script(method::kLogout, Reply::message(refused));

  Result<LeaderSession> session = discover(discovery_config(probe.endpoint()));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), ErrorCode::FailToCloseSession("session is busy"));
  EXPECT_TRUE(leader.calls().empty());
}

// Each EXPECT_EXIT below checks one way discovery ends the process with kStopExitStatus: an empty
// endpoint list, every endpoint down, a leader reply without fields, and a named leader that is
// down.
TEST(LoginToLeaderTest, Stops) {
  // Servers run threads, so each death test re-executes the binary instead of forking the threaded
  // process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QueryTestServer down;
  const std::string down_endpoint = down.endpoint();
  // Stopped here, outside the death tests, so its endpoint refuses connections in every child.
  down.stop();

  // An empty list stops before any other key is read: this configuration
  // has no other key.
  EXPECT_EXIT((void)login_to_leader(ConfigManager::from_toml_text("[server]\nendpoints = ''\n").value()),
              ::testing::ExitedWithCode(kStopExitStatus), "^MUST provide at least one server endpoint!!!\n$");

  // Every piece down: one event per piece, in order, then the stop.
  EXPECT_EXIT(
      {
        print_logs_when_stopping();
        (void)discover(discovery_config(down_endpoint + "; x"));
      },
      ::testing::ExitedWithCode(kStopExitStatus),
      "^failed to find leader, please check endpoint configuration and server availability\n"
      "ERROR tools: failed to connect to server at 127\\.0\\.0\\.1:[0-9]+, error = GRPC_TRANSPORT_ERROR: "
      "gRPC "
      "error: transport error\\.\n"
      "ERROR tools: failed to connect to server at  x, error = GRPC_TRANSPORT_ERROR: [^\n]*\n$");

  // A reply without fields names the leader ":".
  EXPECT_EXIT(
      {
        QueryTestServer probe;
        velmora::testing::serve_sessions(probe);
        probe.set_handler(method::kGetClusterLeader,
                          [](const velmora::testing::RecordedCall&) { return Reply::raw(""); });
        (void)discover(discovery_config(probe.endpoint()));
      },
      ::testing::ExitedWithCode(kStopExitStatus),
      "failed to connect to leader at :, error = GRPC_TRANSPORT_ERROR: gRPC error: transport error\\.\\.");

  // The leader login fails after the probe named a server that is down.
  EXPECT_EXIT(
      {
        QueryTestServer probe;
        serve_probe(probe, down_endpoint);
        (void)discover(discovery_config(probe.endpoint()));
      },
      ::testing::ExitedWithCode(kStopExitStatus),
      "failed to connect to leader at 127\\.0\\.0\\.1:[0-9]+, error = GRPC_TRANSPORT_ERROR: gRPC error: "
      "transport "
      "error\\.\\.");
}

}  // namespace
}  // namespace velmora::zarn_direct_load
