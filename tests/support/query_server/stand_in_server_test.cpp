#include "support/query_server/stand_in_server.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/proto/query.pb.h"
#include "support/query_server/stand_in_test_util.h"
#include "support/schema_builders.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One login must succeed, and a second must open a separate session. After that, a table of logins
// that must fail, each with the error kind the client should report.
TEST_F(StandInTest, SessionsNeedTheAccountAndTheGraph) {
  StandInServer& server = start_leader();

  Result<client_lib::ClientSession> session = login(client_config(server));
  ASSERT_TRUE(session.ok()) << session.error().to_string();
  EXPECT_EQ(session->graph_id, kGraphId);
  EXPECT_NE(session->session_id, 0u);
  // Two logins, two sessions.
  client_lib::ClientSession second = login_ok(server);
  EXPECT_NE(second.session_id, session->session_id);

  struct Refused {
    const char* why;
    client_lib::ClientConfig config;
    ErrorCode::Kind kind;
  };
  client_lib::ClientConfig wrong_user = client_config(server);
  wrong_user.user = "root";
  // Clearing the graph name makes the login name its graph by id. kGraphId + 1 is an id the server
  // does not serve, so it must give GraphNotFound.
  client_lib::ClientConfig by_id = client_config(server);
  by_id.graph_name.reset();
  by_id.graph_id = kGraphId + 1;
  const Refused refused[] = {
      {"wrong password", client_config(server, "s3cret-Pa55x"), ErrorCode::Kind::AuthError},
      {"empty password", client_config(server, ""), ErrorCode::Kind::AuthError},
      {"wrong user", wrong_user, ErrorCode::Kind::AuthError},
      {"unknown graph", client_config(server, kPassword, "other"), ErrorCode::Kind::GraphNotFound},
      {"unknown graph id", by_id, ErrorCode::Kind::GraphNotFound},
      // The credentials are judged first: an unknown graph tells nothing to
      // someone without them.
      {"wrong password and unknown graph", client_config(server, "x", "other"), ErrorCode::Kind::AuthError},
  };
  // A refusal that carries a session id reaches the client as AuthError, and one without an id as
  // GraphNotFound. Each case checks that mapping.
  for (const Refused& r : refused) {
    const Result<client_lib::ClientSession> s = login(r.config);
    ASSERT_FALSE(s.ok()) << r.why;
    EXPECT_EQ(s.error().kind(), r.kind) << r.why << ": " << s.error().to_string();
  }

  // A statement needs an open session; a closed one is refused, and so is
  // its second logout.
  Result<client_lib::QueryOutput> shown =
      client_lib::execute_query(session->client, session->session_id, 64, kGraphId, "SHOW VERTEXES;", true);
  ASSERT_TRUE(shown.ok()) << shown.error().to_string();
  ASSERT_TRUE(client_lib::logout(session->client, session->session_id).ok());
  shown = client_lib::execute_query(session->client, session->session_id, 64, kGraphId, "SHOW VERTEXES;", true);
  ASSERT_FALSE(shown.ok());
  // Status 16 is Unauthenticated, and the client's error text carries that code.
  EXPECT_THAT(shown.error().to_string(), HasSubstr("Code = 16"));
  // Logging out a closed session gets status 1. The client reports it as FailToCloseSession, with
  // a message that names the session id.
  const Status again = client_lib::logout(session->client, session->session_id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorCode::Kind::FailToCloseSession);
  EXPECT_THAT(again.error().message(), HasSubstr(std::to_string(session->session_id)));
  // The second session is still open after the first one has closed, so closing one session does
  // not end another.
  EXPECT_TRUE(client_lib::logout(second.client, second.session_id).ok());
}

TEST_F(StandInTest, SchemaStatementsAnswerFromTheSchemaFile) {
  StandInSettings settings = settings_in(dir_.path());
  Result<ServedSchema> schema = load_schema_file(std::filesystem::path(VELMORA_STAND_IN_SOURCE_DIR) /
                                                 "stand_in_schema.example.txtpb");
  ASSERT_TRUE(schema.ok()) << schema.error().to_string();
  settings.schema = std::move(schema).value();
  StandInServer& server = start(std::move(settings));
  client_lib::ClientSession session = login_ok(server);

  // On failure this returns no rows, so the ElementsAre checks below still run and report instead
  // of aborting the test.
  auto run = [&](std::string_view statement) {
    Result<client_lib::QueryOutput> out =
        client_lib::execute_query(session.client, session.session_id, 64, kGraphId, statement, true);
    EXPECT_TRUE(out.ok()) << statement << ": " << out.error().to_string();
    return out.ok() ? out->rows : std::vector<std::vector<std::string>>{};
  };
  EXPECT_THAT(run("SHOW VERTEXES;"), ElementsAre(ElementsAre("person"), ElementsAre("company")));
  EXPECT_THAT(run("SHOW EDGES;"), ElementsAre(ElementsAre("knows"), ElementsAre("works_at")));

  // The raw query reply is used here because execute_query's rows are plain strings. Those strings
  // do not expose the typed edge schema that DESC EDGE returns.
  query::ClientRequest desc = client_lib::statement_request(session.session_id, 64, kGraphId, "DESC EDGE works_at;");
  auto reply = session.client.query(desc);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->result().row_size(), 1);
  const common::EdgeSchemaMsg& edge = reply->result().row(0).value(0).value_edge_schema();
  EXPECT_EQ(edge.edge_type_id(), 5u);
  ASSERT_EQ(edge.vertex_type_pair_size(), 1);
  EXPECT_EQ(edge.vertex_type_pair(0).to_name(), "company");
}

TEST_F(StandInTest, FollowersNameTheLeaderAndRefuseToLoad) {
  StandInServer& leader = start_leader();
  // The follower gets its own folder under the test directory, so its files stay apart from the
  // leader's.
  StandInSettings follower_settings = settings_in(dir_.path() / "follower");
  follower_settings.leader_address = leader.endpoint();
  StandInServer& follower = start(std::move(follower_settings));
  EXPECT_TRUE(leader.is_leader());
  EXPECT_FALSE(follower.is_leader());

  for (StandInServer* server : {&leader, &follower}) {
    client_lib::ClientSession session = login_ok(*server);
    auto named = session.client.get_cluster_leader(query::GetClusterLeaderRequest());
    ASSERT_TRUE(named.ok());
    // The reply holds the host and port as separate fields. Joining them with ":" must rebuild the
    // leader's endpoint on both servers.
    EXPECT_EQ(named->ip() + ":" + named->service_port(), leader.endpoint());
  }

  client_lib::ClientSession session = login_ok(follower);
  // The request lists no files. The follower answers before any file check, with state 2 and the
  // leader's endpoint in msg.
  query::BulkloadRequest request;
  request.set_task_id("task");
  request.set_graph_name(kGraph);
  auto reply = session.client.bulkload(request);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->state(), 2);
  EXPECT_EQ(reply->msg(), leader.endpoint());
}

}  // namespace
}  // namespace velmora::testing
