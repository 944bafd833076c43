#pragma once

// The settings of one stand-in server (stand_in_server.h) and its TOML
// configuration file. Every key is required; stand_in.example.toml beside
// this file is a complete sample.
//
//   [server]
//   listen_address = "127.0.0.1"  loopback only: an IPv4 address in
//                                 127.0.0.0/8 or "::1"; anything else
//                                 (another address, a host name) is refused
//   port = 0                      0..65535; 0 lets the system pick one. The
//                                 port in use is printed on standard output
//                                 and written to port_file
//   port_file = "leader.port"     "" for none; else the file gets the port
//                                 and a line end once the server listens
//                                 (written whole, then renamed into place),
//                                 and is removed when the server stops
//   user = "root"                 the one account: its name and password.
//   password = "..."              The password is never printed or logged
//   leader = "leader"             "leader", or the leader's "host:port"
//                                 ("[::1]:port" for IPv6): this server is
//                                 then a follower that names the leader
//                                 and refuses to load
//   [graph]
//   name = "demo"                 the one graph served, by name and id
//   id = 7                        0..4294967295
//   schema_file = "schema.txtpb"  its vertex and edge types in protobuf text
//                                 format (stand_in_schema.proto)
//   [storage]
//   import_dir = "import"         where the loader puts <task id>/<file>.sst
//   db_dir = "db"                 the server's own RocksDB database, made
//                                 when missing
//
// Relative paths are taken from the folder of the configuration file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/result.h"
#include "support/query_server/stand_in.h"

namespace velmora::testing {

struct StandInSettings {
  std::string listen_address = "127.0.0.1";
  int port = 0;
  std::filesystem::path port_file;  // empty: none
  std::string user;
  // Compared in constant time at each login; never printed.
  std::string password;
  // The leader's "host:port"; absent on the leader itself.
  std::optional<std::string> leader_address;
  std::string graph_name;
  uint32_t graph_id = 0;
  // The answers to SHOW and DESC statements.
  ServedSchema schema;
  std::filesystem::path import_dir;
  std::filesystem::path db_dir;
};

// The value of `leader` for the leader itself.
inline constexpr std::string_view kLeaderRole = "leader";

// Reads the configuration file at `path` and the schema file it names.
// Fails with ConfigFileError naming the file and, for a missing key or a
// value of the wrong kind or range, the key (never the value); with
// IoError when a file cannot be read; with SchemaNotLegal (the file, line,
// column and parser's message) when the schema file does not parse.
Result<StandInSettings> load_stand_in_settings(const std::filesystem::path& path);

// The same over configuration text; relative paths are taken from
// `base_dir`.
Result<StandInSettings> stand_in_settings_from_toml(std::string_view toml, const std::filesystem::path& base_dir);

// Reads a schema file (protobuf text format of velmora.stand_in.StandInSchema)
// into the vertex and edge types of a ServedSchema.
Result<ServedSchema> load_schema_file(const std::filesystem::path& path);

// Splits "host:port" or "[v6]:port" into its host (without brackets) and a
// port 1..65535; nullopt when the text is not such an address.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view address);

}  // namespace velmora::testing
