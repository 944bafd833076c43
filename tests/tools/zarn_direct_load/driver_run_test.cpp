// The loader run end to end as a process: the built zarn_direct_load in a
// temporary working directory with a generated configuration, fake "python"
// and "sudo" programs first on the search path that record their arguments,
// and the stand-in server in this process standing in for the cluster.

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/proto/common.pb.h"
#include "common/proto/query.pb.h"
#include "common/proto/query_service.h"
#include "common/util/process_stop.h"
#include "support/process_state.h"
#include "support/query_server/query_test_server.h"
#include "support/query_server/stand_in.h"
#include "support/temp_dir.h"
#include "tools/zarn_direct_load/driver_test_util.h"
#include "tools/zarn_direct_load/external_command.h"
#include "tools/zarn_direct_load/pty_job.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
namespace method = proto::query_method;
using testing_util::ScopedCwd;
using testing_util::PtyJob;
using testing_util::ScopedEnv;
using testing_util::write_executable;
using testing_util::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using velmora::testing::QueryTestServer;
using velmora::testing::RecordedCall;
using velmora::testing::Reply;

// The path of the built loader. run() puts it in front of every argument list as the program to
// start, and the concurrent and terminal tests pass it to run_command and PtyJob themselves.
constexpr char kBinary[] = ZARN_DIRECT_LOAD_PATH;
// The text that starts the last log line of a run that got through every stage. The tests expect
// it as the final parsed line, or check that it is absent after a failure.
constexpr char kDonePrefix[] = "zarn_direct_load done, total time usage = ";

// One entry of the main log after parse_log has cut off the timestamp, thread and source-location
// header.
struct LogLine {
  std::string level;    // "INFO", "ERROR", ...
  std::string message;  // with the lines of a multi-line message joined by "\n"
};

// What a test inspects after one loader process has ended: its exit code, both output streams and
// the parsed main log.
struct RunOutcome {
  // outcome_of leaves -1 when the command could not be started, or when the wait status shows no
  // normal exit, for example a process killed by a signal.
  int exit_code = -1;  // -1 when the process did not end with an exit
  std::string out;
  std::string err;
  std::vector<LogLine> log;

  // All messages in log order, the form that in_order takes.
  std::vector<std::string> messages() const {
    std::vector<std::string> all;
    for (const LogLine& line : log) all.push_back(line.message);
    return all;
  }
  // A whole-message match. A message with continuation lines carries them joined by "\n", so it
  // matches only when they are part of `message` too.
  bool logged(const std::string& message) const {
    return std::any_of(log.begin(), log.end(), [&](const LogLine& l) { return l.message == message; });
  }
  // Used where the end of a message varies from run to run, such as a time usage or a task id.
  bool logged_prefix(const std::string& prefix) const {
    return std::any_of(log.begin(), log.end(), [&](const LogLine& l) { return l.message.starts_with(prefix); });
  }
  // The message of the first line that starts with `prefix`, without it.
  std::string after(const std::string& prefix) const {
    for (const LogLine& l : log) {
      if (l.message.starts_with(prefix)) return l.message.substr(prefix.size());
    }
    // A non-fatal failure, so the test goes on with an empty result. For example, a missing task
    // id line makes `import_ / task` name the import folder itself, and later expectations fail
    // instead of the test crashing.
    ADD_FAILURE() << "no log line starts with " << prefix;
    return {};
  }
  // Returns an empty string when no message starts with `prefix`. The Backends test compares the
  // result with "" to assert that a line is absent.
  std::string level_of(const std::string& prefix) const {
    for (const LogLine& l : log) {
      if (l.message.starts_with(prefix)) return l.level;
    }
    return {};
  }
};

// True when `wanted` appear in `messages` in this order (others may lie
// between them); each entry matches a message that starts with it.
bool in_order(const std::vector<std::string>& messages, const std::vector<std::string>& wanted) {
  // Greedy matching: each message can advance at most one wanted entry. A repeated entry such as
  // "finished sorting csv" therefore needs two separate messages. Example: messages
  // {"a1","b","a2"} with wanted {"a","a"} give next 0→1 at "a1", no change at "b", 1→2 at "a2", so
  // the result is true.
  size_t next = 0;
  for (const std::string& m : messages) {
    if (next < wanted.size() && m.starts_with(wanted[next])) ++next;
  }
  return next == wanted.size();
}

// Lines of the main log file: "<date> <time> LEVEL <thread> ThreadId(n)
// tools: <file>:<line>: <message>"; a line without a timestamp continues the
// message before it.
std::vector<LogLine> parse_log(const std::string& text) {
  // Group 1 captures the level. The lazy ".*?" skips the thread name and the ThreadId part up to
  // the first " tools: " followed by a file:line. Any line without such a header does not match.
  static const std::regex kHead(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} +(TRACE|DEBUG|INFO|WARN|ERROR) .*? tools: [^ ]+:\d+: )");
  std::vector<LogLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a trailing newline ends at text.size(). pos then becomes size+1 and the
    // loop stops.
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::smatch m;
    if (std::regex_search(line, m, kHead)) {
      // The whole header match, including the space after "file:line:", is cut off, so the message
      // starts with its first real character.
      lines.push_back(LogLine{m[1].str(), line.substr(static_cast<size_t>(m.length(0)))});
    } else if (!lines.empty()) {
      // This is how multi-line output such as "sorting output, stdout:\npartial" becomes one
      // message that prefixes can match across its lines.
      lines.back().message += "\n" + line;
    }
  }
  return lines;
}

// A TOML literal string in single quotes, where backslashes are taken as they are, so the native
// path text reaches the loader unchanged.
std::string toml_string(const fs::path& path) { return "'" + path.native() + "'"; }

class DriverRunTest : public ::testing::Test {
 protected:
  // dir_ is declared before root_, so it already exists when root_ is initialised from its
  // canonical form. Every other path is absolute and free of symbolic links; the one link a test
  // needs is made deliberately.
  DriverRunTest()
      : root_(fs::canonical(dir_.path())),
        cwd_(root_ / "cwd"),
        bin_(root_ / "bin"),
        S_(root_ / "sorted"),
        T_(root_ / "tmp"),
        import_(root_ / "import"),
        logs_(root_ / "logs"),
        scripts_(root_ / "scripts"),
        record_(root_ / "record.txt") {
    // Only the working directory is made here. S, T, the import folder and the logs stay absent,
    // so the tests can check what the loader itself creates or leaves alone.
    fs::create_directories(cwd_);
    // The default fakes: python only records its arguments, and sudo records them and succeeds.
    set_python("");
    set_sudo(0);
    velmora::testing::serve_sessions(server_, 1, 7);
    velmora::testing::serve_leader(server_, "127.0.0.1", std::to_string(server_.port()));
    // A schema with the single vertex type "person". The schema-file check expects it at the start
    // of vertexes.schema, and the raw-folder cases depend on one folder per type.
    common::VertexSchemaMsg person;
    person.set_vertex_type_id(1);
    person.set_vertex_type_name("person");
    schema_.vertexes.push_back(person);
    velmora::testing::serve_schema(server_, schema_);
    // By default every import check and bulk load succeeds. Single tests replace these replies
    // through server_.script.
    serve_checks(server_);
    server_.set_handler(method::kBulkload, [](const RecordedCall&) { return bulkload_reply(0, "ok"); });

    // Flat keys "<section>_<key>" with values already in TOML syntax. toml() splits them into
    // sections. Every stage switch is off and the backend is local, so a plain run only discovers
    // the leader and renews the schema files.
    settings_ = {
        {"performance_pool_size", "2"},
        {"server_endpoints", "'" + server_.endpoint() + "'"},
        {"server_user", "'root'"},
        {"server_password", "'pw'"},
        {"server_connection_batch_size", "100"},
        {"server_connection_timeout", "5"},
        {"import_graph_name", "'g'"},
        {"import_sorted_csv_dir", toml_string(S_)},
        {"import_tmp_dir", toml_string(T_)},
        {"import_python_path", toml_string(scripts_)},
        {"import_do_sort_csv", "false"},
        {"import_do_encode_kv", "false"},
        {"import_do_gen_index", "false"},
        {"import_reverse_edge", "false"},
        {"import_do_upload_and_bulkload", "false"},
        {"import_server_import_path", toml_string(import_)},
        {"import_backend", "'local'"},
        {"import_chown_owner", "''"},
        {"import_remove_tmp_dir", "false"},
        {"import_csv_delimiter", "','"},
        {"import_csv_quote", "'\"'"},
        {"import_csv_escape", "'\\'"},
        {"log_file_path", toml_string(logs_)},
        {"log_file_name", "'zdl.log'"},
        {"log_env", "'info'"},
        {"log_enable_console", "false"},
        {"log_enable_file", "true"},
        {"log_enable_ansi", "false"},
    };
  }

  // Builds a bulk-load reply from a state and a message. BulkloadOutcomes shows how states are
  // read: 0 and 3 count as accepted, 1 is an error, and 2 names a leader.
  static Reply bulkload_reply(int32_t state, const std::string& msg) {
    query::BulkloadResponse response;
    response.set_state(state);
    response.set_msg(msg);
    return Reply::message(response);
  }

  // Every CheckImportFiles passes on `server`.
  static void serve_checks(QueryTestServer& server) {
    // Each call is answered with success set to true and no message.
    server.set_handler(method::kCheckImportFiles, [](const RecordedCall&) {
      query::CheckImportFilesResponse response;
      response.set_success(true);
      return Reply::message(response);
    });
  }

