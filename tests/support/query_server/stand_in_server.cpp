#include "support/query_server/stand_in_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "common/proto/query.pb.h"
#include "common/proto/query_service.h"
#include "common/util/text.h"
#include "support/query_server/db_dump.h"
#include "support/query_server/import_check.h"

namespace velmora::testing {
namespace {

// Bulkload reply states, as the loader reads them.
constexpr int32_t kLoaded = 0;
// Also the state when the graph is not served or when the check or ingestion fails.
constexpr int32_t kLoadFailed = 1;
// With this state the message carries the leader's address instead of an error.
constexpr int32_t kNotLeader = 2;

// The database's bound on open files: RocksDB's least (it keeps ten of them
// for files other than tables, and the tables' readers share the rest).
constexpr int kMaxOpenFiles = 20;

// Creates the database on first use. Each call returns a fresh handle, and destroying that handle
// closes the database and every file it holds.
Result<std::unique_ptr<rocksdb::DB>> open_database(const std::filesystem::path& db_dir) {
  rocksdb::Options options;
  options.create_if_missing = true;
  // The database only ever takes whole ingested files, and `dump` reads it
  // from another process while the server runs: a compaction would delete
  // files under that reader. Without one, no file of a live version goes.
  options.disable_auto_compactions = true;
  // With the default (-1) RocksDB opens every table file with the database;
  // bounded, only a few of them.
  options.max_open_files = kMaxOpenFiles;
  rocksdb::DB* db = nullptr;
  const rocksdb::Status opened = rocksdb::DB::Open(options, db_dir.string(), &db);
  if (!opened.ok()) {
    return Err(ErrorCode::KvdbError("cannot open the database " + text::quoted(db_dir.string()) + ": " +
                                    opened.ToString()));
  }
  return std::unique_ptr<rocksdb::DB>(db);
}

// Whether two secrets are equal, in time that depends on neither: both are
// hashed first, so not even their lengths leak through the comparison.
bool same_secret(std::string_view a, std::string_view b) {
  // The digests have a fixed size, so CRYPTO_memcmp always compares SHA256_DIGEST_LENGTH bytes
  // whatever the input lengths.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

template <class M>
std::optional<M> parse_request(const RecordedCall& call) {
  // Returns nullopt when the bytes do not parse as M. Each handler then answers INVALID_ARGUMENT
  // through `undecodable`.
  M m;
  if (!m.ParseFromString(call.request)) return std::nullopt;
  return m;
}

Reply undecodable(const RecordedCall& call) {
  return Reply::error(grpc::StatusCode::INVALID_ARGUMENT, "the request of " + call.method + " does not decode");
}

void log_to_stderr(std::string_view line) {
  // Each line carries local time to the second, then the program name, then the line itself.
  const auto now = std::chrono::system_clock::now();
  const std::string text =
      fmt::format("{:%Y-%m-%d %H:%M:%S} velmora_stand_in: {}\n", fmt::localtime(std::chrono::system_clock::to_time_t(now)), line);
  std::fputs(text.c_str(), stderr);
}

Status write_port_file(const std::filesystem::path& path, int port) {
  // The port is written under a temporary name carrying the pid and then renamed. A script polling
  // for the port file thus never sees it empty or half written.
  const std::filesystem::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << port << '\n';
    out.close();
    // The stream is checked after close, so a failed flush is caught as well.
    if (!out) return Err(ErrorCode::IoError("cannot write the port file " + text::quoted(tmp.string())));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // The temporary file is removed on a failed rename; the result of that removal is ignored.
    std::filesystem::remove(tmp, ec);
    return Err(ErrorCode::IoError("cannot write the port file " + text::quoted(path.string())));
  }
  return ok_status();
}

}  // namespace

// The open sessions: random ids, so that one cannot be guessed from another.
class StandInServer::Sessions {
 public:
  // Retries until the id is nonzero and unused. Zero is never issued, because refused logins carry
  // session id 0. If RAND_bytes fails, a counter supplies the id instead, so the loop still ends.
  uint64_t open(const std::string& user) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = 0;
    while (id == 0 || open_.contains(id)) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = ++fallback_;
    }
    open_.emplace(id, user);
    return id;
  }
  bool close(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    // `erase` returns the number removed, so an unknown or already closed id gives false.
    return open_.erase(id) == 1;
  }
  bool is_open(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_.contains(id);
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::string> open_;
  uint64_t fallback_ = 0;
};

