/*
 * Builds StandInSettings from TOML text. ConfigManager parses the text, Keys reads each required
 * key with kind and range checks, and resolve anchors relative paths at a base folder. The schema
 * file named in the text is then parsed with protobuf's TextFormat parser into a ServedSchema.
 * load_stand_in_settings reads the file, uses its folder as the base, and puts the file's path in
 * front of configuration errors. split_host_port checks the leader address and can be used on its
 * own.
 */
#include "support/query_server/stand_in_settings.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include "common/util/text.h"
#include "support/query_server/query_test_server.h"
#include "support/query_server/stand_in_schema.pb.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::testing {
namespace {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(ErrorCode::IoError("cannot open " + text::quoted(path.string())));
  std::ostringstream text;
  text << in.rdbuf();
  // Only a hard read error fails here. An empty file gives an empty string.
  if (in.bad()) return Err(ErrorCode::IoError("cannot read " + text::quoted(path.string())));
  return std::move(text).str();
}

// The typed reads of the configuration: a missing key or a value of another
// kind fails with a message naming the key, never the value.
class Keys {
 public:
  explicit Keys(const ConfigManager& config) : config_(config) {}

  Result<std::string> text(std::string_view key) const {
    const ConfigValue v = config_.get(key);
    if (!v.found()) return missing(key);
    const std::optional<std::string_view> s = v.as_string();
    // Both checks must pass. A value is taken only when it is stored as a string, whatever
    // as_string might give for a value of another kind.
    if (!s.has_value() || v.kind() != ConfigValue::Kind::kString) return wrong(key, "a string");
    return std::string(*s);
  }

  Result<int64_t> integer(std::string_view key, int64_t min, int64_t max) const {
    const ConfigValue v = config_.get(key);
    if (!v.found()) return missing(key);
    const std::optional<int64_t> n = v.as_integer();
    if (!n.has_value() || v.kind() != ConfigValue::Kind::kInteger) return wrong(key, "an integer");
    // The bounds are inclusive, and the message gives them but not the value. For example, port =
    // 65536 against 0..65535 gives "must be an integer in 0..65535".
    if (*n < min || *n > max) return wrong(key, fmt::format("an integer in {}..{}", min, max));
    return *n;
  }

 private:
  static Err missing(std::string_view key) {
    return Err(ErrorCode::ConfigFileError("the key " + std::string(key) + " is missing"));
  }
  static Err wrong(std::string_view key, std::string_view what) {
    return Err(ErrorCode::ConfigFileError("the key " + std::string(key) + " must be " + std::string(what)));
  }

  const ConfigManager& config_;
};

// An empty path stays empty, which for port_file means none. An absolute path is kept as it is. A
// relative one is joined to base_dir, so "import" under base /cfg becomes /cfg/import.
std::filesystem::path resolve(const std::filesystem::path& base_dir, const std::string& path) {
  if (path.empty()) return {};
  const std::filesystem::path p(path);
  return p.is_absolute() ? p : base_dir / p;
}

// Collects the first error of the text-format parser with its place.
class FirstError final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    // Keeps only the first error and drops every later one.
    if (!message_.empty()) return;
    // The parser counts from 0.
    message_ = fmt::format("line {}, column {}: {}", line + 1, column + 1, message);
  }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  // In the bracketed form, the host is what lies between "[" and "]:". For "[::1]:9001": close is
  // 4, the host is "::1" and the port is "9001".
  if (address.starts_with("[")) {
    const size_t close = address.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits host from port. An unbracketed host that still holds a colon is
    // refused: "::1:9001" leaves host "::1".
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An unbracketed IPv6 address is ambiguous.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535 || port.front() == '0') {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::string(port));
}

Result<ServedSchema> load_schema_file(const std::filesystem::path& path) {
  VELMORA_ASSIGN_OR_RETURN(const std::string text, read_text_file(path));
  stand_in::StandInSchema parsed;
  google::protobuf::TextFormat::Parser parser;
  FirstError errors;
  parser.RecordErrorsTo(&errors);
  // An unknown field or bad syntax fails the parse. The message then gives the quoted path and the
  // first error's one-based line and column.
  if (!parser.ParseFromString(text, &parsed)) {
    return Err(ErrorCode::SchemaNotLegal("schema file " + text::quoted(path.string()) + ", " + errors.message()));
  }
  ServedSchema schema;
  // The types are copied in the order they appear in the file.
  schema.vertexes.assign(parsed.vertexes().begin(), parsed.vertexes().end());
  schema.edges.assign(parsed.edges().begin(), parsed.edges().end());
  return schema;
}