  // The fake "python": records "python <args>" and then runs `action` (shell
  // text, with the script path in $1).
  void set_python(const std::string& action) {
    // "$*" joins the arguments with spaces, so a record line reads "python <script> <config>". The
    // action runs after the echo; an empty action leaves the echo's status, 0, as the exit status.
    write_executable(bin_ / "python", "echo \"python $*\" >> '" + record_.native() + "'\n" + action + "\n");
  }
  // The fake "sudo": records "sudo <args>" and exits with `status`.
  void set_sudo(int status) {
    // The exit status lets the Backends test make the owner change fail while still recording the
    // sudo command line.
    write_executable(bin_ / "sudo",
                     "echo \"sudo $*\" >> '" + record_.native() + "'\nexit " + std::to_string(status) + "\n");
  }

  // `toml_value` must already be TOML syntax, for example "true", "'remote'" or "[]". It is
  // written into the configuration verbatim.
  void set(const std::string& key, const std::string& toml_value) { settings_[key] = toml_value; }

  // The configuration as TOML: each flattened key split at its first "_"
  // into section and key.
  std::string toml() const {
    std::map<std::string, std::string> sections;
    for (const auto& [flat, value] : settings_) {
      const size_t cut = flat.find('_');
      // Each key is split at its first '_' only, so "import_do_sort_csv" becomes key "do_sort_csv"
      // in section "import".
      sections[flat.substr(0, cut)] += flat.substr(cut + 1) + " = " + value + "\n";
    }
    std::string text;
    for (const auto& [section, body] : sections) text += "[" + section + "]\n" + body;
    return text;
  }

  fs::path write_config(const fs::path& path) const {
    // The configuration-path cases write to cwd/elsewhere and tmp/conf, which do not exist yet, so
    // they rely on write_file making the parent folders.
    write_file(path, toml());
    return path;
  }

  // The search path with the fake programs first.
  std::string search_path() const {
    const char* path = std::getenv("PATH");
    // The fake programs' folder comes first, so the loader finds the fakes before any real python
    // or sudo. If PATH is unset, a fixed system path follows.
    return bin_.native() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  // Runs the loader with `args` in the working directory, with the fake
  // programs first on the search path; the record and the logs of earlier
  // runs are dropped first.
  RunOutcome run(std::vector<std::string> args) {
    // Clearing the record, the logs and the recorded calls first means record(), the log and
    // server_.methods() describe this run only. Only the default log folder is cleared here.
    fs::remove(record_);
    fs::remove_all(logs_);
    server_.clear_calls();
    // Both guards hold only until run returns, so the test process's own working directory and
    // PATH are back afterwards.
    ScopedCwd in_cwd(cwd_);
    ScopedEnv path("PATH", search_path());
    args.insert(args.begin(), kBinary);
    return outcome_of(run_command(args));
  }

  // The outcome of a finished loader, with the main log as it is now.
  RunOutcome outcome_of(const CommandResult& result) const {
    RunOutcome outcome;
    // The loader could not be started at all. The outcome keeps exit_code -1 and an empty log.
    if (const auto* ec = std::get_if<std::error_code>(&result)) {
      ADD_FAILURE() << "cannot run " << kBinary << ": " << ec->message();
      return outcome;
    }
    const CommandOutput& output = std::get<CommandOutput>(result);
    if (WIFEXITED(output.wait_status)) outcome.exit_code = WEXITSTATUS(output.wait_status);
    outcome.out = output.stdout_bytes;
    outcome.err = output.stderr_bytes;
    std::string log_text;
    // Every file in the log folder is read in list_files order and parsed as one text, so the log
    // is parsed however it is split into files.
    for (const fs::path& file : test_support::list_files(logs_)) log_text += test_support::read_file(file);
    outcome.log = parse_log(log_text);
    return outcome;
  }

  // A run with the configuration in cwd/run.toml.
  RunOutcome run_with_config() { return run({"-c", write_config(cwd_ / "run.toml").native()}); }

  // One entry per line that the fakes appended, in the order the fake programs ran.
  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    const std::string text = test_support::read_file(record_);
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }

  // Scripts are looked up in import_python_path, which points at scripts_ by default. The record
  // shows them as full paths.
  std::string script(const std::string& name) const { return (scripts_ / name).native(); }

  // The request bytes of the calls of `m`, in order.
  std::vector<std::string> requests(const QueryTestServer& server, const std::string& m) const {
    std::vector<std::string> found;
    for (const RecordedCall& call : server.calls()) {
      if (call.method == m) found.push_back(call.request);
    }
    return found;
  }

  // Sorted, so the order in which the loader lists the sst folder does not matter. The names
  // appear without ".sst", for example ("a", 4) for a four-byte a.sst.
  static std::vector<std::pair<std::string, uint64_t>> files_of(const query::CheckImportFilesRequest& request) {
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const query::ImportFileMeta& meta : request.files()) files.emplace_back(meta.file_name(), meta.file_size());
    std::sort(files.begin(), files.end());
    return files;
  }

  // Declared before the paths, because members are initialised in declaration order and root_
  // reads dir_.path().
  test_support::TempDir dir_{"driver_run"};
  // S_ and T_ are the sorted-CSV folder and the temporary work folder, which the loader's messages
  // call S and T.
  const fs::path root_, cwd_, bin_, S_, T_, import_, logs_, scripts_, record_;
  QueryTestServer server_;
  velmora::testing::ServedSchema schema_;
  // Ordered, so toml() writes the same text for the same settings. Tests save and restore the
  // whole map around per-case changes.
  std::map<std::string, std::string> settings_;
};

// The calls of a run with every stage switched off: discovery on the one
// server (which names itself the leader), the schema statements, the logout.
const std::vector<std::string> kSwitchedOffCalls = {
    method::kLogin, method::kGetClusterLeader, method::kLogout, method::kLogin, method::kQuery,
    method::kQuery, method::kQuery,            method::kLogout};

// The sort stage is switched on here only so that the recorded main.py argument shows which
// configuration path the loader took.
TEST_F(DriverRunTest, ConfigurationPathFromTheCommandLineOrTheDefault) {
  set("import_do_sort_csv", "true");
  // In "config_path" the file is written to disk; in "passed" the scripts see the text as the
  // loader holds it, which is relative when it was given that way.
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the configuration path
    std::string config_path;        // where the configuration is written
    std::string passed;             // the text the scripts receive
  };
  const std::string explicit_path = (cwd_ / "elsewhere/zdl.toml").native();
  const Case cases[] = {
      {"no option", {}, (cwd_ / "config/tools_config.toml").native(), "./config/tools_config.toml"},
      {"short option", {"-c", "@"}, explicit_path, explicit_path},
      {"long option", {"--config-file", "@"}, explicit_path, explicit_path},
      {"relative path", {"-c", "elsewhere/zdl.toml"}, explicit_path, "elsewhere/zdl.toml"},
  };
  // Each case starts from an empty working directory, so a configuration file left by one case
  // cannot serve the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cwd_);
    fs::create_directories(cwd_);
    write_config(c.config_path);
    std::vector<std::string> args = c.args;
    // Replaces the "@" placeholder in the arguments with the absolute path the configuration was
    // written to.
    std::replace(args.begin(), args.end(), std::string("@"), c.config_path);
    const RunOutcome outcome = run(args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    // Without an option, the default path is passed on as "./config/tools_config.toml", and a
    // relative option is passed on unchanged rather than made absolute.
    EXPECT_THAT(record(), ElementsAre("python " + script("main.py") + " " + c.passed));
    EXPECT_EQ(server_.methods(), kSwitchedOffCalls);
  }
}

TEST_F(DriverRunTest, CommandLineErrorsAndHelpRunNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* out;
    const char* err;
  };
  // Usage errors exit with 2 and name the offending argument on standard error. Help exits with 0
  // and prints to standard output.
  const Case cases[] = {
      {{"--bogus"}, 2, "", "--bogus"},
      {{"-c"}, 2, "", "-c"},
      {{"positional"}, 2, "", "positional"},
      {{"--help"}, 0, "config file path", ""},
      {{"-h"}, 0, "CONFIG_FILE", ""},
  };
  // A valid default configuration exists, so any stop in these cases comes from the command line
  // alone.
  write_config(cwd_ / "config/tools_config.toml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_THAT(outcome.out, HasSubstr(c.out));
    EXPECT_THAT(outcome.err, HasSubstr(c.err));
    EXPECT_THAT(server_.calls(), IsEmpty());
    // Nothing created: no log folders in the working directory, no T.
    EXPECT_THAT(test_support::list_files(cwd_), ElementsAre(cwd_ / "config"));
    EXPECT_FALSE(fs::exists(T_));
    EXPECT_FALSE(fs::exists(logs_));
  }
}

TEST_F(DriverRunTest, EverySwitchOffStillRenewsTheSchemaFilesAndLogsOut) {
  // A stale file in T/schema and files in T/sst and T/indexes. The schema folder must be rewritten
  // as a whole, while the other two must survive a run that converts nothing.
  write_file(T_ / "schema/stale.txt", "old");
  write_file(T_ / "sst/kept.sst", "sst bytes");
  write_file(T_ / "indexes/i/kept.csv", "row");
  const RunOutcome outcome = run_with_config();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(server_.methods(), kSwitchedOffCalls);
  // Only the two freshly written schema files remain; stale.txt is gone.
  EXPECT_THAT(test_support::list_files(T_ / "schema"),
              ElementsAre(T_ / "schema/edges.schema", T_ / "schema/vertexes.schema"));
  EXPECT_THAT(test_support::read_file(T_ / "schema/vertexes.schema"), StartsWith("{\"person\":"));
  EXPECT_EQ(test_support::read_file(T_ / "sst/kept.sst"), "sst bytes");
  EXPECT_TRUE(fs::exists(T_ / "indexes/i/kept.csv"));
  EXPECT_FALSE(fs::exists(record_));  // neither python nor sudo ran
  ASSERT_FALSE(outcome.log.empty());
  // The completion line is the last thing logged.
  EXPECT_THAT(outcome.log.back().message, StartsWith(kDonePrefix));
  EXPECT_FALSE(outcome.logged_prefix("start sorting"));
  EXPECT_FALSE(outcome.logged_prefix("bulkload task uuid"));
}