// An empty LogSink falls back to log_to_stderr.
StandInServer::StandInServer(StandInSettings settings, LogSink log)
    : settings_(std::move(settings)),
      log_(log ? std::move(log) : LogSink(log_to_stderr)),
      sessions_(std::make_unique<Sessions>()),
      schema_(schema_handler(settings_.schema)) {}

// `stop` resets rpc_ first, so no handler, each of which captures `this`, runs while the members
// it uses are destroyed.
StandInServer::~StandInServer() { stop(); }

Result<std::unique_ptr<StandInServer>> StandInServer::start(StandInSettings settings, LogSink log) {
  std::unique_ptr<StandInServer> server(new StandInServer(std::move(settings), std::move(log)));
  const StandInSettings& s = server->settings_;
  std::error_code ec;
  // Both folders are created, and the database opened once, before listening starts.
  for (const std::filesystem::path& dir : {s.import_dir, s.db_dir}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err(ErrorCode::IoError("cannot create " + text::quoted(dir.string()) + ": " + ec.message()));
  }
  // Made (or found) and checked now, so that a server that cannot keep its
  // database never serves; it is opened again for each load and dump.
  VELMORA_ASSIGN_OR_RETURN(const std::unique_ptr<rocksdb::DB> db, open_database(s.db_dir));

  VELMORA_ASSIGN_OR_RETURN(server->rpc_, QueryTestServer::listen(s.listen_address, s.port));
  server->install_handlers();
  // The port file is written only after the handlers are installed, so a script that reads it can
  // call at once. If writing fails, the return destroys the server, and its destructor stops the
  // listener.
  if (!s.port_file.empty()) {
    VELMORA_RETURN_IF_ERROR(write_port_file(s.port_file, server->port()));
    server->port_file_written_ = true;
  }
  server->log(fmt::format("serving graph {} (id {}) on {} as {}", text::quoted(s.graph_name), s.graph_id,
                          server->endpoint(),
                          server->is_leader() ? std::string("the leader")
                                              : "a follower of " + *s.leader_address));
  return server;
}

// Safe to call twice: rpc_ and port_file_written_ are cleared, so the destructor's call after an
// explicit stop only sets stopped_ again.
void StandInServer::stop() {
  if (rpc_ != nullptr) {
    rpc_->stop();
    log("stopped");
  }
  rpc_.reset();
  {
    // Taking db_mu_ lets a load or dump in progress finish before stopped_ is set. Later ones then
    // fail in open_db.
    std::lock_guard<std::mutex> lock(db_mu_);
    stopped_ = true;
  }
  if (port_file_written_) {
    std::error_code ec;
    // A port file left behind would point a later script at a dead port;
    // failing to remove it leaves nothing else to do.
    std::filesystem::remove(settings_.port_file, ec);
    port_file_written_ = false;
  }
}

std::string StandInServer::leader_address() const {
  // Uses rpc_, so it is valid only while the server is running, as it is in install_handlers.
  return is_leader() ? rpc_->endpoint() : *settings_.leader_address;
}

// Callers hold db_mu_, which guards stopped_.
Result<std::unique_ptr<rocksdb::DB>> StandInServer::open_db() const {
  if (stopped_) return Err(ErrorCode::KvdbError("the server has stopped"));
  return open_database(settings_.db_dir);
}

// With list 0 the report holds only the count lines; with N it also lists the first N entries of
// each group.
Result<std::string> StandInServer::dump(size_t list) const {
  std::lock_guard<std::mutex> lock(db_mu_);
  VELMORA_ASSIGN_OR_RETURN(const std::unique_ptr<rocksdb::DB> db, open_db());
  return dump_database(*db, list);
}

void StandInServer::log(std::string_view line) const { log_(line); }

