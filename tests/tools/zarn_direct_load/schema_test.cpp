/*
 * Tests how Schema::init builds a schema by sending SHOW and DESC statements to a query server,
 * and also covers Schema::from_messages, the name lookups and save_to_file. The SchemaTest fixture
 * serves a ServedSchema from a QueryTestServer, connects a client and builds a config, then runs
 * init. The server records every call, so tests can check the order of statements and the fields
 * of each request as well as the returned schema. Helpers build vertex and edge messages and parse
 * the written schema files back into JSON for comparison. Death tests expect malformed replies and
 * clashing edge folder names to end the process with kStopExitStatus and an exact message.
 */
#include "tools/zarn_direct_load/schema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/proto/json_form.h"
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
using velmora::testing::QueryTestServer;
using velmora::testing::Reply;
using velmora::testing::ServedSchema;
using velmora::testing::ShowForm;
namespace fs = std::filesystem;

// The session and config batch sizes are given different values, so each recorded request's
// batch_size shows whether it came from connection_batch_size in the config (77) or from the
// session argument of init (55).
constexpr uint64_t kSessionId = 9;
constexpr int64_t kSessionBatch = 55;
constexpr int64_t kConfigBatch = 77;
// Every message built here carries this graph id, and every request is checked to carry it too.
constexpr uint32_t kGraphId = 4;

// The optional comment lets two messages with the same name and id be told apart, as
// LaterNamesReplaceEarlierOnesInTheirPlace does with "first" and "second".
common::VertexSchemaMsg vertex(const std::string& name, uint32_t id, const std::string& comment = "") {
  common::VertexSchemaMsg v;
  v.set_graph_id(kGraphId);
  v.set_vertex_type_id(id);
  v.set_vertex_type_name(name);
  v.set_comment(comment);
  return v;
}

using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// A side of a pair is set only when it is present, so std::nullopt leaves from_name or to_name
// unset; the Stops test relies on this to reach the "has no from_name" and "has no to_name" stops.
common::EdgeSchemaMsg edge(const std::string& name, uint32_t id, const std::vector<Pair>& pairs) {
  common::EdgeSchemaMsg e;
  e.set_graph_id(kGraphId);
  e.set_edge_type_id(id);
  e.set_edge_type_name(name);
  for (const auto& [from, to] : pairs) {
    common::VertexTypePairMsg* p = e.add_vertex_type_pair();
    if (from) p->set_from_name(*from);
    if (to) p->set_to_name(*to);
  }
  return e;
}

// Reads the whole file as bytes; if the file cannot be opened, the stream is in a failed state and
// the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// mkdtemp replaces the X's in tmpl in place, and path_ copies the result before tmpl goes out of
// scope; the destructor removes the whole tree.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmora_schema_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs Schema::init against a stand-in server answering from `served`.
class SchemaTest : public ::testing::Test {
 protected:
  // Each call replaces the served schema and emplaces a new client into client_, so one test can
  // call init several times, as the case loops do.
  Result<Schema> init(ServedSchema served) {
    velmora::testing::serve_schema(server_, std::move(served));
    std::optional<client_lib::Endpoint> endpoint = client_lib::parse_endpoint("http://" + server_.endpoint());
    Result<client_lib::QueryServiceClient> client =
        client_lib::QueryServiceClient::connect(*endpoint, std::chrono::seconds(5));
    EXPECT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
    // The config sets only connection_batch_size, to kConfigBatch, so that the SHOW VERTEXES
    // requests can be told apart from the others by their batch size.
    Result<ConfigManager> config = ConfigManager::from_toml_text(
        "[server]\nconnection_batch_size = " + std::to_string(kConfigBatch) + "\n");
    return Schema::init(*client_, kSessionId, kSessionBatch, kGraphId, config.value());
  }

  // Returns the statement text of each recorded call in call order; server_.clear_calls() empties
  // this list between cases.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& call : server_.calls()) out.push_back(velmora::testing::statement_of(call));
    return out;
  }

  QueryTestServer server_;
  std::optional<client_lib::QueryServiceClient> client_;
};