TEST_F(DriverRunTest, WorkFoldersOfTAbsentOrPresent) {
  struct Case {
    const char* what;
    bool t_present;
    bool encode;
    bool sst_after;  // T/sst and T/indexes exist after the run
    std::vector<std::string> record;
  };
  // The index sort's expected record line. It shows that converting runs index.py even with
  // import_do_gen_index off.
  const std::string index_sort = "python " + script("index.py") + " " + (cwd_ / "run.toml").native();
  const Case cases[] = {
      // Created empty, with T itself, whatever the switches say.
      {"T absent, encode off", false, false, true, {}},
      {"T absent, encode on", false, true, true, {index_sort}},
      // Left to the builders, which create them when they write.
      {"T present without sst, encode on", true, true, false, {index_sort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // T is removed first in each case, and made again empty only for the "present" case. S is made
    // because the conversion needs it to exist.
    fs::remove_all(T_);
    if (c.t_present) fs::create_directories(T_);
    fs::create_directories(S_);  // the conversion stage needs S, empty or not
    set("import_do_encode_kv", c.encode ? "true" : "false");
    const RunOutcome outcome = run_with_config();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    // A run that found T absent creates T/sst and T/indexes itself. A run that found T present
    // leaves them for the builders, which here write nothing.
    EXPECT_EQ(fs::is_directory(T_ / "sst"), c.sst_after);
    EXPECT_EQ(fs::is_directory(T_ / "indexes"), c.sst_after);
    if (c.sst_after) {
      EXPECT_THAT(test_support::list_files(T_ / "sst"), IsEmpty());
    }
    EXPECT_TRUE(fs::exists(T_ / "schema/vertexes.schema"));
    EXPECT_EQ(record(), c.record);
    if (c.encode) {
      // With import_do_gen_index off the index sort script still runs.
      EXPECT_TRUE(in_order(outcome.messages(), {"start sorting encoded index csv", "finished sorting csv, time usage = ",
                                                "sorting output, stdout:\n", kDonePrefix}));
    }
  }
}

// In both cases the run stops during leader discovery. The assertions show that S, T and the
// scripts were not touched yet at that point.
TEST_F(DriverRunTest, FailedLeaderDiscoveryStopsBeforeAnyFolderIsTouched) {
  struct Case {
    const char* what;
    const char* method;
    const char* stop;
  };
  const Case cases[] = {
      {"the only server refuses the login", method::kLogin,
       "failed to find leader, please check endpoint configuration and server availability\n"},
      {"the probing server refuses the logout", method::kLogout,
       "failed to login to leader, error = Fail_TO_CLOSE_SESSION: "},
  };
  set("import_do_sort_csv", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(S_ / "person/a.csv", "_oid\n1\n");
    // c.method is a const char*, so it is wrapped in a std::string to compare its text rather than
    // its pointer.
    if (c.method == std::string(method::kLogin)) {
      // The only server fails its login with UNAVAILABLE, so no leader can be found.
      server_.script(c.method, Reply::error(grpc::StatusCode::UNAVAILABLE, "no"));
    } else {
      // A logout reply with a non-zero status and a message; the stop message shows it read as a
      // failure to close the session.
      query::LogoutResponse refused;
      refused.set_status(1);
      refused.set_msg("busy");
      server_.script(c.method, Reply::message(refused));
    }
    const RunOutcome outcome = run_with_config();
    // A stop, as opposed to an error, ends with kStopExitStatus. Errors in other tests exit with 1
    // and print "Error: ...".
    EXPECT_EQ(outcome.exit_code, kStopExitStatus);
    EXPECT_THAT(outcome.err, HasSubstr(c.stop));
    // The stop comes before any folder work: S keeps its input, T is never created, and no script
    // or sudo was started.
    EXPECT_TRUE(fs::exists(S_ / "person/a.csv"));
    EXPECT_FALSE(fs::exists(T_));
    EXPECT_FALSE(fs::exists(record_));
  }
  // The log lines before the stop were written out.
  server_.script(method::kLogin, Reply::error(grpc::StatusCode::UNAVAILABLE, "no"));
  // An extra run with a failing login, only to check that the connection failure reached the log
  // file at ERROR level before the stop.
  const RunOutcome outcome = run_with_config();
  EXPECT_EQ(outcome.level_of("failed to connect to server at " + server_.endpoint() + ", error = "), "ERROR");
}

TEST_F(DriverRunTest, FailedSchemaFetchIsAnErrorAndLeavesTUntouched) {
  // A copy of the served schema in which only "SHOW VERTEXES;" fails, with INTERNAL.
  velmora::testing::ServedSchema failing = schema_;
  failing.replies["SHOW VERTEXES;"] = Reply::error(grpc::StatusCode::INTERNAL, "boom");
  velmora::testing::serve_schema(server_, failing);
  write_file(T_ / "schema/stale.txt", "old");
  set("import_do_encode_kv", "true");
  set("import_remove_tmp_dir", "true");
  const RunOutcome outcome = run_with_config();
  // A failed schema fetch is an error: exit status 1 and the error's debug form on standard error,
  // not a stop message.
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Error: GrpcStatusError(\"Code = 13, message = boom\")\n");
  // Even with conversion and removal switched on, T is neither renewed nor removed, so the stale
  // schema file survives and T/sst is never made.
  EXPECT_TRUE(fs::exists(T_ / "schema/stale.txt"));
  EXPECT_FALSE(fs::exists(T_ / "sst"));
  // No logout after an error.
  EXPECT_EQ(server_.methods().back(), method::kQuery);
}

TEST_F(DriverRunTest, FailedSortScriptStopsAfterItsOutputIsLogged) {
  set("import_do_sort_csv", "true");
  set("import_remove_tmp_dir", "true");
  // The fake sort writes one line to each stream and then fails.
  set_python("echo partial; echo 'bad row' >&2; exit 1");
  const RunOutcome outcome = run_with_config();
  EXPECT_EQ(outcome.exit_code, kStopExitStatus);
  // Standard error of the failed script is quoted in the stop message.
  EXPECT_THAT(outcome.err, HasSubstr("sorting csv FAILED, stderr:\nbad row\n"));
  // The finish line and the script's standard output are logged before the stop, even though the
  // script failed.
  EXPECT_TRUE(in_order(outcome.messages(), {"start sorting csv", "finished sorting csv, time usage = ",
                                            "sorting output, stdout:\npartial"}));
  // T stays although import_remove_tmp_dir is true, because the run stopped before its finish.
  EXPECT_TRUE(fs::exists(T_ / "schema"));
  EXPECT_EQ(server_.methods().back(), method::kQuery);
}

TEST_F(DriverRunTest, EveryStageInItsOrder) {
  // Every stage switch is on. The remote backend with an owner then records python three times and
  // sudo once.
  for (const char* key : {"import_do_sort_csv", "import_do_encode_kv", "import_do_gen_index",
                          "import_reverse_edge", "import_do_upload_and_bulkload", "import_remove_tmp_dir"}) {
    set(key, "true");
  }
  set("import_backend", "'remote'");
  set("import_chown_owner", "'velmora'");
  const RunOutcome outcome = run_with_config();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  // The task id appears only in the log. It is read here and reused in the expected upload.py
  // arguments and in the chown target.
  const std::string task = outcome.after("bulkload task uuid = ");
  const std::string config = (cwd_ / "run.toml").native();
  // The exact order of external commands: sort, index sort, upload with the task id before the
  // configuration, then the recursive owner change of the task's import folder.
  EXPECT_THAT(record(), ElementsAre("python " + script("main.py") + " " + config,
                                    "python " + script("index.py") + " " + config,
                                    "python " + script("upload.py") + " " + task + " " + config,
                                    "sudo chown -R velmora:velmora " + (import_ / task).native()));
  // "finished sorting csv" is listed twice, once for each sort, and in_order needs a separate
  // message for each entry.
  EXPECT_TRUE(in_order(outcome.messages(),
                       {"start sorting csv", "finished sorting csv", "start sorting encoded index csv",
                        "finished sorting csv", "bulkload task uuid = ", "start uploading sst",
                        "using remote backend mode, generated sst files will be scp to remote servers",
                        "finished uploading, time usage = ", "uploading output, stdout:\n",
                        "start changing owner of ", "finished changing owner of ",
                        "successfully verified the integrity of import files on server " + server_.endpoint(),
                        "start sending bulkload request", "successfully sent bulkload request, response message = ok",
                        kDonePrefix}));
  const std::vector<std::string> methods = server_.methods();
  // The last four calls: a fresh login to the leader, the import check, the bulk load and the
  // logout.
  ASSERT_GE(methods.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(methods.end() - 4, methods.end()),
              ElementsAre(method::kLogin, method::kCheckImportFiles, method::kBulkload, method::kLogout));
  // With import_remove_tmp_dir true, a successful run removes T entirely.
  EXPECT_FALSE(fs::exists(T_));
}

TEST_F(DriverRunTest, UploadOfAnEmptyOrAbsentSstFolder) {
  set("import_do_upload_and_bulkload", "true");
  set("import_graph_name", "''");
  // A conversion of this run that made no file: both requests go out
  // without files.
  set("import_do_encode_kv", "true");
  // The fake index sort only creates the S/indexes folder, so the conversion finds nothing to turn
  // into sst files.
  set_python("mkdir -p '" + (S_ / "indexes").native() + "'");
  fs::create_directories(S_);
  RunOutcome outcome = run_with_config();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const std::string task = outcome.after("bulkload task uuid = ");
  // The task id is 36 characters, the length of a UUID in its hyphenated text form.
  ASSERT_EQ(task.size(), 36u);
  // The local backend made the task's folder in the import path even though no file was moved into
  // it.
  EXPECT_TRUE(fs::is_directory(import_ / task));
  EXPECT_THAT(test_support::list_files(import_ / task), IsEmpty());
  EXPECT_THAT(outcome.after("finished moving sst files to "),
              StartsWith("\"" + (import_ / task).native() + "\", time usage = "));
  // Both requests go out without files; the bulk load carries field 4 = 0
  // and no graph name field for an empty name.
  const std::string task_field = std::string("\x0a\x24", 2) + task;
  EXPECT_THAT(requests(server_, method::kCheckImportFiles), ElementsAre(task_field));
  EXPECT_THAT(requests(server_, method::kBulkload), ElementsAre(task_field + std::string("\x20\x00", 2)));

  // Without a conversion, an empty T/sst leaves nothing to load (the files
  // of the run above went to the servers): a stop before anything moves.
  set("import_do_encode_kv", "false");
  // The earlier run moved its files away, so T/sst is now empty and this run stops before any
  // upload or check.
  outcome = run_with_config();
  EXPECT_EQ(outcome.exit_code, kStopExitStatus);
  EXPECT_EQ(outcome.err, "the sst folder \"" + (T_ / "sst").native() +
                             "\" (config import_tmp_dir) holds no sst file, so nothing is left to load; convert "
                             "again (import_do_encode_kv true)\n");
  EXPECT_FALSE(outcome.logged("start uploading sst"));
  EXPECT_THAT(requests(server_, method::kCheckImportFiles), IsEmpty());

  // T/sst absent: the listing's error right after the task id line.
  fs::remove_all(T_ / "sst");
  outcome = run_with_config();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_THAT(outcome.err, StartsWith("Error: IoError(\"entity not found (No such file or directory"));
  EXPECT_TRUE(outcome.logged_prefix("bulkload task uuid = "));
  EXPECT_FALSE(outcome.logged("start uploading sst"));
  EXPECT_THAT(requests(server_, method::kCheckImportFiles), IsEmpty());
  // An error skips the logout, so the last call is a schema query.
  EXPECT_EQ(server_.methods().back(), method::kQuery);
}

TEST_F(DriverRunTest, Backends) {
  struct Case {
    const char* backend;
    const char* owner;
    int sudo_status;
    bool moved;
  };
  // The backend name is compared exactly: "Local" is not taken as local. An empty owner skips the
  // owner change entirely.
  const Case cases[] = {
      {"local", "velmora", 0, true},
      // Compared byte for byte: no move, but the owner change still runs (and
      // fails on the absent target), and the requests still go out.
      {"Local", "velmora", 1, false},
      {"remote", "", 0, false},
  };
  set("import_do_upload_and_bulkload", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    // Two sst files of 4 and 2 bytes. Their names without ".sst" and their sizes are what the
    // import check must carry.
    fs::remove_all(T_);
    write_file(T_ / "sst/a.sst", "aaaa");
    write_file(T_ / "sst/b_edge.sst", "bb");
    set("import_backend", std::string("'") + c.backend + "'");
    set("import_chown_owner", std::string("'") + c.owner + "'");
    set_sudo(c.sudo_status);
    const RunOutcome outcome = run_with_config();
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    const std::string task = outcome.after("bulkload task uuid = ");
    const fs::path target = import_ / task;

    // Only the local case moves the files into the task folder; otherwise they stay in T/sst.
    const fs::path files_at = c.moved ? target : T_ / "sst";
    EXPECT_THAT(test_support::list_files(files_at), ElementsAre(files_at / "a.sst", files_at / "b_edge.sst"));
    if (c.moved) {
      EXPECT_THAT(test_support::list_files(T_ / "sst"), IsEmpty());
    }
    EXPECT_EQ(outcome.logged_prefix("finished moving sst files to "), c.moved);
    // The remote-mode message appears only for the exact backend "remote".
    EXPECT_EQ(outcome.logged_prefix("using remote backend mode"), c.backend == std::string("remote"));

    std::vector<std::string> expected_record;
    if (c.backend == std::string("remote")) {
      expected_record.push_back("python " + script("upload.py") + " " + task + " " + (cwd_ / "run.toml").native());
    }
    // *c.owner != '\0' tests for a non-empty owner text. Only then is sudo expected in the record,
    // with the owner as both user and group.
    if (*c.owner != '\0') expected_record.push_back("sudo chown -R velmora:velmora " + target.native());
    EXPECT_EQ(record(), expected_record);
    if (*c.owner == '\0') {
      EXPECT_FALSE(outcome.logged_prefix("start changing owner"));
    } else {
      const std::string texts = "\"" + target.native() + "\" to \"velmora\"";
      EXPECT_TRUE(outcome.logged("start changing owner of " + texts));
      // The "finished" line appears only when sudo exits with 0. A failing sudo leaves just the
      // "start" line and the error line.
      EXPECT_EQ(outcome.logged("finished changing owner of " + texts), c.sudo_status == 0);
      // The only failing case sets sudo's exit status to 1, which a wait status carries as 1 << 8
      // = 256.
      EXPECT_EQ(outcome.level_of("error executing chown command Output { status: ExitStatus(unix_wait_status(256))"),
                c.sudo_status == 0 ? "" : "ERROR");
    }

    // Whichever backend is used and whatever the owner change did, exactly one import check is
    // sent with the task id and the two files. One bulk load follows it.
    const std::vector<std::string> checks = requests(server_, method::kCheckImportFiles);
    ASSERT_EQ(checks.size(), 1u);
    query::CheckImportFilesRequest check;
    ASSERT_TRUE(check.ParseFromString(checks[0]));
    EXPECT_EQ(check.task_id(), task);
    EXPECT_THAT(files_of(check), ElementsAre(std::pair<std::string, uint64_t>{"a", 4},
                                             std::pair<std::string, uint64_t>{"b_edge", 2}));
    EXPECT_EQ(requests(server_, method::kBulkload).size(), 1u);
  }
}

TEST_F(DriverRunTest, PrecheckAsksEveryServerInOrderAndStopsAtTheFirstFailure) {
  QueryTestServer second;
  velmora::testing::serve_sessions(second, 100, 7);
  serve_checks(second);
  set("import_do_upload_and_bulkload", "true");
  set("server_endpoints", "'" + server_.endpoint() + ";" + second.endpoint() + "'");
  // A file to load in every run (the local backend moves it away).
  write_file(T_ / "sst/a.sst", "a");

  // Both pass: one login and one check each, in order, and no logout.
  RunOutcome outcome = run_with_config();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_THAT(second.methods(), ElementsAre(method::kLogin, method::kCheckImportFiles));
  EXPECT_TRUE(in_order(outcome.messages(),
                       {"successfully verified the integrity of import files on server " + server_.endpoint(),
                        "successfully verified the integrity of import files on server " + second.endpoint(),
                        "start sending bulkload request"}));

  struct Case {
    const char* what;
    Reply reply;
    std::string stop;
  };
  // A reply with a message but success left unset, which the loader takes as a refusal.
  query::CheckImportFilesResponse refused;
  refused.set_msg("crc mismatch in a.sst");
  const std::string first = server_.endpoint();
  const Case cases[] = {
      {"refused", Reply::message(refused), "check import file failed on server " + first + ", error = crc mismatch in a.sst\n"},
      {"reply without fields", Reply::message(query::CheckImportFilesResponse()),
       "check import file failed on server " + first + ", error = \n"},
      {"failed call", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"),
       "failed to get check import files response from server " + first +
           ", error = status: Unavailable, message: \"down\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    second.clear_calls();
    // The local backend moved the file away in the previous run, so each case puts it back first.
    write_file(T_ / "sst/a.sst", "a");
    // Only the first server is made to fail. The second must then never be asked.
    server_.script(method::kCheckImportFiles, c.reply);
    outcome = run_with_config();
    EXPECT_EQ(outcome.exit_code, kStopExitStatus);
    EXPECT_THAT(outcome.err, HasSubstr(c.stop));
    EXPECT_THAT(second.calls(), IsEmpty());
    // The stop leaves out the logout, so the last call on the first server is its check.
    EXPECT_EQ(server_.methods().back(), method::kCheckImportFiles);
    // T/sst still exists after the failed check.
    EXPECT_TRUE(fs::exists(T_ / "sst"));
  }
}

TEST_F(DriverRunTest, BulkloadOutcomes) {
  // Never served. It only lends the state-2 reply a real endpoint to name, and it must receive no
  // call, because a follower reply is not followed up.
  QueryTestServer named_leader;  // the address a follower names
  struct Case {
    const char* what;
    Reply reply;
    bool accepted;
    std::string line;  // the outcome's log line
    const char* level;
    std::string error;  // the start of standard error after "Error: "
  };
  // The states 0 and 3 count as accepted. A failed call, state 1 and state 2 are each reported as
  // an error naming the task.
  const Case cases[] = {
      {"state 0", bulkload_reply(0, "ok"), true, "successfully sent bulkload request, response message = ok", "INFO", ""},
      {"state 3", bulkload_reply(3, "queued"), true, "successfully sent bulkload request, response message = queued",
       "INFO", ""},
      {"failed call", Reply::error(grpc::StatusCode::UNAVAILABLE, "leader gone"), false,
       "failed to get bulkload response, error = status: Unavailable, message: \"leader gone\"", "ERROR",
       "GrpcStatusError(\"bulkload task "},
      {"state 1", bulkload_reply(1, "ingest failed"), false,
       "sent bulkload request failed, response message = ingest failed", "ERROR", "KvStorageError(\"bulkload task "},
      {"state 2", bulkload_reply(2, named_leader.endpoint()), false,
       "bulkload request was sent to follower, leader address is " + named_leader.endpoint(), "WARN",
       "NotLeaderError(\"bulkload task "},
  };
  set("import_do_upload_and_bulkload", "true");
  set("import_remove_tmp_dir", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file to upload is written before each case, since the local backend moves it out of T/sst
    // during the run.
    write_file(T_ / "sst/a.sst", "a");
    server_.script(method::kBulkload, c.reply);
    const RunOutcome outcome = run_with_config();
    EXPECT_EQ(outcome.level_of(c.line), c.level);
    const std::vector<std::string> methods = server_.methods();
    ASSERT_GE(methods.size(), 2u);
    // The leader's logout follows the request in every case.
    EXPECT_THAT(std::vector<std::string>(methods.end() - 2, methods.end()),
                ElementsAre(method::kBulkload, method::kLogout));
    EXPECT_THAT(named_leader.calls(), IsEmpty());
    if (c.accepted) {
      EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
      EXPECT_EQ(outcome.err, "");
      // Accepted: T is removed as configured and the completion line is logged.
      EXPECT_FALSE(fs::exists(T_));
      EXPECT_TRUE(outcome.logged_prefix(kDonePrefix));
    } else {
      // Not reported as success, and T, which may hold the only copy of the
      // files, stays whatever import_remove_tmp_dir says.
      EXPECT_EQ(outcome.exit_code, 1);
      // The error text continues with the task id that the log printed.
      EXPECT_THAT(outcome.err, StartsWith("Error: " + c.error + outcome.after("bulkload task uuid = ")));
      EXPECT_TRUE(fs::is_directory(T_ / "sst"));
      EXPECT_FALSE(outcome.logged_prefix(kDonePrefix));
      // On failure, T is kept although removal is on, and a WARN line says so.
      EXPECT_EQ(outcome.level_of("keeping \"" + T_.native() + "\" although import_remove_tmp_dir is true"), "WARN");
    }
  }
}

TEST_F(DriverRunTest, RemovalOfAnAlreadyAbsentTIsNoError) {
  set("import_do_sort_csv", "true");
  set("import_remove_tmp_dir", "true");
  // The fake sort deletes T in the middle of the run, so the finish finds nothing to remove and
  // the run still succeeds.
  set_python("rm -rf '" + T_.native() + "'");
  const RunOutcome outcome = run_with_config();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_FALSE(fs::exists(T_));
  EXPECT_TRUE(outcome.logged_prefix(kDonePrefix));
}

// Every path below root but the fake programs, the record and `skipped`
// (with what it holds), relative, folders with a final "/", sorted.
std::vector<std::string> tree_of(const fs::path& root, const std::vector<fs::path>& skipped) {
  std::vector<std::string> out;
  // The iterator does not follow symbolic links to folders, so a link is listed but its target's
  // contents are not walked through it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // A skipped path is left out, and disable_recursion_pending stops the walk from entering it,
    // so its contents are left out too.
    if (std::find(skipped.begin(), skipped.end(), p) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = p.lexically_relative(root).native();
    // is_directory follows links, so a link to a folder would otherwise get a "/" like a real
    // folder. The is_symlink test keeps links and folders apart in the snapshot.
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  // Directory iteration order is unspecified, so the list is sorted to make two snapshots
  // comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DriverRunTest, ChecksBeforeWorkStopWithNothingRemovedOrCreated) {
  // A link to the scripts' folder that lives through all cases. One case names S through it, to
  // show that the check resolves links before comparing folders.
  fs::create_directory_symlink(scripts_, root_ / "link_to_scripts");
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;  // an empty value drops the key
    std::string stop;
    std::string config;                           // relative to root
    std::vector<std::string> files;               // made first, besides the common ones
    std::vector<std::pair<std::string, std::string>> links = {};  // link (relative to root) to target
  };
  // A raw input folder for the sort. Cases that use it create files in it, and it is removed after
  // each case.
  const fs::path raw = root_ / "raw";
  // The common tail of the messages naming the scripts' folder.
  const std::string scripts = "(\"" + scripts_.native() + "\") or holds it\n";
  // Each case must stop before any work, with the given message. The settings, extra files and
  // links make one folder overlap another that the run would remove, empty or depend on.
  const Case cases[] = {
      {"S is the working directory",
       {{"import_sorted_csv_dir", toml_string(cwd_)}, {"import_do_sort_csv", "true"}},
       "refusing to remove \"" + cwd_.native() +
           "\" (config import_sorted_csv_dir): it is the working directory or holds it\n",
       "cwd/run.toml", {}},
      {"S holds the sort script's raw input",
       {{"import_do_sort_csv", "true"}, {"sort_raw_csv_dir", toml_string(S_ / "raw")}},
       "refusing to remove \"" + S_.native() + "\" (config import_sorted_csv_dir): it is the folder of config "
                                               "sort_raw_csv_dir (\"" +
           (S_ / "raw").native() + "\") or holds it\n",
       "cwd/run.toml", {}},
      {"S is the scripts' folder, through a link",
       {{"import_sorted_csv_dir", toml_string(root_ / "link_to_scripts")}, {"import_do_sort_csv", "true"}},
       "refusing to remove \"" + (root_ / "link_to_scripts").native() +
           "\" (config import_sorted_csv_dir): it is the folder of config import_python_path " + scripts,
       "cwd/run.toml", {}},
      {"S is the server's import folder",
       {{"import_sorted_csv_dir", toml_string(import_)}, {"import_do_sort_csv", "true"}},
       "refusing to remove \"" + import_.native() +
           "\" (config import_sorted_csv_dir): it is the folder of config import_server_import_path (\"" +
           import_.native() + "\") or holds it\n",
       "cwd/run.toml", {}},
      // The finish's removal of T, checked before the load.
      {"T is the working directory",
       {{"import_tmp_dir", "'.'"}, {"import_remove_tmp_dir", "true"}},
       "refusing to remove \".\" (config import_tmp_dir): it is the working directory or holds it\n",
       "cwd/run.toml", {}},
      {"T is the scripts' folder",
       {{"import_tmp_dir", toml_string(scripts_)}, {"import_remove_tmp_dir", "true"}},
       "refusing to remove \"" + scripts_.native() +
           "\" (config import_tmp_dir): it is the folder of config import_python_path " + scripts,
       "cwd/run.toml", {}},
      {"T, spelled with '..', is the server's import folder",
       {{"import_tmp_dir", toml_string(import_ / "task/..")}, {"import_remove_tmp_dir", "true"}},
       "refusing to remove \"" + (import_ / "task/..").native() +
           "\" (config import_tmp_dir): it is the folder of config import_server_import_path (\"" +
           import_.native() + "\") or holds it\n",
       "cwd/run.toml", {}},
      {"T holds the log folder",
       {{"log_file_path", toml_string(T_ / "logs")}, {"import_remove_tmp_dir", "true"}},
       "refusing to remove \"" + T_.native() + "\" (config import_tmp_dir): it is the folder of config "
                                               "log_file_path (\"" +
           (T_ / "logs").native() + "\") or holds it\n",
       "cwd/run.toml",
       {"tmp/sst/a.sst"}},
      {"T holds the configuration file",
       {{"import_remove_tmp_dir", "true"}},
       "refusing to remove \"" + T_.native() +
           "\" (config import_tmp_dir): it is the configuration file's folder or holds it\n",
       "tmp/conf/run.toml", {}},
      {"T/sst, renewed for encoding, is the scripts' folder",
       {{"import_python_path", toml_string(T_ / "sst")}, {"import_do_encode_kv", "true"}},
       "refusing to remove \"" + (T_ / "sst").native() +
           "\" (config import_tmp_dir): it is the folder of config import_python_path (\"" + (T_ / "sst").native() +
           "\") or holds it\n",
       "cwd/run.toml",
       {"tmp/sst/main.py"}},
      // S is the input of a run that does not sort.
      {"S inside a T removed at the end",
       {{"import_sorted_csv_dir", toml_string(T_ / "sorted")}, {"import_remove_tmp_dir", "true"}},
       "refusing to remove \"" + T_.native() + "\" (config import_tmp_dir): it is the folder of config "
                                               "import_sorted_csv_dir (\"" +
           (T_ / "sorted").native() + "\") or holds it\n",
       "cwd/run.toml",
       {"tmp/sorted/person/a.csv"}},
      {"S is T/indexes, renewed for index generation",
       {{"import_sorted_csv_dir", toml_string(T_ / "indexes")},
        {"import_do_encode_kv", "true"},
        {"import_do_gen_index", "true"}},
       "refusing to remove \"" + (T_ / "indexes").native() +
           "\" (config import_tmp_dir): it is the folder of config import_sorted_csv_dir (\"" +
           (T_ / "indexes").native() + "\") or holds it\n",
       "cwd/run.toml",
       {"tmp/indexes/person/a.csv"}},
      {"S/indexes, rewritten by the index sort, holds the scripts' folder",
       {{"import_python_path", toml_string(S_ / "indexes/scripts")}, {"import_do_encode_kv", "true"}},
       "refusing to remove \"" + (S_ / "indexes").native() +
           "\" (config import_sorted_csv_dir): it is the folder of config import_python_path (\"" +
           (S_ / "indexes/scripts").native() + "\") or holds it\n",
       "cwd/run.toml",
       {"sorted/indexes/scripts/index.py"}},
      // What the sort reads of the raw folder, a folder per type of the
      // schema (person here), is kept whole.
      {"S is a folder that the sort reads",
       {{"import_sorted_csv_dir", toml_string(raw / "person")}, {"import_do_sort_csv", "true"},
        {"sort_raw_csv_dir", toml_string(raw)}},
       "refusing to remove \"" + (raw / "person").native() + "\" (config import_sorted_csv_dir): it is the folder \"" +
           (raw / "person").native() + "\" that the sort reads (config sort_raw_csv_dir) or holds it\n",
       "cwd/run.toml", {"raw/person/a.csv"}},
      {"T inside a folder that the sort reads",
       {{"import_tmp_dir", toml_string(raw / "person/t")}, {"sort_raw_csv_dir", toml_string(raw)}},
       "refusing to remove \"" + (raw / "person/t/schema").native() + "\" (config import_tmp_dir): it lies inside "
       "the folder \"" + (raw / "person").native() + "\" that the sort reads (config sort_raw_csv_dir)\n",
       "cwd/run.toml", {"raw/person/a.csv"}},
      // Emptied right before main.py reads the raw folder.
      {"S inside the raw folder, sorting",
       {{"import_sorted_csv_dir", toml_string(raw / "sorted")}, {"import_do_sort_csv", "true"},
        {"sort_raw_csv_dir", toml_string(raw)}},
       "refusing to remove \"" + (raw / "sorted").native() + "\" (config import_sorted_csv_dir): it lies inside the "
       "folder of config sort_raw_csv_dir (\"" + raw.native() + "\"), which the sort reads\n",
       "cwd/run.toml", {"raw/person/a.csv", "raw/sorted/person/a.csv"}},
      // The index sort writes into S/indexes and removes folders in it.
      {"S/indexes is a link, converting", {{"import_do_encode_kv", "true"}},
       "the sorted index folder \"" + (S_ / "indexes").native() + "\" (config import_sorted_csv_dir) is a symbolic "
       "link; the index sort writes into that folder and removes folders in it, and never through a link: put a "
       "folder in its place and run again\n",
       "cwd/run.toml", {"elsewhere/person_name/keep.csv"}, {{"sorted/indexes", "elsewhere"}}},
      {"import_remove_tmp_dir missing", {{"import_do_sort_csv", "true"}, {"import_remove_tmp_dir", ""}},
       "config import_remove_tmp_dir is required and has no default\n", "cwd/run.toml", {}},
      // A dialect that no CSV file can be read with, before the sort.
      {"the delimiter is the quote", {{"import_do_sort_csv", "true"}, {"import_csv_quote", "','"}},
       "config import_csv_delimiter and import_csv_quote give the same byte ','; the delimiter must differ from "
       "the quote and the escape (the quote may equal the escape)\n",
       "cwd/run.toml", {}},
      {"the escape is NUL, sorting", {{"import_do_sort_csv", "true"}, {"import_csv_escape", "\"\\u0000\""}},
       "config import_csv_escape is the NUL byte (0x00), which cannot escape bytes in quoted fields: the dialect "
       "bytes are passed to the sorter as program arguments, and no program argument can hold a NUL byte\n",
       "cwd/run.toml", {}},
      {"the escape is a line end", {{"import_do_encode_kv", "true"}, {"import_csv_escape", "\"\\n\""}},
       "config import_csv_escape is a line end (LF), which cannot also escape bytes in quoted fields, since "
       "records end at CR, LF or CR LF\n",
       "cwd/run.toml", {"tmp/sst/a.sst"}},
  };
  // Cases change settings_ on top of the defaults. The copy taken here is restored right after the
  // run, so no case sees another's changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::map<std::string, std::string> saved = settings_;
    for (const auto& [key, value] : c.settings) {
      // An empty value drops the key, so the configuration lacks it. This is how the missing
      // import_remove_tmp_dir case is made.
      if (value.empty()) {
        settings_.erase(key);
      } else {
        set(key, value);
      }
    }
    // T starts absent in each case, so any T after the run would show that something was created.
    fs::remove_all(T_);
    // Common files that a wrong removal would destroy: sort input, sorted output, the sort script,
    // an earlier task's load and a user file in the working directory.
    write_file(S_ / "raw/person/a.csv", "_oid\n1\n");
    write_file(S_ / "person/a.csv", "_oid\n1\n");
    write_file(scripts_ / "main.py", "# the sort script");
    write_file(import_ / "earlier-task/a.sst", "sst");
    write_file(cwd_ / "keep.txt", "mine");
    for (const std::string& f : c.files) write_file(root_ / f, "x");
    // Any folder in the link's place is removed first, then the link is made to the target.
    for (const auto& [link, target] : c.links) {
      fs::remove_all(root_ / link);
      fs::create_directory_symlink(root_ / target, root_ / link);
    }
    const fs::path config = write_config(root_ / c.config);
    // What logging makes at its start is no work of the run.
    const std::vector<fs::path> skipped = {bin_, record_, logs_, T_ / "logs", cwd_ / "log"};
    // The snapshot taken before the run. The tree after the run must equal it, with the logging
    // folders and the fakes' files skipped.
    const std::vector<std::string> before = tree_of(root_, skipped);
    const RunOutcome outcome = run({"-c", config.native()});
    settings_ = saved;
    EXPECT_EQ(outcome.exit_code, kStopExitStatus);
    EXPECT_THAT(outcome.err, HasSubstr(c.stop));
    // Equal trees mean no lock file was written, T was not created, and nothing was emptied or
    // removed.
    EXPECT_EQ(tree_of(root_, skipped), before);  // no lock file, no T, nothing emptied
    EXPECT_FALSE(fs::exists(record_));           // no script ran
    // The stops come after the schema statements and leave out the logout.
    EXPECT_EQ(server_.methods().back(), method::kQuery);
    // The case's configuration, links and raw folder are removed, so they do not enter the next
    // case's snapshot.
    fs::remove(config);
    for (const auto& [link, target] : c.links) fs::remove(root_ / link);
    fs::remove_all(raw);
  }
}

TEST_F(DriverRunTest, ARunStopsOnAWorkFolderInUseByAnotherAndLeavesItsLoadAlone) {
  // The first run to reach the sort script holds there, after it has put a
  // sorted file into S and written the loader's process id, until the test
  // lets it go (or two minutes have passed); later runs pass through.
  const fs::path held = root_ / "held";
  // The test writes this file to let the held run go on.
  const fs::path release = root_ / "release";
  // mkdir either succeeds or fails, so only the first run to reach the script holds. It writes
  // S/person/p.csv, then its parent's pid, which is the loader's, to a ".part" file and renames
  // it, so the test never reads half a pid. The wait loop gives up after 2400 × 0.05 s = 120 s,
  // the two minutes noted above.
  set_python("if mkdir '" + held.native() + "' 2>/dev/null; then\n"
             "  mkdir -p '" + (S_ / "person").native() + "' && echo _oid > '" + (S_ / "person/p.csv").native() +
             "'\n"
             "  echo $PPID > '" + (held / "pid.part").native() + "' && mv '" + (held / "pid.part").native() + "' '" +
             (held / "pid").native() + "'\n"
             "  i=0; while [ ! -e '" + release.native() + "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
             "fi");
  set("import_do_sort_csv", "true");
  set("import_do_upload_and_bulkload", "true");
  // Each case gives the second run its own folder in place of one of the two, so the two runs
  // share exactly one work folder.
  const fs::path other_s = root_ / "sorted2";
  const fs::path other_t = root_ / "tmp2";
  struct Case {
    const char* what;
    std::string key;   // of the folder the runs share
    fs::path shared;
    std::string second_key;  // the second run's own folder, which it must not make
    fs::path second_own;
  };
  // "one T": both runs use T, and the second has its own S. "one S": the reverse.
  const Case cases[] = {
      {"one T", "import_tmp_dir", T_, "import_sorted_csv_dir", other_s},
      {"one S", "import_sorted_csv_dir", S_, "import_tmp_dir", other_t},
  };
  // run() is not used here because it clears the record and logs and runs one process at a time.
  // The working directory and PATH are set once for both concurrent processes.
  ScopedCwd in_cwd(cwd_);
  ScopedEnv path("PATH", search_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts without the hold folders, work folders, import folder and logs of the
    // previous case.
    for (const fs::path& p : {held, release, S_, T_, other_s, other_t, import_, logs_}) fs::remove_all(p);
    server_.clear_calls();
    write_file(T_ / "sst/a.sst", "aaaa");
    // The first configuration uses the defaults. The second differs only in its own folder, and
    // the defaults are restored right after it is written.
    const fs::path first_config = write_config(cwd_ / "first.toml");
    const std::map<std::string, std::string> saved = settings_;
    set(c.second_key, toml_string(c.second_own));
    const fs::path second_config = write_config(cwd_ / "second.toml");
    settings_ = saved;

    // The first run goes on its own thread, so the test can start the second while the first holds
    // in its sort script.
    std::future<CommandResult> first =
        std::async(std::launch::async, [&] { return run_command({kBinary, "-c", first_config.native()}); });
    // Polls every 20 ms until the pid file appears, two minutes have passed, or the first run has
    // already ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(held / "pid") && std::chrono::steady_clock::now() < deadline &&
           first.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    }
    std::string pid = test_support::read_file(held / "pid");
    // If the first run never held, release it before failing, so its thread does not keep waiting
    // for the whole time limit.
    if (pid.empty()) write_file(release, "");  // so that the first run ends soon
    ASSERT_FALSE(pid.empty()) << "the first run did not reach its sort script";
    // Drops the newline that echo wrote after the pid.
    pid.pop_back();

    const RunOutcome second = outcome_of(run_command({kBinary, "-c", second_config.native()}));
    EXPECT_EQ(second.exit_code, kStopExitStatus);
    EXPECT_THAT(second.err, HasSubstr("another zarn_direct_load run (process " + pid + ") is using \"" +
                                      c.shared.native() + "\" (config " + c.key + ")\n"));
    // The second run stops without creating the folder that only it would have used.
    EXPECT_FALSE(fs::exists(c.second_own));
    // The first run's sorted file and sst file are untouched by the second run's attempt.
    EXPECT_EQ(test_support::read_file(S_ / "person/p.csv"), "_oid\n");
    EXPECT_EQ(test_support::read_file(T_ / "sst/a.sst"), "aaaa");

    write_file(release, "");
    // get() waits for the released first run to finish.
    const RunOutcome outcome = outcome_of(first.get());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(test_support::read_file(S_ / "person/p.csv"), "_oid\n");
    const std::vector<std::string> checks = requests(server_, method::kCheckImportFiles);
    ASSERT_EQ(checks.size(), 1u);
    query::CheckImportFilesRequest check;
    ASSERT_TRUE(check.ParseFromString(checks[0]));
    // Only the first run's a.sst was checked and loaded. The second run added nothing to the
    // shared folder.
    EXPECT_THAT(files_of(check), ElementsAre(std::pair<std::string, uint64_t>{"a", 4}));
    EXPECT_EQ(requests(server_, method::kBulkload).size(), 1u);
  }
}

TEST_F(DriverRunTest, AMissingSortedCsvFolderFailsTheConversion) {
  // A mistyped folder with the sort off would otherwise convert nothing and
  // bulk-load no files.
  set("import_sorted_csv_dir", toml_string(root_ / "sortd"));
  set("import_do_encode_kv", "true");
  set("import_do_upload_and_bulkload", "true");
  // S does not exist, so the conversion fails with exit status 1 and a message naming the folder,
  // before the index sort and the bulk load.
  const RunOutcome outcome = run_with_config();
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_THAT(outcome.err, HasSubstr("Error: IoError(\"config import_sorted_csv_dir names \\\"" +
                                     (root_ / "sortd").native() + "\\\", which does not exist"));
  EXPECT_THAT(requests(server_, method::kBulkload), IsEmpty());
  EXPECT_FALSE(fs::exists(record_));  // not even the index sort ran
}

TEST_F(DriverRunTest, AStageThatDidNotFinishIsNotReadAsFinished) {
  // person gets an _oid, so that its files convert into SST files.
  common::PropertyMsg* oid = schema_.vertexes[0].add_properties();
  oid->set_property_name("_oid");
  oid->set_property_type("uint64");
  velmora::testing::serve_schema(server_, schema_);
  // Marker files that an unfinished sort or conversion leaves in S or T. A later run that would
  // read those folders stops when it finds one.
  const fs::path sort_mark = S_ / ".zarn_direct_load.unfinished_sort";
  const fs::path conversion_mark = T_ / ".zarn_direct_load.unfinished_conversion";
  const std::string conversion_stop = "the conversion into \"" + (T_ / "sst").native() +
                                      "\" (config import_tmp_dir) did not finish: \"" + conversion_mark.native() +
                                      "\" is still there, so the sst files may be only part of the load; convert "
                                      "again (import_do_encode_kv true) before uploading\n";
  const std::string sort_stop = "the sort into \"" + S_.native() + "\" (config import_sorted_csv_dir) did not "
                                "finish: \"" + sort_mark.native() + "\" is still there, so the folder may hold only "
                                "part of the input; sort again (import_do_sort_csv true) before converting\n";
  // The loader killed at a known point: by its own script.
  const std::string kill_loader = "kill -KILL $PPID; exit 0";
  struct Case {
    const char* what;
    std::map<std::string, std::string> first;  // switches of the run that does not finish
    std::string python;                          // the fake scripts of that run
    std::vector<std::string> bad_files;          // S files that fail their task
    std::map<std::string, std::string> later;    // the run that reads what it left
    const fs::path* mark;
    std::string stop;
  };
  // Case two makes one conversion task fail with a CSV whose header names _oid twice. The other
  // two kill the loader from inside a script.
  const Case cases[] = {
      {"the loader killed in the index sort", {{"import_do_encode_kv", "true"}},
       "case \"$1\" in *index.py) " + kill_loader + ";; esac", {},
       {{"import_do_upload_and_bulkload", "true"}}, &conversion_mark, conversion_stop},
      {"a conversion task failed (exit status 1)", {{"import_do_encode_kv", "true"}}, "", {"person/twice.csv"},
       {{"import_do_upload_and_bulkload", "true"}}, &conversion_mark, conversion_stop},
      {"the loader killed in the sort, after a part of S", {{"import_do_sort_csv", "true"}},
       "mkdir -p '" + (S_ / "person").native() + "' && echo _oid > '" + (S_ / "person/a.csv").native() + "' && " +
           kill_loader,
       {}, {{"import_do_encode_kv", "true"}}, &sort_mark, sort_stop},
  };
  // The defaults, restored after each run so that each run gets only its own switches.
  const std::map<std::string, std::string> saved = settings_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // S, T and the import folder start empty, then S gets a valid person file and any failing
    // files.
    for (const fs::path& p : {S_, T_, import_}) fs::remove_all(p);
    write_file(S_ / "person/a.csv", "_oid\n1\n2\n");
    for (const std::string& f : c.bad_files) write_file(S_ / f, "_oid,_oid\n1,1\n");
    set_python(c.python);
    for (const auto& [key, value] : c.first) set(key, value);
    const RunOutcome first = run_with_config();
    // A killed loader has exit_code -1 and a failed task exits with 1, so only "not 0" holds for
    // all three cases.
    EXPECT_NE(first.exit_code, 0);
    EXPECT_TRUE(fs::exists(*c.mark));
    settings_ = saved;

    for (const auto& [key, value] : c.later) set(key, value);
    // The snapshot of T before the later run. T must look the same afterwards, so the stop reads
    // the marker without converting, loading or removing anything.
    const std::vector<std::string> sst_before = tree_of(T_, {});
    const RunOutcome later = run_with_config();
    settings_ = saved;
    EXPECT_EQ(later.exit_code, kStopExitStatus);
    // The whole standard error must equal the stop text.
    EXPECT_EQ(later.err, c.stop);
    EXPECT_EQ(tree_of(T_, {}), sst_before);
    EXPECT_THAT(requests(server_, method::kBulkload), IsEmpty());
  }

  // A conversion that finishes takes its mark away, and the upload of what
  // it made goes on.
  fs::remove_all(S_);
  write_file(S_ / "person/a.csv", "_oid\n1\n2\n");
  set_python("");
  set("import_do_encode_kv", "true");
  RunOutcome outcome = run_with_config();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  // The finished conversion removed its marker, so the following upload run proceeds and sends one
  // bulk load.
  EXPECT_FALSE(fs::exists(conversion_mark));
  settings_ = saved;
  set("import_do_upload_and_bulkload", "true");
  outcome = run_with_config();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(requests(server_, method::kBulkload).size(), 1u);
}

