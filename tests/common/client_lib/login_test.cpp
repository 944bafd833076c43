/*
 * Tests login, logout and password encryption against an in-process query server that is scripted
 * with one reply per call. Most tests are tables: each case scripts a reply, runs a login with
 * standard output captured, and checks the returned error or session, the printed lines and the
 * calls the server recorded. Request bytes are checked twice: as the server decoded them, and as
 * framed on the connection through a wire tap placed in front of the server. A listener whose
 * accept queue is full gives the time-out test a host that never answers. A death test checks that
 * a failed write to standard output ends the process.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/client_lib/client_utils.h"
#include "common/client_lib/password_cipher.h"
#include "common/client_lib/stdout_capture.h"
#include "common/client_lib/stdout_line.h"
#include "common/proto/proto_test_util.h"
#include "common/proto/query_service.h"
#include "common/util/process_stop.h"
#include "support/query_server/query_test_server.h"
#include "support/query_server/wire_tap.h"

namespace velmora::client_lib {
namespace {

using grpc::StatusCode;
using proto::testing::from_hex;
using proto::testing::to_hex;
using testing::capture_stdout;
using testing::QueryTestServer;
using testing::Reply;
namespace method = proto::query_method;

// Session id, graph id and graph name are set only when given, so a case can tell an unset id
// apart from an id of zero.
query::LoginResponse login_reply(bool success, std::optional<uint64_t> session_id,
                                 std::optional<uint32_t> graph_id,
                                 std::optional<std::string> graph_name = std::nullopt) {
  query::LoginResponse r;
  r.set_success(success);
  if (session_id) r.set_session_id(*session_id);
  if (graph_id) r.set_graph_id(*graph_id);
  if (graph_name) r.set_graph_name(*graph_name);
  return r;
}

// Baseline config for every case; tests copy it and change single fields. Expected outputs below
// rely on these values: user "root" in the session, batch size 512, graph "g1" in the request
// bytes. graph_id is left unset and prints as None in the debug form.
ClientConfig config_for(const std::string& endpoint) {
  ClientConfig c;
  c.user = "root";
  c.password = "pw";
  c.endpoint = endpoint;
  c.graph_name = "g1";
  c.batch_size = 512;
  c.connect_timeout = 5;
  return c;
}

// Runs a login with standard output captured.
struct LoginRun {
  // Starts as an error, so a run that never assigns it fails the ok() checks instead of looking
  // like a success.
  Result<ClientSession> session = Err(ErrorCode::UnknownError("not run"));
  std::string out;
};

// The session is assigned inside the lambda because capture_stdout returns only the printed text.
LoginRun run_login(const ClientConfig& config) {
  LoginRun run;
  run.out = capture_stdout([&] { run.session = login_with_config(config); });
  return run;
}

// A listening socket whose accept queue is full, so that a new connection
// attempt is never answered.
class SilentListener {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, listens with a backlog of zero, and
  // reads the chosen port back. It then opens filler connects that are never accepted, so a later
  // client's connect is left unanswered rather than refused. The fillers are non-blocking so the
  // constructor does not wait on their handshakes.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  // Closes the fillers and then the listener, which releases the port.
  ~SilentListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Pending connections that keep the accept queue occupied for as long as the object lives.
  int fillers_[2] = {-1, -1};
};

// Every case must fail. The table pins the exact error, the printed text, and whether the Login
// call reached the server. Cases with no scripted reply fail before any call, so they expect zero
// calls. The welcome line appears only for replies that report success but lack an id, which shows
// the welcome is printed before the ids are checked.
TEST(LoginTest, FailureTable) {
  QueryTestServer server;
  QueryTestServer down;
  // Read before stop(), so it keeps the port of a server that no longer listens.
  const std::string down_endpoint = down.endpoint();
  down.stop();

  struct Case {
    const char* name;
    std::string endpoint;
    std::optional<Reply> reply;  // for the Login call
    ErrorCode error;
    bool welcome;  // the welcome line follows the connect line
  };
  // Empty, blank, unresolvable and refused endpoints all end in this single transport error.
  const ErrorCode transport = ErrorCode::GrpcTransportError("gRPC error: transport error");
  // The last three rows show how a failed login is classified. success=false with a session id is
  // an authentication failure. success=false without one is reported as a missing graph, and so is
  // an empty message, which decodes to an all-default response. Code 7 is PERMISSION_DENIED; code
  // 13 is INTERNAL, which the client produces itself when the reply has no message.
  const Case cases[] = {
      {"empty endpoint", "", std::nullopt, transport, false},
      {"blank before the address", " " + server.endpoint(), std::nullopt, transport, false},
      {"blank inside the address", "127.0.0.1 :" + std::to_string(server.port()), std::nullopt, transport,
       false},
      {"server down", down_endpoint, std::nullopt, transport, false},
      {"unknown host", "no-such-host.invalid:9000", std::nullopt, transport, false},
      {"call fails with a status", server.endpoint(), Reply::error(StatusCode::PERMISSION_DENIED, "locked"),
       ErrorCode::GrpcStatusError("Code = 7, message = locked"), false},
      {"reply without a message", server.endpoint(), Reply::no_message(),
       ErrorCode::GrpcStatusError("Code = 13, message = Missing response message."), false},
      {"success, no session id", server.endpoint(), Reply::message(login_reply(true, std::nullopt, 3)),
       ErrorCode::UnknownError("invalid session id..."), true},
      {"success, no graph id", server.endpoint(), Reply::message(login_reply(true, 9, std::nullopt)),
       ErrorCode::UnknownError("invalid instance id..."), true},
      {"no success, session id", server.endpoint(), Reply::message(login_reply(false, 9, 3)),
       ErrorCode::AuthError("Authentication failed!"), false},
      {"no success, no session id", server.endpoint(), Reply::message(login_reply(false, std::nullopt, 3)),
       ErrorCode::GraphNotFound("Graph not found while login, please check your config file"), false},
      {"empty reply message", server.endpoint(), Reply::raw(""),
       ErrorCode::GraphNotFound("Graph not found while login, please check your config file"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls accumulate across cases, so they are cleared to count only this case's Login.
    server.clear_calls();
    if (c.reply) server.script(method::kLogin, *c.reply);
    LoginRun run = run_login(config_for(c.endpoint));
    ASSERT_FALSE(run.session.ok());
    EXPECT_EQ(run.session.error(), c.error);
    // The connect line is printed before any connection attempt, so it appears even for an empty
    // or unreachable endpoint.
    std::string expected = "connect to db http://" + c.endpoint + "\n";
    if (c.welcome) expected += "Welcome to Velmora\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(server.calls().size(), c.reply ? 1u : 0u);
  }
}

// The graph line uses the configured name and never the reply's graph_name. It prints None when no
// name is configured and an empty name as nothing after the colon. Ids of zero still count as
// present, unlike the unset ids in the failure table.
TEST(LoginTest, SuccessTable) {
  struct Case {
    const char* name;
    std::optional<std::string> graph_name;  // configured
    query::LoginResponse reply;
    const char* graph_line;
    uint64_t session_id;
    uint32_t graph_id;
  };
  const Case cases[] = {
      {"configured name, not the reply's", "g1", login_reply(true, 41, 7, "other"), "Current Graph is: g1",
       41, 7},
      {"no graph name", std::nullopt, login_reply(true, 41, 7), "Current Graph is: None", 41, 7},
      {"empty graph name", "", login_reply(true, 41, 7), "Current Graph is: ", 41, 7},
      {"ids of zero are present", "g1", login_reply(true, 0, 0), "Current Graph is: g1", 0, 0},
  };
  // One server serves all cases; each script call supplies the reply for the next Login.
  QueryTestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(method::kLogin, Reply::message(c.reply));
    ClientConfig config = config_for(server.endpoint());
    // Replaces the baseline "g1", and may set it to nullopt.
    config.graph_name = c.graph_name;
    LoginRun run = run_login(config);
    ASSERT_TRUE(run.session.ok()) << run.session.error();
    EXPECT_EQ(run.out,
              "connect to db http://" + server.endpoint() + "\nWelcome to Velmora\n" + c.graph_line + "\n");
    EXPECT_EQ(run.session->user, "root");
    EXPECT_EQ(run.session->session_id, c.session_id);
    EXPECT_EQ(run.session->graph_id, c.graph_id);
    // batch_size is carried from the config into the session.
    EXPECT_EQ(run.session->batch_size, 512);
  }
}

// Compares the exact encoded LoginRequest for variants of the config. A reset graph name gives a
// shorter request, while an empty name or a graph id of 0 gives a longer one, so whether a field
// is present decides whether it is written, not its value. The empty-cipher-key case matches the
// baseline bytes, so the baseline config also sends the password unencrypted.
TEST(LoginTest, RequestBytes) {
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* hex;
  };
  const Case cases[] = {
      {"graph name", [](ClientConfig&) {}, "0A 04 72 6F 6F 74 12 02 70 77 22 02 67 31 28 01"},
      {"no graph name", [](ClientConfig& c) { c.graph_name.reset(); }, "0A 04 72 6F 6F 74 12 02 70 77 28 01"},
      {"empty graph name", [](ClientConfig& c) { c.graph_name = ""; },
       "0A 04 72 6F 6F 74 12 02 70 77 22 00 28 01"},
      {"graph id 0", [](ClientConfig& c) { c.graph_id = 0; },
       "0A 04 72 6F 6F 74 12 02 70 77 18 00 22 02 67 31 28 01"},
      {"empty user and password",
       [](ClientConfig& c) {
         c.user.clear();
         c.password.clear();
         c.graph_name.reset();
       },
       "28 01"},
      {"empty cipher key sends the password as it is", [](ClientConfig& c) { c.cipher_key = ""; },
       "0A 04 72 6F 6F 74 12 02 70 77 22 02 67 31 28 01"},
  };
  QueryTestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_calls();
    server.script(method::kLogin, Reply::message(login_reply(true, 1, 1)));
    ClientConfig config = config_for(server.endpoint());
    // Each lambda changes only the fields named by its case.
    c.change(config);
    ASSERT_TRUE(run_login(config).session.ok());
    ASSERT_EQ(server.calls().size(), 1u);
    // to_hex yields uppercase byte pairs separated by single spaces, the form of the expected
    // strings.
    EXPECT_EQ(to_hex(server.calls()[0].request), c.hex);
  }
}

// Connecting to the tap's endpoint routes the call through the tap, which records each request
// body as sent. The body is the 16-byte baseline message from RequestBytes preceded by gRPC's
// five-byte prefix.
TEST(LoginTest, RequestFrameOnTheWire) {
  QueryTestServer server;
  testing::WireTap tap(server.port());
  server.script(method::kLogin, Reply::message(login_reply(true, 1, 1)));
  ASSERT_TRUE(run_login(config_for(tap.endpoint())).session.ok());
  const std::vector<std::string> bodies = tap.request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Flag 0 (uncompressed), length 16 big-endian, then the message.
  EXPECT_EQ(to_hex(bodies[0]), "00 00 00 00 10 0A 04 72 6F 6F 74 12 02 70 77 22 02 67 31 28 01");
}

// Each login builds its own connection. The two Login calls come from different peer addresses,
// and each Logout comes from the same peer as its own session's Login. The logouts run in reverse
// order, so matching by call order alone would not pass.
TEST(LoginTest, TwoLoginsOpenTwoConnections) {
  QueryTestServer server;
  uint64_t next_session = 100;
  // Hands out 100, then 101, so the two sessions must carry different ids.
  server.set_handler(method::kLogin, [&next_session](const testing::RecordedCall&) {
    return Reply::message(login_reply(true, next_session++, 2));
  });
  LoginRun first = run_login(config_for(server.endpoint()));
  LoginRun second = run_login(config_for(server.endpoint()));
  ASSERT_TRUE(first.session.ok());
  ASSERT_TRUE(second.session.ok());
  EXPECT_NE(first.session->session_id, second.session->session_id);
  ASSERT_EQ(server.calls().size(), 2u);
  EXPECT_NE(server.calls()[0].peer, server.calls()[1].peer);

  // Each session keeps its own connection.
  server.script(method::kLogout, Reply::raw(""));
  // One script per logout. An empty raw reply decodes as a default LogoutResponse with status 0,
  // which logout treats as closed.
  server.script(method::kLogout, Reply::raw(""));
  ASSERT_TRUE(logout(second.session->client, second.session->session_id).ok());
  ASSERT_TRUE(logout(first.session->client, first.session->session_id).ok());
  const std::vector<testing::RecordedCall> calls = server.calls();
  EXPECT_EQ(calls[2].peer, calls[1].peer);
  EXPECT_EQ(calls[3].peer, calls[0].peer);
}

TEST(LoginTest, ConnectTimeOut) {
  // Zero seconds is a zero wait, not the absence of a time-out.
  QueryTestServer server;
  ClientConfig zero = config_for(server.endpoint());
  zero.connect_timeout = 0;
  LoginRun run = run_login(zero);
  ASSERT_FALSE(run.session.ok());
  EXPECT_EQ(run.session.error(), ErrorCode::GrpcTransportError("gRPC error: transport error"));
  EXPECT_TRUE(server.calls().empty());

  // The full listener leaves the connect unanswered, so the client waits out its one-second
  // connect time-out instead of being refused.
  SilentListener silent;
  ClientConfig one = config_for(silent.endpoint());
  one.connect_timeout = 1;
  const auto start = std::chrono::steady_clock::now();
  run = run_login(one);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.session.ok());
  EXPECT_EQ(run.session.error(), ErrorCode::GrpcTransportError("gRPC error: transport error"));
  // The lower bound allows 50 ms of clock slack below one second; the upper bound catches a wait
  // that ignores the time-out.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Only the connect line is printed, because the failure comes before the welcome.
  EXPECT_EQ(run.out, "connect to db http://" + silent.endpoint() + "\n");
}

// Expected values computed once with the openssl command line:
//   K=$(printf %s "$key" | openssl dgst -sha256 -hex | cut -d' ' -f2)
//   printf %s "$password" | openssl enc -aes-256-cbc -K $K -iv 000102030405060708090a0b0c0d0e0f | base64 -w0
constexpr char kTestKey[] = "velmora-test-key";
// Bytes 0 to 15, matching the -iv argument in the openssl line above; the fixed vectors hold only
// for this key and IV.
constexpr CipherIv kTestIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// encrypt_password must reproduce the Base64 output of the openssl recipe exactly. The empty
// password still yields a full cipher block of 24 Base64 characters.
TEST(PasswordCipherTest, FixedVectors) {
  struct Case {
    const char* password;
    const char* base64;
  };
  const Case cases[] = {
      {"", "3YsaTYjWkWzfnNtDXjsZ8w=="},
      {"p@ssw0rd", "1Y6FRwUKS3NdyOI/JEQQvp=="},
      {"correct horse battery", "cMNHtZSPYSFH1Ef3vZuQPiON2RAY9KmX7hNqwS8P56o="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Result<std::string> out = encrypt_password(c.password, kTestKey, kTestIv);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.base64);
  }
}

// Worked numbers: a 16-character password gives 16*(16/16+1)=32 cipher bytes; 32 bytes in Base64
// take 4*ceil(32/3)=44 characters, and the 2 leftover bytes add one '='. Sizes 0 and 15 give 16
// bytes, 24 characters and two '='. Size 32 gives 48 bytes and 64 characters with no padding.
TEST(PasswordCipherTest, Lengths) {
  // 16 * (n / 16 + 1) cipher bytes, in Base64 with its "=" padding.
  struct Case {
    size_t password_size;
    size_t base64_size;
    size_t padding;
  };
  const Case cases[] = {{0, 24, 2}, {15, 24, 2}, {16, 44, 1}, {17, 44, 1}, {32, 64, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password_size);
    // A one-character key is accepted, which fits the recipe above hashing the key to the cipher's
    // key size.
    Result<std::string> out = encrypt_password(std::string(c.password_size, 'x'), "k", kTestIv);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), c.base64_size);
    // Counts trailing '=' characters. For a 44-character output ending in one '=', the last other
    // character is at index 42, so 44-42-1 gives 1.
    EXPECT_EQ(out->size() - out->find_last_not_of('=') - 1, c.padding) << *out;
  }
}

// With key and IV configured, the Login request carries the Base64 ciphertext in place of the
// plain password. It equals the fixed vector for "p@ssw0rd". cipher_iv is given as a 16-byte
// string built from the same IV array.
TEST(LoginTest, EncryptedPassword) {
  QueryTestServer server;
  server.script(method::kLogin, Reply::message(login_reply(true, 1, 1)));
  ClientConfig config = config_for(server.endpoint());
  config.password = "p@ssw0rd";
  config.cipher_key = kTestKey;
  config.cipher_iv = std::string(kTestIv.begin(), kTestIv.end());
  ASSERT_TRUE(run_login(config).session.ok());
  ASSERT_EQ(server.calls().size(), 1u);
  auto request = proto::decode_message<query::LoginRequest>(server.calls()[0].request);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->password(), "1Y6FRwUKS3NdyOI/JEQQvp==");
}

// A cipher key with a missing, 15-byte or 17-byte IV fails with a SystemParam error. Nothing is
// printed and no call is made. Neither the error text nor its debug form may contain the password,
// the key or the IV.
TEST(LoginTest, CipherKeyWithoutVectorIsRefusedBeforeAnything) {
  QueryTestServer server;
  const std::optional<std::string> bad_ivs[] = {std::nullopt, std::string(15, 'v'), std::string(17, 'v')};
  for (const std::optional<std::string>& iv : bad_ivs) {
    // A missing IV is traced as size 0.
    SCOPED_TRACE(iv ? iv->size() : 0);
    ClientConfig config = config_for(server.endpoint());
    config.password = "hunter2-secret";
    config.cipher_key = "key-text-secret";
    config.cipher_iv = iv;
    LoginRun run = run_login(config);
    ASSERT_FALSE(run.session.ok());
    EXPECT_EQ(run.session.error().kind(), ErrorCode::Kind::SystemParam);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(server.calls().empty());
    const std::string text = run.session.error().to_string() + run.session.error().debug_string();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("key-text"), std::string::npos);
    // Three 'v's would match any part of the IV text.
    EXPECT_EQ(text.find("vvv"), std::string::npos);
  }
}

// Every field is printed. Optionals appear as None or Some(...), and the password, cipher key and
// IV are replaced by <redacted>.
TEST(ClientConfigTest, DebugFormHidesSecrets) {
  ClientConfig config = config_for("10.0.0.1:9000");
  config.password = "hunter2-secret";
  config.cipher_key = "key-text-secret";
  config.cipher_iv = std::string(16, 'v');
  EXPECT_EQ(
      debug_string(config),
      "ClientConfig { graph_id: None, user: \"root\", password: <redacted>, endpoint: \"10.0.0.1:9000\", "
      "graph_name: Some(\"g1\"), batch_size: 512, cipher_key: <redacted>, connect_timeout: 5, "
      "cipher_iv: <redacted> }");
}

// Status 0 closes the session even when a message is present. Status 1 or 3 becomes
// FailToCloseSession carrying the server's message, even an empty one. Failed calls map to
// GrpcStatusError with the numeric code; 14 is UNAVAILABLE. Logout prints nothing.
TEST(LogoutTest, Outcomes) {
  auto reply = [](int32_t status, std::string msg) {
    query::LogoutResponse r;
    r.set_status(status);
    r.set_msg(std::move(msg));
    return Reply::message(r);
  };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<ErrorCode> error;
  };
  const Case cases[] = {
      {"closed, with a message", reply(0, "bye"), std::nullopt},
      {"not closed, empty message", reply(3, ""), ErrorCode::FailToCloseSession("")},
      {"not closed", reply(1, "session 9 unknown"), ErrorCode::FailToCloseSession("session 9 unknown")},
      {"call fails", Reply::error(StatusCode::UNAVAILABLE, "leader moving"),
       ErrorCode::GrpcStatusError("Code = 14, message = leader moving")},
      {"no reply message", Reply::no_message(),
       ErrorCode::GrpcStatusError("Code = 13, message = Missing response message.")},
  };
  QueryTestServer server;
  server.script(method::kLogin, Reply::message(login_reply(true, 9, 1)));
  // One login serves every case; a failed logout does not stop the next case from using the same
  // session.
  LoginRun login = run_login(config_for(server.endpoint()));
  ASSERT_TRUE(login.session.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(method::kLogout, c.reply);
    std::string out;
    Status result = Err(ErrorCode::UnknownError("not run"));
    out = capture_stdout([&] { result = logout(login.session->client, login.session->session_id); });
    EXPECT_EQ(out, "");
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.ok()) << result.error();
    }
    // Every Logout request has the same bytes, because each one uses session id 9 from the single
    // login.
    EXPECT_EQ(to_hex(server.calls().back().request), "08 09");
  }
}

// A session id of 0 is the protobuf default and is not written, so the LogoutRequest is empty. Its
// body is only the five-byte prefix with flag and length both zero. The tap's first body is the
// Login, the second the Logout.
TEST(LogoutTest, SessionZeroHasNoFieldOnTheWire) {
  QueryTestServer server;
  testing::WireTap tap(server.port());
  server.script(method::kLogin, Reply::message(login_reply(true, 0, 0)));
  LoginRun login = run_login(config_for(tap.endpoint()));
  ASSERT_TRUE(login.session.ok());
  server.script(method::kLogout, Reply::raw(""));
  ASSERT_TRUE(logout(login.session->client, 0).ok());
  ASSERT_EQ(tap.request_bodies().size(), 2u);
  EXPECT_EQ(tap.request_bodies()[1], std::string(5, '\0'));
}

// print_line must end the process with kStopExitStatus and a message naming the OS error when
// standard output cannot be written. /dev/full accepts the open but fails every write, so moving
// descriptor 1 onto it forces that failure. The expected message is a regular expression, hence
// the escaped parentheses.
TEST(PrintLineTest, FailedWriteStopsTheRun) {
  // gRPC's threads may run in this process; the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 1);
        print_line("connect to db http://x");
      },
      ::testing::ExitedWithCode(kStopExitStatus),
      "failed printing to stdout: No space left on device \\(os error 28\\)");
}

}  // namespace
}  // namespace velmora::client_lib