// The file's JSON object: member names in file order, each value parsed
// again as the message JSON text it holds.
std::vector<std::pair<std::string, nlohmann::ordered_json>> parse_schema_file(const fs::path& path) {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
  const nlohmann::ordered_json file = nlohmann::ordered_json::parse(read_file(path));
  // ordered_json keeps members in file order, which the file-order checks below depend on; each
  // value is a JSON string, so it is parsed a second time.
  for (const auto& [name, value] : file.items()) {
    out.emplace_back(name, nlohmann::ordered_json::parse(value.get<std::string>()));
  }
  return out;
}

// Chooses the vertex or edge form by dynamic_cast, giving the same JSON that save_to_file writes
// for one message; any other message type makes the reference cast throw std::bad_cast.
nlohmann::ordered_json json_of(const google::protobuf::Message& msg) {
  if (auto* v = dynamic_cast<const common::VertexSchemaMsg*>(&msg))
    return nlohmann::ordered_json::parse(proto::json_form(*v));
  return nlohmann::ordered_json::parse(proto::json_form(dynamic_cast<const common::EdgeSchemaMsg&>(msg)));
}

ServedSchema served_of(std::vector<common::VertexSchemaMsg> vertexes,
                       std::vector<common::EdgeSchemaMsg> edges) {
  ServedSchema served;
  served.vertexes = std::move(vertexes);
  served.edges = std::move(edges);
  return served;
}

// batches is how many batches the server splits each SHOW reply into.
struct FormCase {
  const char* name;
  ShowForm form;
  size_t batches;
};