Result<StandInSettings> stand_in_settings_from_toml(std::string_view toml, const std::filesystem::path& base_dir) {
  VELMORA_ASSIGN_OR_RETURN(const ConfigManager config, ConfigManager::from_toml_text(toml));
  const Keys keys(config);
  StandInSettings s;
  VELMORA_ASSIGN_OR_RETURN(s.listen_address, keys.text("server_listen_address"));
  // The address is checked as soon as it is read. It may be quoted in the message because it is
  // not secret, unlike the password.
  if (!is_loopback_host(s.listen_address)) {
    return Err(ErrorCode::ConfigFileError(
        "the key server_listen_address must be a loopback address (127.0.0.0/8 or ::1), not " +
        text::quoted(s.listen_address)));
  }
  VELMORA_ASSIGN_OR_RETURN(const int64_t port, keys.integer("server_port", 0, 65535));
  s.port = static_cast<int>(port);
  VELMORA_ASSIGN_OR_RETURN(const std::string port_file, keys.text("server_port_file"));
  s.port_file = resolve(base_dir, port_file);
  VELMORA_ASSIGN_OR_RETURN(s.user, keys.text("server_user"));
  VELMORA_ASSIGN_OR_RETURN(s.password, keys.text("server_password"));
  VELMORA_ASSIGN_OR_RETURN(const std::string leader, keys.text("server_leader"));
  // The exact text "leader" leaves leader_address empty, which makes is_leader true. Any other
  // text must split as host:port, and is then kept whole, brackets included.
  if (leader != kLeaderRole) {
    if (!split_host_port(leader).has_value()) {
      return Err(ErrorCode::ConfigFileError("the key server_leader must be \"leader\" or the leader's host:port, not " +
                                            text::quoted(leader)));
    }
    s.leader_address = leader;
  }
  VELMORA_ASSIGN_OR_RETURN(s.graph_name, keys.text("graph_name"));
  // The upper bound is uint32's maximum, so the cast below cannot lose bits.
  VELMORA_ASSIGN_OR_RETURN(const int64_t graph_id,
                           keys.integer("graph_id", 0, std::numeric_limits<uint32_t>::max()));
  s.graph_id = static_cast<uint32_t>(graph_id);
  VELMORA_ASSIGN_OR_RETURN(const std::string schema_file, keys.text("graph_schema_file"));
  VELMORA_ASSIGN_OR_RETURN(const std::string import_dir, keys.text("storage_import_dir"));
  VELMORA_ASSIGN_OR_RETURN(const std::string db_dir, keys.text("storage_db_dir"));
  // All three paths are read before any is checked, so a missing key is reported ahead of an empty
  // one. port_file is left out of this check because "" means none.
  for (const auto& [key, value] : {std::pair{"graph_schema_file", &schema_file},
                                   std::pair{"storage_import_dir", &import_dir}, std::pair{"storage_db_dir", &db_dir}}) {
    if (value->empty()) return Err(ErrorCode::ConfigFileError("the key " + std::string(key) + " must not be empty"));
  }
  s.import_dir = resolve(base_dir, import_dir);
  s.db_dir = resolve(base_dir, db_dir);
  // The schema is loaded last, after every key has passed. Its IoError or SchemaNotLegal passes
  // through load_stand_in_settings without the configuration prefix.
  VELMORA_ASSIGN_OR_RETURN(s.schema, load_schema_file(resolve(base_dir, schema_file)));
  return s;
}

Result<StandInSettings> load_stand_in_settings(const std::filesystem::path& path) {
  VELMORA_ASSIGN_OR_RETURN(const std::string toml, read_text_file(path));
  // The base folder is the file's parent. For a bare file name the parent is empty, so resolve
  // leaves relative paths relative to the current directory.
  Result<StandInSettings> settings = stand_in_settings_from_toml(toml, path.parent_path());
  // Only ConfigFileError gets the configuration path in front. The other kinds keep their own
  // message, which already names the file that failed.
  if (!settings.ok() && settings.error().kind() == ErrorCode::Kind::ConfigFileError) {
    return Err(ErrorCode::ConfigFileError("configuration " + text::quoted(path.string()) + ": " +
                                          settings.error().message()));
  }
  return settings;
}

}  // namespace velmora::testing