// The loader as a job of a terminal, the way an operator starts it by hand.
// In the foreground its commands are of its job: a copy program of the real
// upload.py asks for a password at the terminal, Ctrl-C there ends the
// whole run, Ctrl-Z stops all of it and "fg" resumes it. In the background
// its commands are of its job too: the copy program's question stops the
// whole job, and "fg" brings it to the prompt. (Off any terminal they get
// groups of their own, external_command_test.)
class TerminalRunTest : public DriverRunTest {
 protected:
  // exec replaces the shell with the real interpreter, so the recorded pid is the running
  // upload.py process itself. The signal tests check that process.
  TerminalRunTest() {
    // The fake python records its pid and hands the script to the real one.
    set_python("echo $$ > '" + (root_ / "python.pid").native() + "'\nexec '" + VELMORA_PYTHON + "' \"$@\"");
  }

  // The upload through a copy program that asks at the terminal, as ssh
  // asks for a password, without echo; "0.0.0.0" reaches the stand-in on
  // this host, yet upload.py takes it for another host and runs the copy
  // program.
  void ask_for_a_password() {
    // The copy program writes its pid, reads a line from the terminal with echo off, saves it to
    // root/answer and copies. The for loop leaves the last two arguments in `from` and `to`, and
    // ${to#*:} drops everything up to the first ':', so the copy goes to the local path.
    write_executable(bin_ / "ask_and_copy",
                     "echo $$ > '" + (root_ / "copy.pid").native() + "'\n"
                     "stty -echo < /dev/tty\nprintf 'password: ' > /dev/tty\nread -r answer < /dev/tty\n"
                     "stty echo < /dev/tty\nprintf '\\n' > /dev/tty\n"
                     "echo \"$answer\" > '" + (root_ / "answer").native() + "'\n"
                     "for a; do from=$to; to=$a; done\nmkdir -p \"${to#*:}\" && cp -r \"$from\" \"${to#*:}\"\n");
    set("import_python_path", toml_string(VELMORA_SCRIPTS_DIR));
    set("import_do_upload_and_bulkload", "true");
    set("import_backend", "'remote'");
    set("server_endpoints", "'0.0.0.0:" + std::to_string(server_.port()) + "'");
    set("upload_copy_program", toml_string(bin_ / "ask_and_copy"));
    set("upload_copy_args", "[]");
    // One four-byte file for upload.py to copy.
    write_file(T_ / "sst/a.sst", "aaaa");
  }

