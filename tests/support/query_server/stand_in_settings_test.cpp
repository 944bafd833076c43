/*
 * Tests the settings loader on the sample configuration, on relative and absolute paths, on each
 * kind of bad key, and on a schema file that does not parse. config_with builds each variant from
 * one complete, valid configuration by replacing a single line. parse runs the TOML reader with
 * the source folder as base, so schema_file finds the example schema that sits there.
 */
#include "support/query_server/stand_in_settings.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/client_lib/stdout_capture.h"
#include "support/temp_dir.h"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kSourceDir = VELMORA_STAND_IN_SOURCE_DIR;

// A whole configuration with `line` put in place of the line that starts
// with the same key (or added at the end of its section when `line` holds
// a new key).
std::string config_with(const std::string& key, const std::string& line) {
  // Every key here is valid. port_file is "" so no port file is named, and db_dir is absolute so
  // the path test can tell an absolute path from a joined one.
  std::string toml =
      "[server]\nlisten_address = \"127.0.0.1\"\nport = 0\nport_file = \"\"\nuser = \"root\"\n"
      "password = \"hunter2\"\nleader = \"leader\"\n"
      "[graph]\nname = \"demo\"\nid = 7\nschema_file = \"stand_in_schema.example.txtpb\"\n"
      "[storage]\nimport_dir = \"import\"\ndb_dir = \"/abs/db\"\n";
  if (key.empty()) return toml;
  // The search includes the leading line end, so only a line that starts with the key matches;
  // "id" cannot match inside another key. at + 1 is the start of that line and end is its line
  // end, and the text between is replaced. An empty `line` leaves a blank line, which removes the
  // key.
  const size_t at = toml.find("\n" + key + " = ");
  const size_t end = toml.find('\n', at + 1);
  return toml.substr(0, at + 1) + line + toml.substr(end);
}

Result<StandInSettings> parse(const std::string& toml) {
  // This starting error is replaced by whatever the lambda assigns.
  Result<StandInSettings> settings = Err(ErrorCode::UnknownError("not run"));
  // A missing key prints the configuration's not-found line.
  (void)capture_stdout([&] { settings = stand_in_settings_from_toml(toml, kSourceDir); });
  return settings;
}

TEST(StandInSettingsTest, TheSampleConfigurationLoads) {
  const Result<StandInSettings> s = load_stand_in_settings(kSourceDir / "stand_in.example.toml");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->listen_address, "127.0.0.1");
  EXPECT_EQ(s->port, 0);
  EXPECT_TRUE(s->port_file.empty());
  EXPECT_FALSE(s->leader_address.has_value());
  EXPECT_EQ(s->graph_name, "demo");
  EXPECT_EQ(s->graph_id, 7u);
  EXPECT_EQ(s->schema.vertexes.size(), 2u);
  EXPECT_EQ(s->schema.edges.size(), 2u);
}

TEST(StandInSettingsTest, PathsFollowTheConfigurationFolder) {
  // A bracketed IPv6 leader is accepted and stored exactly as written.
  const Result<StandInSettings> s = parse(config_with("leader", "leader = \"[::1]:9001\""));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // The relative import_dir is joined to kSourceDir, while the absolute db_dir is kept unchanged.
  EXPECT_EQ(s->import_dir, kSourceDir / "import");
  EXPECT_EQ(s->db_dir, "/abs/db");
  EXPECT_EQ(s->leader_address, "[::1]:9001");
  EXPECT_EQ(s->password, "hunter2");
}

TEST(StandInSettingsTest, BadSettingsNameTheirKeyButNotTheirValue) {
  const struct {
    const char* key;
    const char* line;
    const char* says;
  } cases[] = {
      {"listen_address", "listen_address = \"0.0.0.0\"", "must be a loopback address"},
      {"listen_address", "listen_address = \"192.168.1.10\"", "must be a loopback address"},
      // A name is not taken on trust, even this one.
      {"listen_address", "listen_address = \"localhost\"", "must be a loopback address"},
      {"port", "port = 65536", "server_port must be an integer in 0..65535"},
      {"port", "port = \"80\"", "server_port must be an integer"},
      {"leader", "leader = \"follower\"", "server_leader must be \"leader\" or the leader's host:port"},
      {"leader", "leader = \"::1:9001\"", "server_leader must be"},
      {"leader", "leader = \"127.0.0.1:0\"", "server_leader must be"},
      {"id", "id = -1", "graph_id must be an integer in 0..4294967295"},
      {"db_dir", "db_dir = \"\"", "storage_db_dir must not be empty"},
      {"password", "password = 7", "server_password must be a string"},
      {"password", "", "server_password is missing"},
  };
  // Each case swaps one line into the valid base, so the bad key is the only fault. It must then
  // give ConfigFileError with the expected wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Result<StandInSettings> s = parse(config_with(c.key, c.line));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorCode::Kind::ConfigFileError);
    EXPECT_THAT(s.error().message(), HasSubstr(c.says));
  }
  // A TOML error never quotes the file, which holds the password.
  const Result<StandInSettings> broken = parse(config_with("password", "password = \"hunter2"));
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), Not(HasSubstr("hunter2")));
}

TEST(StandInSettingsTest, ASchemaFileThatDoesNotParseNamesItsPlace) {
  test_support::TempDir dir;
  dir.write("schema.txtpb", "vertexes {\n  vertex_type_id: 1\n  no_such_field: 2\n}\n");
  dir.write("server.toml", config_with("schema_file", "schema_file = \"schema.txtpb\""));
  const Result<StandInSettings> s = load_stand_in_settings(dir.path() / "server.toml");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorCode::Kind::SchemaNotLegal);
  EXPECT_THAT(s.error().message(), HasSubstr("schema.txtpb\", line 3, column"));
  EXPECT_THAT(s.error().message(), HasSubstr("no_such_field"));

  // The configuration file cannot be read at all. So the error is IoError from reading it, before
  // any key is looked at.
  const Result<StandInSettings> missing = load_stand_in_settings(dir.path() / "absent.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorCode::Kind::IoError);
}

}  // namespace
}  // namespace velmora::testing
