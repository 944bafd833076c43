#pragma once

// What the stand-in server's tests share: settings over a temporary folder,
// a server whose log lines are kept, and logins to it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_lib/client_utils.h"
#include "common/client_lib/stdout_capture.h"
#include "support/query_server/stand_in_server.h"
#include "support/temp_dir.h"

namespace velmora::testing {

inline constexpr char kUser[] = "loader";
inline constexpr char kPassword[] = "s3cret-Pa55";
inline constexpr char kGraph[] = "demo";
inline constexpr uint32_t kGraphId = 7;

// Import and db folders sit under `dir`, so servers given different folders never share files.
inline StandInSettings settings_in(const std::filesystem::path& dir) {
  StandInSettings s;
  s.user = kUser;
  s.password = kPassword;
  s.graph_name = kGraph;
  s.graph_id = kGraphId;
  s.import_dir = dir / "import";
  s.db_dir = dir / "db";
  return s;
}

// The log lines of every server a test started.
class KeptLog {
 public:
  // The sink captures this KeptLog, so every server given it must be gone before the KeptLog is;
  // StandInTest stops its servers first. The lock lets servers log from several threads at once.
  StandInServer::LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so callers can read it while servers still log.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string text() const {
    std::string all;
    for (const std::string& l : lines()) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Starts servers in a temporary folder and checks, at the end of each test,
// that no log line showed the password.
class StandInTest : public ::testing::Test {
 protected:
  void TearDown() override {
    servers_.clear();
    EXPECT_EQ(log_.text().find(kPassword), std::string::npos) << log_.text();
  }

  StandInServer& start(StandInSettings settings) {
    Result<std::unique_ptr<StandInServer>> server = StandInServer::start(std::move(settings), log_.sink());
    if (!server.ok()) {
      ADD_FAILURE() << server.error().to_string();
      // Aborting ends the whole test binary, since there is no server to return a reference to.
      std::abort();
    }
    servers_.push_back(std::move(server).value());
    return *servers_.back();
  }
  StandInServer& start_leader() { return start(settings_in(dir_.path() / "leader")); }

  static client_lib::ClientConfig client_config(const StandInServer& server, std::string password = kPassword,
                                                std::string graph = kGraph) {
    client_lib::ClientConfig c;
    c.user = kUser;
    c.password = std::move(password);
    c.endpoint = server.endpoint();
    c.graph_name = std::move(graph);
    c.batch_size = 64;
    c.connect_timeout = 5;
    return c;
  }

  static Result<client_lib::ClientSession> login(const client_lib::ClientConfig& config) {
    // The placeholder error is replaced by whatever login_with_config returns; anything it prints
    // goes into the capture and is dropped.
    Result<client_lib::ClientSession> session = Err(ErrorCode::UnknownError("not run"));
    (void)capture_stdout([&] { session = client_lib::login_with_config(config); });
    return session;
  }
  static client_lib::ClientSession login_ok(const StandInServer& server) {
    Result<client_lib::ClientSession> session = login(client_config(server));
    if (!session.ok()) {
      ADD_FAILURE() << session.error().to_string();
      std::abort();
    }
    return std::move(session).value();
  }

  test_support::TempDir dir_;
  KeptLog log_;
  // Declared last so it is destroyed first: servers stop before the log they write to and their
  // folder go away.
  std::vector<std::unique_ptr<StandInServer>> servers_;
};

}  // namespace velmora::testing