  // PATH is set only while the job starts, and the child keeps the environment it was started
  // with.
  PtyJob start(PtyJob::Place place) {
    const fs::path config = write_config(cwd_ / "run.toml");
    ScopedEnv path("PATH", search_path());
    std::optional<PtyJob> job = PtyJob::start({kBinary, "-c", config.native()}, cwd_, place);
    if (!job) ADD_FAILURE() << "cannot run the loader on a pseudo-terminal";
    return std::move(*job);
  }

  // Returns 0 while the pid file reads empty. The polling loops take 0 as "not written yet".
  pid_t pid_in(const std::string& name) const {
    std::string text = test_support::read_file(root_ / name);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  // The limit for each wait in the terminal tests.
  static constexpr std::chrono::seconds kLimit{60};
};

TEST_F(TerminalRunTest, ACopyProgramAsksAtTheTerminalAndTakesTheAnswer) {
  ask_for_a_password();
  PtyJob job = start(PtyJob::Place::kForeground);
  ASSERT_TRUE(job.wait_for_output("password: ", kLimit)) << job.output();
  // "\r" is what the Enter key sends. The terminal turns it into the line end that `read` needs.
  job.type("s3cret\r");
  const std::optional<PtyJob::Event> ended = job.next_event(kLimit);
  ASSERT_TRUE(ended.has_value()) << job.output();
  ASSERT_FALSE(ended->stopped);
  EXPECT_TRUE(WIFEXITED(ended->wait_status) && WEXITSTATUS(ended->wait_status) == 0) << job.output();
  EXPECT_EQ(test_support::read_file(root_ / "answer"), "s3cret\n");
  // The typed answer is absent from the terminal output because the copy program switched echo
  // off.
  EXPECT_THAT(job.output(), Not(HasSubstr("s3cret")));  // not echoed
  EXPECT_EQ(requests(server_, method::kBulkload).size(), 1u);
}

TEST_F(TerminalRunTest, CtrlCAtThePromptEndsTheRunAndLeavesNoProcessOfIt) {
  ask_for_a_password();
  PtyJob job = start(PtyJob::Place::kForeground);
  ASSERT_TRUE(job.wait_for_output("password: ", kLimit)) << job.output();
  // Both pid files were written before the prompt appeared, so both can be read now.
  const pid_t upload = pid_in("python.pid");
  const pid_t copy = pid_in("copy.pid");
  // "\x03" is Ctrl-C, the terminal's interrupt character. It sends SIGINT to the foreground
  // process group.
  job.type("\x03");
  const std::optional<PtyJob::Event> ended = job.next_event(kLimit);
  ASSERT_TRUE(ended.has_value()) << job.output();
  ASSERT_FALSE(ended->stopped);
  // An interruption ends as a stop: the exit status is kStopExitStatus and a message names the
  // script that was running.
  EXPECT_TRUE(WIFEXITED(ended->wait_status) && WEXITSTATUS(ended->wait_status) == kStopExitStatus) << job.output();
  EXPECT_THAT(job.output(), HasSubstr("the run was interrupted by SIGINT while the upload script \"" +
                                      std::string(VELMORA_SCRIPTS_DIR) + "/upload.py\" ran; it was sent SIGINT"));
  // Both the upload script and the copy program it started must end, so nothing of the run
  // outlives it.
  for (const pid_t pid : {upload, copy}) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test_support::process_ends_within(pid, kLimit)) << "pid " << pid << " lives on";
  }
  EXPECT_THAT(requests(server_, method::kBulkload), IsEmpty());
}