TEST_F(SchemaTest, TwoVertexTypesAndAnEdgeOfTwoPairs) {
  auto logs = capture_logs("tools=info");
  const common::VertexSchemaMsg person = vertex("person", 1);
  const common::VertexSchemaMsg company = vertex("company", 2);
  const common::EdgeSchemaMsg knows = edge("knows", 10, {{"person", "person"}, {"person", "company"}});
  const common::EdgeSchemaMsg likes = edge("likes", 11, {});
  ServedSchema served = served_of({person, company}, {knows, likes});
  // With two result-document batches, each SHOW statement is sent twice, once per batch, as the
  // statement list below shows.
  served.show_form = ShowForm::kResultDocument;
  served.show_batches = 2;
  Result<Schema> schema = init(served);
  ASSERT_TRUE(schema.ok()) << schema.error();

  // One DESC is sent per listed type, in SHOW order, and all vertex statements come before any
  // edge statement.
  EXPECT_EQ(statements(), (std::vector<std::string>{"SHOW VERTEXES;", "SHOW VERTEXES;", "DESC VERTEX person;",
                                                    "DESC VERTEX company;", "SHOW EDGES;", "SHOW EDGES;",
                                                    "DESC EDGE knows;", "DESC EDGE likes;"}));
  // SHOW VERTEXES asks for the configured batch size, the others for the
  // session's (both come from the same key in a run).
  std::vector<uint64_t> batch_sizes;
  for (const auto& call : server_.calls()) {
    query::ClientRequest request;
    ASSERT_TRUE(request.ParseFromString(call.request));
    EXPECT_EQ(request.session_id(), kSessionId);
    EXPECT_EQ(request.graph_id(), kGraphId);
    EXPECT_TRUE(request.has_aux_value());
    batch_sizes.push_back(request.batch_size());
  }
  // Only the two SHOW VERTEXES calls carry the config's 77; the remaining six calls (SHOW EDGES
  // and every DESC) carry the session's 55.
  EXPECT_EQ(batch_sizes, (std::vector<uint64_t>{77, 77, 55, 55, 55, 55, 55, 55}));

  // The getters return names in byte order, so "company" comes before "person" even though SHOW
  // listed person first.
  EXPECT_EQ(schema->get_vertexes_names().value(), (std::vector<std::string>{"company", "person"}));
  const auto edges = schema->get_edges_full_names().value();
  // A full name joins from_name, edge name and to_name; edges.second holds each name's pair index
  // within the edge: person_knows_company is pair 1 and person_knows_person is pair 0. "likes" has
  // no pairs and so adds no names.
  EXPECT_EQ(edges.first, (std::vector<std::string>{"person_knows_company", "person_knows_person"}));
  EXPECT_EQ(edges.second, (std::vector<uint64_t>{1, 0}));
  for (const std::string& name : edges.first) {
    auto msg = schema->get_edge_schema_msg(name);
    ASSERT_TRUE(msg.ok());
    // Every full name of an edge type maps to the whole edge message, not to a message holding
    // only its own pair.
    EXPECT_EQ((*msg)->SerializeAsString(), knows.SerializeAsString());
  }
  EXPECT_EQ(schema->get_vertex_schema_msg("person").value()->SerializeAsString(), person.SerializeAsString());

  TempDir dir;
  ASSERT_TRUE(schema->save_to_file(dir.path()).ok());
  const auto vertex_file = parse_schema_file(dir.path() / "vertexes.schema");
  ASSERT_EQ(vertex_file.size(), 2u);
  // The files keep SHOW order for vertexes (person, then company) and the edge's pair order for
  // edges, unlike the sorted getters.
  EXPECT_EQ(vertex_file[0].first, "person");
  EXPECT_EQ(vertex_file[0].second, json_of(person));
  EXPECT_EQ(vertex_file[1].first, "company");
  EXPECT_EQ(vertex_file[1].second, json_of(company));
  const auto edge_file = parse_schema_file(dir.path() / "edges.schema");
  ASSERT_EQ(edge_file.size(), 2u);
  EXPECT_EQ(edge_file[0].first, "person_knows_person");
  EXPECT_EQ(edge_file[1].first, "person_knows_company");
  EXPECT_EQ(edge_file[0].second, json_of(knows));
  EXPECT_EQ(edge_file[1].second, json_of(knows));
  // Compact, without a final line end.
  const std::string text = read_file(dir.path() / "edges.schema");
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\n'), std::string::npos);

  const std::vector<std::string> info = messages_at(logs->take(), "INFO");
  // Seven lines: one per SHOW statement even though it was fetched in two batches, one per DESC,
  // and one for the save.
  ASSERT_EQ(info.size(), 7u);
  EXPECT_EQ(info[0], "show vertexes result: [[\"person\"], [\"company\"]]");
  EXPECT_TRUE(
      info[1].starts_with("desc vertex person: ValueVertexSchema(VertexSchemaMsg { graph_id: 4, "
                          "vertex_type_id: 1, vertex_type_name: \"person\""))
      << info[1];
  EXPECT_TRUE(info[2].starts_with("desc vertex company: ValueVertexSchema(")) << info[2];
  EXPECT_EQ(info[3], "show edges result: [[\"knows\"], [\"likes\"]]");
  EXPECT_TRUE(info[4].starts_with("desc edge knows: ValueEdgeSchema(EdgeSchemaMsg { ")) << info[4];
  EXPECT_TRUE(info[5].starts_with("desc edge likes: ValueEdgeSchema(")) << info[5];
  EXPECT_EQ(info[6], "save schema to temp dir: \"" + dir.path().native() + "\"");

  // The same messages given directly make the same schema.
  const Schema direct = Schema::from_messages({{"person", person}, {"company", company}}, {knows, likes});
  TempDir again;
  ASSERT_TRUE(direct.save_to_file(again.path()).ok());
  EXPECT_EQ(read_file(again.path() / "vertexes.schema"), read_file(dir.path() / "vertexes.schema"));
  EXPECT_EQ(read_file(again.path() / "edges.schema"), read_file(dir.path() / "edges.schema"));
}