void StandInServer::install_handlers() {
  namespace m = proto::query_method;
  rpc_->set_handler(m::kLogin, [this](const RecordedCall& c) { return on_login(c); });
  rpc_->set_handler(m::kLogout, [this](const RecordedCall& c) { return on_logout(c); });
  rpc_->set_handler(m::kQuery, [this](const RecordedCall& c) { return on_query(c); });
  rpc_->set_handler(m::kCheckImportFiles, [this](const RecordedCall& c) { return on_check_import_files(c); });
  rpc_->set_handler(m::kBulkload, [this](const RecordedCall& c) { return on_bulkload(c); });
  query::GetClusterLeaderResponse leader;
  // The leader address is computed once, at install time. If it does not split into host and port,
  // the reply stays empty.
  if (auto host_port = split_host_port(leader_address()); host_port.has_value()) {
    // The client writes ip, ":" and the port, so an IPv6 address keeps its
    // brackets.
    const bool v6 = host_port->first.find(':') != std::string::npos;
    leader.set_ip(v6 ? "[" + host_port->first + "]" : host_port->first);
    leader.set_service_port(host_port->second);
  }
  // The lambda holds its own copy of `leader`, so every call returns the same response.
  rpc_->set_handler(m::kGetClusterLeader, [this, leader](const RecordedCall&) {
    log("cluster leader asked: " + leader_address());
    return Reply::message(leader);
  });
}

Reply StandInServer::on_login(const RecordedCall& call) {
  const auto request = parse_request<query::LoginRequest>(call);
  if (!request.has_value()) return undecodable(call);
  query::LoginResponse response;
  const std::string user = text::quoted(request->user_name());
  // Both comparisons run whatever the first gives.
  const bool user_ok = same_secret(request->user_name(), settings_.user);
  const bool password_ok = same_secret(request->password(), settings_.password);
  if (!(user_ok && password_ok)) {
    // A session id with success false tells the client the credentials
    // were refused, not the graph.
    response.set_success(false);
    response.set_session_id(0);
    log("login of user " + user + " refused: wrong user name or password");
    return Reply::message(response);
  }
  // A graph name, when given, takes precedence over the id. With neither, the login fails.
  const bool graph_ok = request->has_graph_name() ? request->graph_name() == settings_.graph_name
                                                  : request->has_graph_id() && request->graph_id() == settings_.graph_id;
  if (!graph_ok) {
    response.set_success(false);
    const std::string graph = request->has_graph_name() ? text::quoted(request->graph_name())
                              : request->has_graph_id() ? "id " + std::to_string(request->graph_id())
                                                        : std::string("(none named)");
    log("login of user " + user + " refused: graph " + graph + " is not served here");
    return Reply::message(response);
  }
  // The session records the requested user name, which has just matched settings_.user.
  const uint64_t session = sessions_->open(request->user_name());
  response.set_success(true);
  response.set_session_id(session);
  response.set_graph_id(settings_.graph_id);
  response.set_graph_name(settings_.graph_name);
  log(fmt::format("login of user {} to graph {}: session {}", user, text::quoted(settings_.graph_name), session));
  return Reply::message(response);
}

Reply StandInServer::on_logout(const RecordedCall& call) {
  const auto request = parse_request<query::LogoutRequest>(call);
  if (!request.has_value()) return undecodable(call);
  query::LogoutResponse response;
  if (sessions_->close(request->session_id())) {
    log(fmt::format("logout of session {}", request->session_id()));
  } else {
    // An unknown session gets status 1 and a message, while the RPC itself still succeeds.
    response.set_status(1);
    response.set_msg(fmt::format("session {} is not open", request->session_id()));
    log(fmt::format("logout refused: {}", response.msg()));
  }
  return Reply::message(response);
}

Reply StandInServer::on_query(const RecordedCall& call) {
  const auto request = parse_request<query::ClientRequest>(call);
  if (!request.has_value()) return undecodable(call);
  // Unlike logout, an unknown session here is an RPC error (UNAUTHENTICATED).
  if (!sessions_->is_open(request->session_id())) {
    log(fmt::format("query refused: session {} is not open", request->session_id()));
    return Reply::error(grpc::StatusCode::UNAUTHENTICATED,
                        fmt::format("session {} is not open", request->session_id()));
  }
  log(fmt::format("query of session {}: {}", request->session_id(), text::quoted(request->statement())));
  // The schema handler answers the call unchanged.
  return schema_(call);
}