TEST_F(TerminalRunTest, CtrlZStopsEveryProcessOfTheRunAndFgResumesThem) {
  // The sort script holds until it is let go: one process that starts no
  // other (a shell that vforks its sleeps would show 'D', not 'T', while a
  // child stopped before its exec).
  const fs::path release = root_ / "release";
  // The held script is python itself, through exec, polling for the release file. No child is
  // stopped mid-start, so its state reads 'T' once it is stopped.
  set_python("echo $$ > '" + (root_ / "python.pid").native() + "'\nexec '" + VELMORA_PYTHON +
             "' -c 'import os, time\nwhile not os.path.exists(\"" + release.native() + "\"): time.sleep(0.05)'");
  set("import_do_sort_csv", "true");
  PtyJob job = start(PtyJob::Place::kForeground);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // wait_for_output with text that never comes serves as a 20 ms pause while the pid file is still
  // empty.
  while (pid_in("python.pid") == 0 && std::chrono::steady_clock::now() < deadline) {
    (void)job.wait_for_output("\x01never", std::chrono::milliseconds(20));
  }
  const pid_t script = pid_in("python.pid");
  ASSERT_GT(script, 0) << job.output();
  // "\x1a" is Ctrl-Z, the terminal's suspend character. It sends SIGTSTP to the foreground group.
  job.type("\x1a");
  const std::optional<PtyJob::Event> stopped = job.next_event(kLimit);
  ASSERT_TRUE(stopped.has_value() && stopped->stopped) << job.output();
  // Reads the state letter from /proc/<pid>/stat. 'T' means stopped, and '?' means the file could
  // not be read or parsed.
  const auto state_of = [](pid_t pid) {
    const std::optional<test_support::ProcStat> st = test_support::parse_proc_stat(
        test_support::read_file("/proc/" + std::to_string(pid) + "/stat"));
    return st ? st->state : '?';
  };
  // The loader stopped at once; its script takes the same signal.
  const auto stop_deadline = std::chrono::steady_clock::now() + kLimit;
  while (state_of(script) != 'T' && std::chrono::steady_clock::now() < stop_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state_of(job.job()), 'T');
  EXPECT_EQ(state_of(script), 'T');

  // The release is written while everything is stopped. After resuming, the script sees the file
  // and the run ends with 0.
  write_file(release, "");
  job.resume();
  const std::optional<PtyJob::Event> ended = job.next_event(kLimit);
  ASSERT_TRUE(ended.has_value()) << job.output();
  ASSERT_FALSE(ended->stopped);
  EXPECT_TRUE(WIFEXITED(ended->wait_status) && WEXITSTATUS(ended->wait_status) == 0) << job.output();
}

