/*
 * Runs execute_query against a scripted QueryTestServer and checks three things: the requests it
 * sends, the text it prints in print mode, and the QueryOutput it returns in collect mode. Each
 * test queues server replies in order, then the fixture's run calls execute_query with the fixed
 * arguments 9, 100 and 4 while capturing standard output. Replies are either tables, carried in
 * the result message, or documents, encoded into data. Their state decides whether the client asks
 * for another batch, stops, or fails. normalised masks timings and the clock so printed text can
 * be compared exactly, and the last test expects the process to stop on malformed documents.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/client_lib/client_utils.h"
#include "common/client_lib/stdout_capture.h"
#include "common/proto/proto_test_util.h"
#include "common/proto/query_service.h"
#include "common/util/process_stop.h"
#include "support/query_server/query_test_server.h"
#include "support/query_server/result_document.h"

namespace velmora::client_lib {
namespace {

using grpc::StatusCode;
using proto::testing::to_hex;
using testing::capture_stdout;
using testing::DocumentRow;
using testing::label_row;
using testing::QueryTestServer;
using testing::Reply;
using testing::result_document;
namespace method = proto::query_method;

// kMore makes the client fetch another batch, kDone ends the fetch, and kUnavailable makes it fail
// with ResultUnavailable, as the tests below expect.
constexpr int32_t kMore = 1;
constexpr int32_t kDone = 3;
constexpr int32_t kUnavailable = 0;

common::ValueMsg str(const std::string& s) {
  common::ValueMsg v;
  v.set_value_str(s);
  return v;
}

common::ValueMsg i64(int64_t n) {
  common::ValueMsg v;
  v.set_value_i64(n);
  return v;
}

// Puts the header and each row of values into the response's result table.
Reply table_reply(int32_t state, const std::vector<std::string>& header,
                  const std::vector<std::vector<common::ValueMsg>>& rows) {
  query::ClientResponse r;
  r.set_state(state);
  common::DataSetMsg* table = r.mutable_result();
  for (const std::string& h : header) table->add_header(h);
  for (const auto& row : rows) {
    common::ArrayMsg* a = table->add_row();
    for (const common::ValueMsg& v : row) *a->add_value() = v;
  }
  return Reply::message(r);
}

// Encodes the columns and rows as a result document in the response's data field.
Reply doc_reply(int32_t state, const std::vector<std::string>& columns,
                const std::vector<DocumentRow>& rows) {
  query::ClientResponse r;
  r.set_state(state);
  r.set_data(result_document(columns, rows));
  return Reply::message(r);
}

DocumentRow cells(std::vector<Value> values) { return DocumentRow{std::move(values), 0}; }

// Puts type_id at bit 55 and ORs low in; vid_text gives the same number in decimal, as the printed
// "_oid: " text shows it. For example, type 5 with low 1 is 5·2^55 + 1.
Value vertex_of_type(uint16_t type_id, uint64_t low = 0) {
  return Value::VertexKey(VertexKey((uint64_t{type_id} << 55) | low));
}

std::string vid_text(uint16_t type_id, uint64_t low = 0) {
  return std::to_string((uint64_t{type_id} << 55) | low);
}

class ExecuteQueryTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE stops SetUp, and so the test, when the client cannot connect within 5 seconds.
  void SetUp() override {
    std::optional<Endpoint> endpoint = parse_endpoint("http://" + server_.endpoint());
    Result<QueryServiceClient> client = QueryServiceClient::connect(*endpoint, std::chrono::seconds(5));
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  void script(std::vector<Reply> replies) {
    // Replies are queued for the query method in the order given, one per call.
    for (Reply& r : replies) server_.script(method::kQuery, std::move(r));
  }

  // Runs the statement, keeping what it printed.
  Result<QueryOutput> run(bool collect, std::string* out = nullptr) {
    // Starting with an error makes a result the lambda never assigned show up as a failure.
    Result<QueryOutput> result = Err(ErrorCode::UnknownError("not run"));
    // The whole call runs inside capture_stdout, so everything execute_query prints is kept.
    std::string printed =
        capture_stdout([&] { result = execute_query(*client_, 9, 100, 4, "MATCH (n) RETURN n;", collect); });
    if (out != nullptr) *out = printed;
    return result;
  }

  QueryTestServer server_;
  std::optional<QueryServiceClient> client_;
};

// The printed text with the elapsed times and the clock made fixed.
std::string normalised(const std::string& printed) {
  // Elapsed times and the clock vary from run to run, so both are replaced by fixed placeholders.
  std::string s = std::regex_replace(printed, std::regex("spends: [0-9]+ms"), "spends: Tms");
  return std::regex_replace(s, std::regex("SystemTime \\{ tv_sec: [0-9]+, tv_nsec: [0-9]+ \\}"),
                            "SystemTime { tv_sec: S, tv_nsec: N }");
}

TEST_F(ExecuteQueryTest, RequestOfEveryBatch) {
  // Two batches mean two calls, and both requests must be byte-identical: nothing in the request
  // changes between batches.
  script({table_reply(kMore, {"a"}, {}), table_reply(kDone, {"a"}, {})});
  ASSERT_TRUE(run(true).ok());
  const std::vector<testing::RecordedCall> calls = server_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // graph id 4, the statement, session 9, field 5 present with 0, batch size 100.
  const std::string expected = "08 04 12 13 " + to_hex("MATCH (n) RETURN n;") + " 20 09 28 00 30 64";
  EXPECT_EQ(to_hex(calls[0].request), expected);
  EXPECT_EQ(to_hex(calls[1].request), expected);
}

TEST_F(ExecuteQueryTest, PrintModeOneBatch) {
  script({table_reply(kDone, {"name", "age"}, {{str("ann"), i64(7)}, {str("bo"), common::ValueMsg()}})});
  std::string out;
  Result<QueryOutput> r = run(false, &out);
  ASSERT_TRUE(r.ok());
  // Print mode returns an empty QueryOutput. A ValueMsg with no value prints as "null" here, while
  // collect mode gives "None".
  EXPECT_EQ(*r, QueryOutput());
  EXPECT_EQ(normalised(out),
            "start executing statement: MATCH (n) RETURN n;\n"
            "+------+------+\n"
            "| name | age  |\n"
            "+======+======+\n"
            "| ann  | 7    |\n"
            "+------+------+\n"
            "| bo   | null |\n"
            "+------+------+\n"
            "total rows 2 spends: Tms\n"
            "SystemTime { tv_sec: S, tv_nsec: N }\n"
            "\n");
}

// Labels come from the first document's label row, which is not printed as a row. Type 7 has no
// label there, so it prints "None", and each non-final batch is followed by its own "batch@N"
// line.
TEST_F(ExecuteQueryTest, PrintModeThreeBatchesWithLabels) {
  script({
      doc_reply(kMore, {"v"},
                {cells({vertex_of_type(5, 1)}), cells({vertex_of_type(6, 2)}),
                 label_row({5, 6}, {"person", "city"})}),
      doc_reply(kMore, {"v"}, {cells({vertex_of_type(6, 3)})}),
      doc_reply(kDone, {"v"}, {cells({vertex_of_type(7, 4)})}),
  });
  std::string out;
  ASSERT_TRUE(run(false, &out).ok());
  auto row = [](const std::string& text) { return text; };
  const std::string a = "_oid: " + vid_text(5, 1) + ", label: person";
  const std::string b = "_oid: " + vid_text(6, 2) + ", label: city";
  const std::string c = "_oid: " + vid_text(6, 3) + ", label: city";
  const std::string d = "_oid: " + vid_text(7, 4) + ", label: None";
  // Rebuilds the expected box: the width is that of the longest cell, at least 1 for the header
  // "v", and each row is padded to that width.
  auto table = [&](std::vector<std::string> cells_text) {
    size_t width = 1;
    for (const std::string& t : cells_text) width = std::max(width, t.size());
    const std::string line = "+" + std::string(width + 2, '-') + "+\n";
    std::string t =
        line + "| v" + std::string(width - 1, ' ') + " |\n" + "+" + std::string(width + 2, '=') + "+\n";
    for (const std::string& text : cells_text)
      t += "| " + row(text) + std::string(width - text.size(), ' ') + " |\n" + line;
    return t;
  };
  EXPECT_EQ(normalised(out), "start executing statement: MATCH (n) RETURN n;\n" + table({a, b}) +
                                 "batch@0 rows:2 spends: Tms\n" + table({c}) +
                                 "batch@1 rows:1 spends: Tms\n" + table({d}) +
                                 "total rows 4 spends: Tms\nSystemTime { tv_sec: S, tv_nsec: N }\n\n");
}

TEST_F(ExecuteQueryTest, CollectModeOfTablesAndDocuments) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    QueryOutput expected;
  };
  std::vector<Case> cases;
  cases.push_back({"table cells in their text form, a value without value as None",
                   {table_reply(kDone, {"name", "age"}, {{str("ann"), common::ValueMsg()}})},
                   {{"name", "age"}, {{"ann", "None"}}}});
  // The first batch has an empty header, so the later "h" is used, and rows from both batches are
  // gathered under it.
  cases.push_back({"the first non-empty header",
                   {table_reply(kMore, {}, {{str("x")}}), table_reply(kDone, {"h"}, {{str("y")}})},
                   {{"h"}, {{"x"}, {"y"}}}});
  cases.push_back(
      {"labels from the first document with rows; three ids and two labels",
       {doc_reply(kMore, {"v"}, {}), doc_reply(kDone, {"v"},
                                               {cells({vertex_of_type(5)}), cells({vertex_of_type(9)}),
                                                label_row({5, 6, 9}, {"a", "b"})})},
       {{"v"}, {{"_oid: " + vid_text(5) + ", label: a"}, {"_oid: " + vid_text(9) + ", label: None"}}}});
  cases.push_back(
      {"ids 5 and 65541 share the key 5; the later label wins",
       {doc_reply(kDone, {"v"}, {cells({vertex_of_type(5)}), label_row({5, 65541}, {"old", "new"})})},
       {{"v"}, {{"_oid: " + vid_text(5) + ", label: new"}}}});
  cases.push_back({"a single row under an \"error\" column is data, and no later document has a label row",
                   {doc_reply(kMore, {"error", "x"}, {cells({Value::String("boom")})}),
                    doc_reply(kDone, {"error"}, {cells({Value::String("a")}), cells({Value::String("b")})})},
                   {{"error", "x"}, {{"boom"}, {"a"}, {"b"}}}});
  cases.push_back({"two rows under an \"error\" column: the last is the label row",
                   {doc_reply(kDone, {"error"}, {cells({Value::String("a")}), label_row({}, {})})},
                   {{"error"}, {{"a"}}}});
  // Because a table came first, the document's label row stays as a data row, printed as "[5]" and
  // "[a]", and type 5 gets "None".
  cases.push_back({"a table first: no document is examined for a label row",
                   {table_reply(kMore, {"t"}, {{str("x")}}),
                    doc_reply(kDone, {"d"}, {cells({vertex_of_type(5)}), label_row({5}, {"a"})})},
                   {{"t"}, {{"x"}, {"_oid: " + vid_text(5) + ", label: None"}, {"[5]", "[a]"}}}});
  cases.push_back({"a reply with both result and data is read by its result",
                   {[] {
                     query::ClientResponse r;
                     r.set_state(kDone);
                     r.mutable_result()->add_header("t");
                     r.set_data("not a document");
                     return Reply::message(r);
                   }()},
                   {{"t"}, {}}});
  // The fixture's server and client serve every case; each case queues only its own replies.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(std::move(c.replies));
    std::string out;
    Result<QueryOutput> r = run(true, &out);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->header, c.expected.header);
    EXPECT_EQ(r->rows, c.expected.rows);
    // Collect mode prints nothing, not even the start line.
    EXPECT_EQ(out, "");
  }
}

TEST_F(ExecuteQueryTest, Failures) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    ErrorCode error;
    const char* printed;  // in print mode, after the start line
  };
  const char* kTable =
      "+---+\n"
      "| t |\n"
      "+===+\n"
      "| x |\n"
      "+---+\n";
  std::vector<Case> cases;
  cases.push_back({"a failed call",
                   {Reply::error(StatusCode::PERMISSION_DENIED, "no rights")},
                   ErrorCode::GrpcStatusError("Code = 7, message = no rights"),
                   "error: no rights\n"});
  cases.push_back({"a failed later call",
                   {table_reply(kMore, {"t"}, {{str("x")}}), Reply::no_message()},
                   ErrorCode::GrpcStatusError("Code = 13, message = Missing response message."),
                   "TABLEbatch@0 rows:1 spends: Tms\nerror: Missing response message.\n"});
  cases.push_back({"state 0 after a printed table",
                   {table_reply(kUnavailable, {"t"}, {{str("x")}})},
                   ErrorCode::ResultUnavailable("Failed to fetch query result"),
                   "TABLE"});
  // Each case runs in both modes, so its replies are copied into the server rather than moved.
  for (bool collect : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (collect ? ", collect" : ", print"));
      script(c.replies);
      std::string out;
      Result<QueryOutput> r = run(collect, &out);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // "TABLE" in a case stands for kTable, the one-row box printed before the failure.
      std::string expected = std::regex_replace(std::string(c.printed), std::regex("TABLE"), kTable);
      EXPECT_EQ(normalised(out),
                collect ? "" : "start executing statement: MATCH (n) RETURN n;\n" + expected);
    }
  }
}

TEST_F(ExecuteQueryTest, StopsOnMalformedResults) {
  // The threadsafe style runs each death test in a freshly started process, so the server's
  // threads are not forked mid-state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Reply reply;
    const char* stderr_pattern;
  };
  const Case cases[] = {
      {"ids not a vector",
       doc_reply(kDone, {"v"}, {cells({Value::String("a")}), cells({Value::String("x"), Value::Vector({})})}),
       "ValueTypeError\\(\"Not a vector: String\\(\\\\\"x\\\\\"\\)\"\\)"},
      {"labels not a vector",
       doc_reply(kDone, {"v"}, {cells({Value::String("a")}), cells({Value::Vector({}), Value::UInt32(3)})}),
       "Not a vector: UInt32\\(3\\)"},
      {"an id that is no UInt32",
       doc_reply(kDone, {"v"},
                 {cells({Value::String("a")}),
                  cells({Value::Vector({Value::Int64(1)}), Value::Vector({Value::String("l")})})}),
       "Not an uint32: Int64\\(1\\)"},
      {"a label that is no String",
       doc_reply(kDone, {"v"},
                 {cells({Value::String("a")}),
                  cells({Value::Vector({Value::UInt32(1)}), Value::Vector({Value::Text("l")})})}),
       "Not a string: Text\\(\\\\\"l\\\\\"\\)"},
      {"a label row of one value",
       doc_reply(kDone, {"v"}, {cells({Value::String("a")}), cells({Value::Vector({})})}),
       "the label row of a result holds 1 values"},
      {"no result and no data", Reply::message([] {
         query::ClientResponse r;
         r.set_state(kDone);
         return r;
       }()),
       "DECODE_FAIL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is queued inside the death-test statement, so the child process that runs it is
    // the one serving it. The child must exit with kStopExitStatus and write text matching the
    // pattern to standard error.
    EXPECT_EXIT(
        {
          server_.script(method::kQuery, c.reply);
          (void)run(true);
        },
        ::testing::ExitedWithCode(kStopExitStatus), c.stderr_pattern);
  }
}

}  // namespace
}  // namespace velmora::client_lib