Reply StandInServer::on_check_import_files(const RecordedCall& call) {
  const auto request = parse_request<query::CheckImportFilesRequest>(call);
  if (!request.has_value()) return undecodable(call);
  query::CheckImportFilesResponse response;
  // This check only answers the request. `load` checks again under db_mu_, so files changed
  // between the two calls are still caught.
  const Result<std::vector<std::filesystem::path>> checked =
      testing::check_import_files(settings_.import_dir, request->task_id(), request->files());
  response.set_success(checked.ok());
  if (checked.ok()) {
    log(fmt::format("import files of task {}: {} files pass", text::quoted(request->task_id()), checked->size()));
  } else {
    response.set_msg(checked.error().message());
    log("import files check failed: " + response.msg());
  }
  return Reply::message(response);
}

Reply StandInServer::on_bulkload(const RecordedCall& call) {
  const auto request = parse_request<query::BulkloadRequest>(call);
  if (!request.has_value()) return undecodable(call);
  query::BulkloadResponse response;
  const std::string task = text::quoted(request->task_id());
  // A follower refuses before anything else. The graph is then checked before any file is touched.
  if (!is_leader()) {
    response.set_state(kNotLeader);
    response.set_msg(*settings_.leader_address);
    log("bulk load of task " + task + " refused: the leader is " + response.msg());
    return Reply::message(response);
  }
  if (request->graph_name() != settings_.graph_name) {
    response.set_state(kLoadFailed);
    response.set_msg("graph " + text::quoted(request->graph_name()) + " is not served here");
    log("bulk load of task " + task + " failed: " + response.msg());
    return Reply::message(response);
  }
  const Result<size_t> loaded = load(*request);
  if (!loaded.ok()) {
    response.set_state(kLoadFailed);
    response.set_msg(loaded.error().message());
    log("bulk load of task " + task + " failed: " + response.msg());
    return Reply::message(response);
  }
  response.set_state(kLoaded);
  response.set_msg(fmt::format("task {} loaded: {} files", request->task_id(), *loaded));
  log("bulk load of task " + task + ": " + response.msg());
  return Reply::message(response);
}

Result<size_t> StandInServer::load(const query::BulkloadRequest& request) {
  // db_mu_ is held across check, ingestion and folder removal, so a concurrent dump or stop sees
  // the database either before or after the whole task.
  std::lock_guard<std::mutex> lock(db_mu_);
  VELMORA_ASSIGN_OR_RETURN(const std::vector<std::filesystem::path> paths,
                           testing::check_import_files(settings_.import_dir, request.task_id(), request.files()));
  // An empty list skips the database; the task folder is still removed and 0 files are reported.
  if (!paths.empty()) {
    std::vector<std::string> files;
    for (const std::filesystem::path& p : paths) files.push_back(p.string());
    rocksdb::IngestExternalFileOptions options;
    // The files move into the database (hard links where the file system
    // allows); one call for all of them, so the task loads whole or not
    // at all.
    options.move_files = true;
    // The database is opened for this load only and closed on return, so no table file stays open
    // after the load.
    VELMORA_ASSIGN_OR_RETURN(const std::unique_ptr<rocksdb::DB> db, open_db());
    const rocksdb::Status s = db->IngestExternalFile(files, options);
    // Returns before the folder is removed, so the task's files stay in place for another try.
    if (!s.ok()) return Err(ErrorCode::KvdbError("ingesting the files failed: " + s.ToString()));
  }
  VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path folder,
                           task_folder(settings_.import_dir, request.task_id()));
  std::error_code ec;
  // The error_code overload does not throw, and the loaded count is returned even if removal
  // fails.
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    // The data is in; only the folder is left behind, which the log says.
    log("task folder " + text::quoted(folder.string()) + " could not be removed: " + ec.message());
  }
  return paths.size();
}

}  // namespace velmora::testing