TEST_F(TerminalRunTest, InTheBackgroundACommandIsOfTheLoadersJob) {
  // The fake python records its own process group id.
  set_python("ps -o pgid= -p $$ > '" + (root_ / "pgid").native() + "'");
  set("import_do_sort_csv", "true");
  PtyJob job = start(PtyJob::Place::kBackground);
  const pid_t loader = job.job();
  const std::optional<PtyJob::Event> ended = job.next_event(kLimit);
  ASSERT_TRUE(ended.has_value()) << job.output();
  EXPECT_TRUE(WIFEXITED(ended->wait_status) && WEXITSTATUS(ended->wait_status) == 0) << job.output();
  const std::string pgid = test_support::read_file(root_ / "pgid");
  ASSERT_FALSE(pgid.empty());
  // The script's process group is the loader's pid, so the command belongs to the loader's job
  // even in the background.
  EXPECT_EQ(static_cast<pid_t>(std::stol(pgid)), loader);
}

TEST_F(TerminalRunTest, InTheBackgroundTheQuestionStopsTheJobAndFgBringsThePrompt) {
  ask_for_a_password();
  PtyJob job = start(PtyJob::Place::kBackground);
  // A background job that reads the terminal gets SIGTTIN, so the copy program's question stops
  // the whole job.
  const std::optional<PtyJob::Event> stopped = job.next_event(kLimit);
  ASSERT_TRUE(stopped.has_value()) << job.output();
  ASSERT_TRUE(stopped->stopped) << job.output();
  // Bringing the job to the foreground lets the question reach the terminal.
  job.resume();
  ASSERT_TRUE(job.wait_for_output("password: ", kLimit)) << job.output();
  job.type("s3cret\r");
  const std::optional<PtyJob::Event> ended = job.next_event(kLimit);
  ASSERT_TRUE(ended.has_value()) << job.output();
  ASSERT_FALSE(ended->stopped) << job.output();
  EXPECT_TRUE(WIFEXITED(ended->wait_status) && WEXITSTATUS(ended->wait_status) == 0) << job.output();
  EXPECT_EQ(test_support::read_file(root_ / "answer"), "s3cret\n");
  EXPECT_EQ(requests(server_, method::kBulkload).size(), 1u);
}