TEST_F(SchemaTest, ShowResultsInEveryForm) {
  const FormCase cases[] = {
      {"one result document", ShowForm::kResultDocument, 1},
      {"three result documents, the last without rows", ShowForm::kResultDocument, 3},
      {"two protobuf tables", ShowForm::kProtobufTable, 2},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_calls();
    ServedSchema served =
        served_of({vertex("apple", 1), vertex("Zoo", 2)}, {edge("e", 3, {{"Zoo", "apple"}})});
    served.show_form = c.form;
    served.show_batches = c.batches;
    Result<Schema> schema = init(served);
    ASSERT_TRUE(schema.ok()) << schema.error();
    // Byte order in the getters, SHOW order in the file.
    EXPECT_EQ(schema->get_vertexes_names().value(), (std::vector<std::string>{"Zoo", "apple"}));
    EXPECT_EQ(schema->get_edges_full_names().value().first, std::vector<std::string>{"Zoo_e_apple"});
    TempDir dir;
    ASSERT_TRUE(schema->save_to_file(dir.path()).ok());
    const auto file = parse_schema_file(dir.path() / "vertexes.schema");
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0].first, "apple");
    EXPECT_EQ(file[1].first, "Zoo");
  }
}

TEST_F(SchemaTest, QuotationMarkAtBothEscapingLevels) {
  Result<Schema> schema = init(served_of({vertex("a\"b", 1)}, {}));
  ASSERT_TRUE(schema.ok()) << schema.error();
  TempDir dir;
  ASSERT_TRUE(schema->save_to_file(dir.path()).ok());
  // The quote in a"b is escaped once in the outer key and twice inside the inner JSON text, where
  // \" itself becomes \\\"; fields with default values such as schema_version 0 and
  // partition_schema null are still written.
  EXPECT_EQ(
      read_file(dir.path() / "vertexes.schema"),
      R"({"a\"b":"{\"graph_id\":4,\"vertex_type_id\":1,\"vertex_type_name\":\"a\\\"b\",\"schema_version\":0,)"
      R"(\"data_version\":0,\"status\":\"\",\"key_type\":\"\",\"key_length\":0,\"properties\":[],)"
      R"(\"partition_schema\":null,\"rankable\":false,\"comment\":\"\",\"indexes\":[]}"})");
  // With no edge types the file still exists and holds an empty object.
  EXPECT_EQ(read_file(dir.path() / "edges.schema"), "{}");
}

TEST_F(SchemaTest, NoVertexTypes) {
  Result<Schema> schema = init(ServedSchema{});
  ASSERT_TRUE(schema.ok()) << schema.error();
  // With no vertex types there is no DESC VERTEX, but SHOW EDGES is still sent.
  EXPECT_EQ(statements(), (std::vector<std::string>{"SHOW VERTEXES;", "SHOW EDGES;"}));
  EXPECT_TRUE(schema->get_vertexes_names().value().empty());
  TempDir dir;
  ASSERT_TRUE(schema->save_to_file(dir.path()).ok());
  EXPECT_EQ(read_file(dir.path() / "vertexes.schema"), "{}");
}

// A DESC VERTEX reply whose value is an i64 rather than a vertex schema drops that type without an
// error and logs the value as ValueI64(5); info[0] is the SHOW line.
TEST_F(SchemaTest, VertexReplyOfAnotherVariantIsSkipped) {
  auto logs = capture_logs("tools=info");
  query::ClientResponse odd;
  odd.set_state(3);
  odd.mutable_result()->add_row()->add_value()->set_value_i64(5);
  ServedSchema served = served_of({vertex("odd", 1), vertex("person", 2)}, {});
  served.replies["DESC VERTEX odd;"] = Reply::message(odd);
  Result<Schema> schema = init(served);
  ASSERT_TRUE(schema.ok()) << schema.error();
  EXPECT_EQ(schema->get_vertexes_names().value(), std::vector<std::string>{"person"});
  const std::vector<std::string> info = messages_at(logs->take(), "INFO");
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[1], "desc vertex odd: ValueI64(5)");
}

