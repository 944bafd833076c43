#pragma once

// The stand-in database server: a query.QueryService on loopback that serves
// one graph to one account, for tests and the demo. The executable
// velmora_stand_in (stand_in_command.h) runs one; tests start it in-process.
//
//   Login            user, password (compared in constant time) and graph:
//                    a wrong user or password gives success false with a
//                    session id (the client's AuthError), a graph that is
//                    not served success false without one (GraphNotFound);
//                    else a new random session id, the graph id and name.
//                    A login without a graph name may name the graph by id.
//   Logout           status 0 for an open session, else status 1 and a
//                    message naming it.
//   Query            needs an open session (else status 16, Unauthenticated);
//                    SHOW VERTEXES; DESC VERTEX x; SHOW EDGES; DESC EDGE x;
//                    answered from the schema (serve_schema's answers).
//   GetClusterLeader the leader names its own address, a follower the
//                    leader's.
//   CheckImportFiles each listed file must be <import_dir>/<task id>/<name>.sst
//                    with the listed size and CRC-32 (import_check.h);
//                    success false with the reason otherwise.
//   Bulkload         a follower answers state 2 with the leader's address in
//                    msg. The leader answers state 1 with the reason for
//                    a graph it does not serve or files that fail the
//                    check, else ingests every listed file into its database
//                    in one IngestExternalFile call (all or nothing), removes
//                    the task folder and answers state 0.
//
// Every call is logged as one line through the log sink (never the
// password). Scripted replies of the underlying QueryTestServer still go
// first, so a test can make any call fail; it records calls unless told not
// to (rpc().set_recording). Thread-safe; loads run one at a time.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error/result.h"
#include "common/proto/query.pb.h"
#include "support/query_server/query_test_server.h"
#include "support/query_server/stand_in_settings.h"

namespace rocksdb {
class DB;
}

namespace velmora::testing {

class StandInServer {
 public:
  // Receives each log line, without a line end; called from the server's
  // threads, one line at a time.
  using LogSink = std::function<void(std::string_view line)>;

  // Opens (creating when missing) the database and the import folder,
  // listens as the settings say and writes the port file. Fails with the
  // listener's error (InvalidHostInformation, IoError), KvdbError when the
  // database cannot be opened, or IoError for a folder or port file. With
  // `log` empty, lines go to standard error.
  static Result<std::unique_ptr<StandInServer>> start(StandInSettings settings, LogSink log = {});

  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // "host:port", what a client configuration names.
  std::string endpoint() const { return rpc_->endpoint(); }
  int port() const { return rpc_->port(); }
  bool is_leader() const { return !settings_.leader_address.has_value(); }
  // The address GetClusterLeader names: this server's own, or the leader's.
  std::string leader_address() const;

  // The gRPC server underneath: its call record, scripted replies.
  QueryTestServer& rpc() { return *rpc_; }

  // The dump report of the database (db_dump.h).
  Result<std::string> dump(size_t list) const;

  // Stops serving, closes the database and removes the port file. Idempotent;
  // the destructor calls it.
  void stop();

 private:
  class Sessions;
  explicit StandInServer(StandInSettings settings, LogSink log);
  void install_handlers();
  void log(std::string_view line) const;

  Reply on_login(const RecordedCall& call);
  Reply on_logout(const RecordedCall& call);
  Reply on_query(const RecordedCall& call);
  Reply on_check_import_files(const RecordedCall& call);
  Reply on_bulkload(const RecordedCall& call);
  // Checks and ingests the files of one task; the reason on failure.
  Result<size_t> load(const query::BulkloadRequest& request);

  StandInSettings settings_;
  LogSink log_;
  std::unique_ptr<Sessions> sessions_;
  QueryTestServer::Handler schema_;
  // The database, opened for each load and each dump and closed after it:
  // held open, RocksDB keeps readers of its table files, each holding its
  // file open, and a server that takes load after load runs out of
  // descriptors. One use at a time; none once the server has stopped.
  Result<std::unique_ptr<rocksdb::DB>> open_db() const;
  mutable std::mutex db_mu_;
  bool stopped_ = false;
  std::unique_ptr<QueryTestServer> rpc_;
  bool port_file_written_ = false;
};

}  // namespace velmora::testing
