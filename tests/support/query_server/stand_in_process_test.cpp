// The velmora_stand_in program run as a process of its own, as scripts and
// people run it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/client_lib/client_utils.h"
#include "common/client_lib/stdout_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using test_support::read_file;

// The test checks that this password never appears in the server's stdout or stderr.
constexpr char kPassword[] = "pr0cess-Secret";

// A child process with its standard output and error in files.
class Child {
 public:
  // Spawns the program with stdin from /dev/null and with stdout and stderr truncated into
  // dir/stdout and dir/stderr. `argv` points into `args`, which lives until posix_spawn returns.
  // If the spawn fails, pid_ is -1 and the EXPECT fails.
  Child(const std::filesystem::path& dir, std::vector<std::string> args)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    args.insert(args.begin(), VELMORA_STAND_IN_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0);
  }
  // Kills and reaps the child, so a test that fails before waiting leaves no running server and no
  // zombie.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    // Clears pid_, so the destructor neither kills nor waits again. A child that died from a
    // signal gives -1.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
};

// With port 0 the server picks a free port, which the test reads back from the port file. The test
// looks for the relative paths under the config's folder.
std::string config(const std::string& listen_address) {
  return "[server]\nlisten_address = \"" + listen_address +
         "\"\nport = 0\nport_file = \"server.port\"\nuser = \"root\"\npassword = \"" + kPassword +
         "\"\nleader = \"leader\"\n[graph]\nname = \"demo\"\nid = 7\nschema_file = \"schema.txtpb\"\n"
         "[storage]\nimport_dir = \"import\"\ndb_dir = \"db\"\n";
}

TEST(StandInProcessTest, ServesUntilSignalledAndDumpsItsDatabase) {
  test_support::TempDir dir;
  dir.write("schema.txtpb", "vertexes { vertex_type_id: 1 vertex_type_name: \"person\" }\n");
  dir.write("server.toml", config("127.0.0.1"));
  const std::filesystem::path port_file = dir.path() / "server.port";

  Child server(dir.path(), {"serve", "--config", (dir.path() / "server.toml").string()});
  // Polls every 20 ms for up to 30 s. On timeout the checks below fail and show stderr.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The port file comes first, then the line on standard output.
  while (!(std::filesystem::exists(port_file) && server.out().ends_with("\n")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string port = read_file(port_file);
  ASSERT_FALSE(port.empty()) << server.err();
  // The port file and stdout must hold the same text: the port followed by a newline.
  EXPECT_EQ(server.out(), port);

  client_lib::ClientConfig c;
  c.user = "root";
  c.password = kPassword;
  // Drops the trailing newline from the port.
  c.endpoint = "127.0.0.1:" + port.substr(0, port.size() - 1);
  c.graph_name = "demo";
  c.connect_timeout = 5;
  Result<client_lib::ClientSession> session = Err(ErrorCode::UnknownError("not run"));
  (void)capture_stdout([&] { session = client_lib::login_with_config(c); });
  ASSERT_TRUE(session.ok()) << session.error().to_string();
  Result<client_lib::QueryOutput> shown =
      client_lib::execute_query(session->client, session->session_id, 8, session->graph_id, "SHOW VERTEXES;", true);
  ASSERT_TRUE(shown.ok()) << shown.error().to_string();
  EXPECT_EQ(shown->rows, (std::vector<std::vector<std::string>>{{"person"}}));
  // A password with one extra character must be refused with an AuthError.
  c.password = std::string(kPassword) + "!";
  Result<client_lib::ClientSession> refused = Err(ErrorCode::UnknownError("not run"));
  (void)capture_stdout([&] { refused = client_lib::login_with_config(c); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorCode::Kind::AuthError);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
  // On SIGTERM, `stop` removes the port file, so its absence shows a clean shutdown.
  EXPECT_FALSE(std::filesystem::exists(port_file));
  EXPECT_THAT(server.err(), HasSubstr("login of user \"root\" refused: wrong user name or password"));
  EXPECT_EQ(server.err().find(kPassword), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find(kPassword), std::string::npos);

  // Starting the server created the db folder, so the dump reads an empty database and exits 0.
  Child dump(dir.path(), {"dump", "--db", (dir.path() / "db").string(), "--list", "3"});
  EXPECT_EQ(dump.wait(), 0);
  EXPECT_EQ(dump.out(), "total count=0\n");
}

TEST(StandInProcessTest, RefusesToListenBeyondLoopback) {
  test_support::TempDir dir;
  dir.write("schema.txtpb", "");
  dir.write("server.toml", config("0.0.0.0"));
  Child server(dir.path(), {"serve", "--config", (dir.path() / "server.toml").string()});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_THAT(server.err(), HasSubstr("must be a loopback address"));
  // Nothing reaches stdout, because the server fails before any port is printed.
  EXPECT_EQ(server.out(), "");

  Child no_command(dir.path(), {});
  // With no subcommand the parse fails, which gives the usage status 2.
  EXPECT_EQ(no_command.wait(), 2);
}

}  // namespace
}  // namespace velmora::testing