TEST_F(SchemaTest, LaterNamesReplaceEarlierOnesInTheirPlace) {
  // The vertex type p and the edge type a_b are each listed twice; the second
  // a_b reply lists its pairs the other way round.
  common::EdgeSchemaMsg first = edge("a_b", 1, {{"x", "y"}, {"", "z"}});
  first.set_comment("first");
  common::EdgeSchemaMsg second = edge("a_b", 1, {{"", "z"}, {"x", "y"}});
  second.set_comment("second");
  ServedSchema served =
      served_of({vertex("p", 1, "first"), vertex("q", 2), vertex("p", 1, "second")}, {first, second});
  Result<Schema> schema = init(served);
  ASSERT_TRUE(schema.ok()) << schema.error();
  EXPECT_EQ(statements(),
            (std::vector<std::string>{"SHOW VERTEXES;", "DESC VERTEX p;", "DESC VERTEX q;", "DESC VERTEX p;",
                                      "SHOW EDGES;", "DESC EDGE a_b;", "DESC EDGE a_b;"}));
  // A repeated name is described again, and the later reply replaces the earlier message but keeps
  // the earlier place in the file (p before q).
  EXPECT_EQ(schema->get_vertex_schema_msg("p").value()->comment(), "second");
  EXPECT_EQ(schema->get_edge_schema_msg("x_a_b_y").value()->comment(), "second");
  const auto edges = schema->get_edges_full_names().value();
  // An empty from_name gives the leading underscore of "_a_b_z"; the indexes come from the second
  // reply, where ("", "z") is pair 0 and ("x", "y") is pair 1.
  EXPECT_EQ(edges.first, (std::vector<std::string>{"_a_b_z", "x_a_b_y"}));
  EXPECT_EQ(edges.second, (std::vector<uint64_t>{0, 1}));

  TempDir dir;
  ASSERT_TRUE(schema->save_to_file(dir.path()).ok());
  const auto vertex_file = parse_schema_file(dir.path() / "vertexes.schema");
  ASSERT_EQ(vertex_file.size(), 2u);
  EXPECT_EQ(vertex_file[0].first, "p");
  EXPECT_EQ(vertex_file[0].second["comment"], "second");
  EXPECT_EQ(vertex_file[1].first, "q");
  const auto edge_file = parse_schema_file(dir.path() / "edges.schema");
  ASSERT_EQ(edge_file.size(), 2u);
  // The file order follows the first a_b reply, x_a_b_y then _a_b_z, yet both entries hold the
  // second message.
  EXPECT_EQ(edge_file[0].first, "x_a_b_y");
  EXPECT_EQ(edge_file[0].second, json_of(second));
  EXPECT_EQ(edge_file[1].first, "_a_b_z");
  EXPECT_EQ(edge_file[1].second, json_of(second));
}