TEST_F(DriverRunTest, SplitLoadOverOneT) {
  // The first run sorts and keeps T; the next one, once the first has ended,
  // uploads what T/sst holds and removes T with its lock file.
  write_file(T_ / "sst/a.sst", "aaaa");
  set("import_do_sort_csv", "true");
  // The sort-only run succeeds, keeps T and leaves a lock file in both T and S.
  RunOutcome outcome = run_with_config();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_TRUE(fs::exists(T_ / ".zarn_direct_load.lock"));
  EXPECT_TRUE(fs::exists(S_ / ".zarn_direct_load.lock"));

  set("import_do_sort_csv", "false");
  set("import_do_upload_and_bulkload", "true");
  set("import_remove_tmp_dir", "true");
  // The second run finds the lock files of an ended run and goes on. It loads a.sst and removes T
  // with its lock file.
  outcome = run_with_config();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const std::vector<std::string> checks = requests(server_, method::kCheckImportFiles);
  ASSERT_EQ(checks.size(), 1u);
  query::CheckImportFilesRequest check;
  ASSERT_TRUE(check.ParseFromString(checks[0]));
  EXPECT_THAT(files_of(check), ElementsAre(std::pair<std::string, uint64_t>{"a", 4}));
  EXPECT_FALSE(fs::exists(T_));
  // With the local backend and no owner, the upload-only run starts no external program.
  EXPECT_THAT(record(), ElementsAre());
}

}  // namespace
}  // namespace velmora::zarn_direct_load