// `text` as a POSIX extended regular expression that matches it literally.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    // For example, "(x)." becomes "\(x\)\."; the stop messages contain quotes, parentheses and
    // dots that a regex would otherwise read as operators.
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Two edge entries with one full edge name would share one input folder:
// the run stops as soon as the second arrives, naming both.
TEST_F(SchemaTest, EdgeEntriesSharingAFolderStop) {
  // The threadsafe style re-executes the test binary for the death test child instead of only
  // forking, which suits a process where the test server runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // person + knows_x + company and person_knows + x + company both join to person_knows_x_company.
  const std::string knows_x_then_x =
      "edge type \"knows_x\" (\"person\" to \"company\") and edge type \"x\" (\"person_knows\" to "
      "\"company\") both have the folder name \"person_knows_x_company\"; rename one of them\n";
  // The ^ and $ anchors require the whole output to be exactly this one message.
  EXPECT_EXIT((void)init(served_of({}, {edge("knows_x", 1, {{"person", "company"}}),
                                        edge("x", 2, {{"person_knows", "company"}})})),
              ::testing::ExitedWithCode(kStopExitStatus), "^" + literal_pattern(knows_x_then_x) + "$");

  struct Case {
    const char* name;
    std::vector<common::EdgeSchemaMsg> edges;
    std::string message;
  };
  // "x_a"+"b"+"y" and "x"+"a_b"+"y" both give x_a_b_y; within a single type, "x"+"b"+"b_y" and
  // "x_b"+"b"+"y" both give x_b_b_y.
  const Case cases[] = {
      {"two types, given directly",
       {edge("b", 2, {{"x_a", "y"}}), edge("a_b", 1, {{"x", "y"}})},
       "edge type \"b\" (\"x_a\" to \"y\") and edge type \"a_b\" (\"x\" to \"y\") both have the folder "
       "name \"x_a_b_y\""},
      {"two pairs of one type",
       {edge("b", 2, {{"x", "b_y"}, {"x_b", "y"}})},
       "edge type \"b\" (\"x\" to \"b_y\") and edge type \"b\" (\"x_b\" to \"y\") both have the folder "
       "name \"x_b_b_y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT((void)Schema::from_messages({}, c.edges), ::testing::ExitedWithCode(kStopExitStatus),
                "^" + literal_pattern(c.message));
  }
}

// These failures come back as error values rather than stopping the process: a gRPC INTERNAL
// status (code 13) keeps its code and message, an empty result with the state left unset becomes
// ResultUnavailable, and an UNKNOWN status whose text starts with SCHEMA_NOT_FOUND becomes
// SchemaNotFound with the name.
TEST_F(SchemaTest, FailedStatements) {
  struct Case {
    const char* name;
    std::string statement;
    Reply reply;
    ErrorCode error;
  };
  const Case cases[] = {
      {"SHOW VERTEXES fails", "SHOW VERTEXES;", Reply::error(grpc::StatusCode::INTERNAL, "down"),
       ErrorCode::GrpcStatusError("Code = 13, message = down")},
      {"SHOW EDGES is unavailable", "SHOW EDGES;", Reply::message([] {
         query::ClientResponse r;
         r.mutable_result();
         return r;
       }()),
       ErrorCode::ResultUnavailable("Failed to fetch query result")},
      {"a DESC call fails", "DESC VERTEX person;",
       Reply::error(grpc::StatusCode::UNKNOWN, "SCHEMA_NOT_FOUND: person"),
       ErrorCode::SchemaNotFound("person")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedSchema served = served_of({vertex("person", 1)}, {edge("e", 2, {{"person", "person"}})});
    served.replies[c.statement] = c.reply;
    Result<Schema> schema = init(served);
    ASSERT_FALSE(schema.ok());
    EXPECT_EQ(schema.error(), c.error);
  }
}

TEST_F(SchemaTest, Stops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // table_of builds a reply with state 3 and a result filled in by the given callback, so each
  // case differs only in the shape of its table.
  auto table_of = [](std::function<void(common::DataSetMsg&)> fill) {
    query::ClientResponse r;
    r.set_state(3);
    fill(*r.mutable_result());
    return Reply::message(r);
  };
  struct Case {
    const char* name;
    std::string statement;
    Reply reply;
    const char* pattern;
  };
  const Case cases[] = {
      {"an edge reply of another variant", "DESC EDGE e;",
       table_of([](common::DataSetMsg& t) { t.add_row()->add_value()->set_value_str("x"); }),
       "^Called wrong ddl when request edge schema\\.\n$"},
      {"a DESC reply without result", "DESC VERTEX person;", Reply::raw(""),
       "^assertion failed: msg\\.is_some\\(\\)\n$"},
      {"a DESC result without rows", "DESC VERTEX person;", table_of([](common::DataSetMsg&) {}),
       "DESC VERTEX person;.*without rows"},
      {"a first row without values", "DESC EDGE e;", table_of([](common::DataSetMsg& t) { t.add_row(); }),
       "DESC EDGE e;.*without values"},
      {"a first value without object", "DESC EDGE e;",
       table_of([](common::DataSetMsg& t) { t.add_row()->add_value(); }), "DESC EDGE e;.*without an object"},
      {"a SHOW row without cells", "SHOW EDGES;", table_of([](common::DataSetMsg& t) { t.add_row(); }),
       "SHOW EDGES;.*without cells"},
  };
  auto run = [this](const Case& c) {
    ServedSchema served = served_of({vertex("person", 1)}, {edge("e", 2, {{"person", "person"}})});
    served.replies[c.statement] = c.reply;
    (void)init(served);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(run(c), ::testing::ExitedWithCode(kStopExitStatus), c.pattern);
  }
  // Pair 1 lacks to_name, so init stops while building full names.
  EXPECT_EXIT((void)init(served_of({}, {edge("e", 2, {{"person", "person"}, {"person", std::nullopt}})})),
              ::testing::ExitedWithCode(kStopExitStatus), "pair 1 of edge type \"e\" has no to_name");
  // get_edge_full_names also stops on its own, here because pair 0 has no from_name.
  EXPECT_EXIT((void)Schema::get_edge_full_names(edge("e", 2, {{std::nullopt, "x"}})),
              ::testing::ExitedWithCode(kStopExitStatus), "pair 0 of edge type \"e\" has no from_name");
}

TEST(SchemaLookupTest, UnknownNames) {
  const Schema schema =
      Schema::from_messages({{"person", vertex("person", 1)}}, {edge("e", 2, {{"person", "person"}})});
  // Lookups are exact: the case must match and blanks are not trimmed, and the error message keeps
  // the trailing blank.
  auto v = schema.get_vertex_schema_msg("Person");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), ErrorCode::ValueTypeError("Given type Person doesn't exist in schema."));
  auto e = schema.get_edge_schema_msg("person_e_person ");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), ErrorCode::ValueTypeError("Given type person_e_person  doesn't exist in schema."));
  EXPECT_TRUE(schema.get_edge_schema_msg("person_e_person").ok());
}

TEST(SchemaFilesTest, ExistingFiles) {
  const Schema schema =
      Schema::from_messages({{"person", vertex("person", 1)}}, {edge("e", 2, {{"person", "person"}})});
  TempDir reference;
  ASSERT_TRUE(schema.save_to_file(reference.path()).ok());
  // umask can only be read by setting it, so 022 is set and the old mask is restored at once; the
  // files are expected to get 0666 minus that mask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(reference.path() / "vertexes.schema").permissions(),
            static_cast<fs::perms>(0666 & ~mask));

  const ErrorCode exists = ErrorCode::IoError("entity already exists (File exists (os error 17))");
  {
    // An existing vertexes.schema: nothing is written.
    TempDir dir;
    std::ofstream(dir.path() / "vertexes.schema") << "old";
    // vertexes.schema is written before edges.schema, and an existing file fails the save with
    // "File exists" rather than being overwritten.
    Status s = schema.save_to_file(dir.path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), exists);
    EXPECT_EQ(read_file(dir.path() / "vertexes.schema"), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "edges.schema"));
  }
  {
    // Only edges.schema exists: vertexes.schema is written whole first.
    TempDir dir;
    std::ofstream(dir.path() / "edges.schema") << "old";
    Status s = schema.save_to_file(dir.path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), exists);
    EXPECT_EQ(read_file(dir.path() / "vertexes.schema"), read_file(reference.path() / "vertexes.schema"));
    EXPECT_EQ(read_file(dir.path() / "edges.schema"), "old");
  }
  {
    TempDir dir;
    // A missing target folder gives an IoError with os error 2 instead of creating the folder.
    Status s = schema.save_to_file(dir.path() / "missing");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), ErrorCode::IoError("entity not found (No such file or directory (os error 2))"));
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
