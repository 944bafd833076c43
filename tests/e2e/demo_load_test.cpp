// The README's main command's load, run as a test: scripts/demo_load.sh
// starts a leader and two followers of the stand-in server, runs the built
// loader on the sample graph of demo/ with every stage on, and the leader's
// database is read back and compared with what the sample data must give.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_type/extend_types.h"
#include "common/data_type/value.h"
#include "common/data_type/vertex.h"
#include "store/kv/utils/code_util.h"
#include "store/kv/utils/null_index_map.h"
#include "support/query_server/db_dump.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test_support::read_file;

constexpr uint32_t kGraphId = 7;
constexpr uint32_t kDataVersion = 1;
// Type and index ids of demo/schema.txtpb.
constexpr uint32_t kPerson = 1;
constexpr uint32_t kCompany = 2;
constexpr uint32_t kCity = 3;
constexpr uint32_t kFollows = 4;
constexpr uint32_t kWorksAt = 5;
constexpr uint32_t kLocatedIn = 6;
constexpr uint32_t kPersonPk = 11;
constexpr uint32_t kPersonAge = 12;
constexpr uint32_t kCompanyPk = 21;
constexpr uint32_t kCityCountry = 32;

struct RunOutcome {
  int exit_code = -1;  // -1 when the script did not end with an exit
  std::string out;
  std::string err;
};

// Runs scripts/demo_load.sh with `args` after the build folder, the search
// path led by `path_prefix` when it is not empty.
RunOutcome run_demo_load(const fs::path& dir, std::vector<std::string> args, const std::string& path_prefix = "") {
  const fs::path out = dir / "script.out";
  const fs::path err = dir / "script.err";
  args.insert(args.begin(), {"bash", DEMO_LOAD_SCRIPT, "--build-dir", VELMORA_BUILD_DIR});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!path_prefix.empty() && entry.starts_with("PATH=")) entry.insert(5, path_prefix + ":");
    env_text.push_back(std::move(entry));
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunOutcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start bash: " << spawned;
    return outcome;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The count lines of a dump report, in report order.
std::vector<std::string> count_lines(const std::string& dump) {
  std::vector<std::string> counts;
  for (const std::string& line : lines_of(dump)) {
    if (line.find(" count=") != std::string::npos || line.starts_with("total count=")) counts.push_back(line);
  }
  return counts;
}

// demo/expected_counts.txt without its comments.
std::vector<std::string> expected_counts() {
  std::vector<std::string> counts;
  for (const std::string& line : lines_of(read_file(fs::path(VELMORA_DEMO_DIR) / "expected_counts.txt"))) {
    if (!line.empty() && !line.starts_with("#")) counts.push_back(line);
  }
  return counts;
}

// One entry line of a dump: its name ("vertex", "out_edge", ...) and its
// key=value fields.
struct Entry {
  std::string name;
  std::map<std::string, std::string> fields;
};

std::vector<Entry> entries_of(const std::string& dump) {
  std::vector<Entry> entries;
  for (const std::string& line : lines_of(dump)) {
    if (line.find(" count=") != std::string::npos || line.starts_with("total ")) continue;
    std::istringstream words(line);
    Entry e;
    words >> e.name;
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      e.fields[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The property record the server stores for `values`.
std::string record_hex(const std::vector<Value>& values, const kv::NullIndexMap& nulls) {
  const Result<kv::Bytes> record = kv::encode_value(kDataVersion, values, nulls);
  EXPECT_TRUE(record.ok());
  return record.ok() ? hex(*record) : std::string();
}

// The index binary of one value, as the dump's values= shows it.
std::string index_values_hex(const Value& value) {
  const Result<kv::IndexBinary> binary = kv::encode_index_binary(std::span(&value, 1));
  EXPECT_TRUE(binary.ok());
  if (!binary.ok()) return {};
  kv::Bytes bytes = binary->data;
  bytes.insert(bytes.end(), binary->suffix.begin(), binary->suffix.end());
  return hex(bytes);
}

Value date(const char* text) {
  const Result<Timestamp> t = Timestamp::parse(text);
  EXPECT_TRUE(t.ok()) << text;
  return Value::Date(t.ok() ? t->to_unix_seconds() : 0);
}

uint64_t vid(uint32_t type, uint64_t oid) { return VertexKey(type, oid).vid; }

// The database read back: every entry of the report, searchable by fields.
class Dump {
 public:
  explicit Dump(std::string text) : text_(std::move(text)), entries_(entries_of(text_)) {}

  const std::string& text() const { return text_; }

  // The entries named `name` whose fields hold every one of `want`.
  std::vector<Entry> find(const std::string& name, const std::map<std::string, std::string>& want) const {
    std::vector<Entry> found;
    for (const Entry& e : entries_) {
      if (e.name != name) continue;
      const bool all = std::all_of(want.begin(), want.end(), [&](const auto& kv) {
        const auto it = e.fields.find(kv.first);
        return it != e.fields.end() && it->second == kv.second;
      });
      if (all) found.push_back(e);
    }
    return found;
  }

  // The `field` of the one entry that matches; fails the test otherwise.
  std::string field_of(const std::string& name, const std::map<std::string, std::string>& want,
                       const std::string& field) const {
    const std::vector<Entry> found = find(name, want);
    if (found.size() != 1) {
      ADD_FAILURE() << found.size() << " " << name << " entries match " << describe(want);
      return {};
    }
    return found[0].fields.at(field);
  }

  // The oids of the `name` entries of type or index `id`.
  std::set<uint64_t> oids(const std::string& name, const std::string& id_field, uint32_t id) const {
    std::set<uint64_t> oids;
    for (const Entry& e : find(name, {{id_field, std::to_string(id)}})) oids.insert(std::stoull(e.fields.at("oid")));
    return oids;
  }

 private:
  static std::string describe(const std::map<std::string, std::string>& want) {
    std::string text;
    for (const auto& [k, v] : want) text += " " + k + "=" + v;
    return text;
  }

  std::string text_;
  std::vector<Entry> entries_;
};

std::map<std::string, std::string> edge(uint32_t type, uint32_t src_type, uint64_t src, uint32_t dst_type,
                                        uint64_t dst, const std::string& rank = "none") {
  return {{"type", std::to_string(type)},         {"src_type", std::to_string(src_type)},
          {"src_oid", std::to_string(src)},       {"dst_type", std::to_string(dst_type)},
          {"dst_oid", std::to_string(dst)},       {"rank", rank}};
}

std::set<uint64_t> range(uint64_t first, uint64_t last, std::set<uint64_t> without = {}) {
  std::set<uint64_t> s;
  for (uint64_t i = first; i <= last; ++i) {
    if (!without.contains(i)) s.insert(i);
  }
  return s;
}

// Everything the sample data must give, beyond the counts: which vertices
// made it, the values they and the edges carry (first of repeated keys,
// quoted fields, nulls), and where the index entries point.
void expect_sample_graph(const Dump& dump) {
  EXPECT_EQ(count_lines(dump.text()), expected_counts());

  // Refused rows: person 8 (empty born) and 9 (score "n/a"), company 106
  // (revenue "twelve"), city 209 (no population).
  EXPECT_EQ(dump.oids("vertex", "type", kPerson), range(1, 24, {8, 9}));
  EXPECT_EQ(dump.oids("vertex", "type", kCompany), range(101, 110, {106}));
  EXPECT_EQ(dump.oids("vertex", "type", kCity), range(201, 209, {209}));

  // [_oid, id, name, age, born, score]: score (position 5) is the one
  // nullable property.
  const kv::NullIndexMap person_nulls{{5, 0}};
  const auto person = [&](uint64_t oid, int64_t id, const char* name, int32_t age, const char* born,
                          std::optional<double> score) {
    return record_hex({Value::UInt64(vid(kPerson, oid)), Value::Int64(id), Value::String(name), Value::Int32(age),
                       date(born), score ? Value::Double(*score) : Value::None()},
                      person_nulls);
  };
  const auto vertex = [&](uint32_t type, uint64_t oid) {
    return dump.field_of("vertex", {{"type", std::to_string(type)}, {"oid", std::to_string(oid)}}, "value");
  };
  // The first of the two rows of oid 5 is kept.
  EXPECT_EQ(vertex(kPerson, 5), person(5, 1005, "Eve Adams", 27, "1997-09-23", 95.0));
  EXPECT_EQ(vertex(kPerson, 11), person(11, 1011, "Smith, John", 52, "1972-08-30", 64.5));
  EXPECT_EQ(vertex(kPerson, 6), person(6, 1006, "Frank \"Frankie\" Lee", 50, "1974-11-11", 55.5));
  EXPECT_EQ(vertex(kPerson, 4), person(4, 1004, "Dana White", 41, "1983-06-01", std::nullopt));
  EXPECT_EQ(vertex(kPerson, 20), person(20, 1020, "Tariq Aziz", 44, "1980-02-29", 73.0));
  const kv::NullIndexMap company_nulls{{3, 0}};
  EXPECT_EQ(vertex(kCompany, 105), record_hex({Value::UInt64(vid(kCompany, 105)), Value::String("Soylent, Inc."),
                                               Value::Int32(1973), Value::Double(230.0)},
                                              company_nulls));
  EXPECT_EQ(vertex(kCompany, 102), record_hex({Value::UInt64(vid(kCompany, 102)), Value::String("Globex"),
                                               Value::Int32(1989), Value::None()},
                                              company_nulls));
  EXPECT_EQ(vertex(kCity, 207), record_hex({Value::UInt64(vid(kCity, 207)), Value::String("Washington, D.C."),
                                            Value::String("USA"), Value::Int64(689000)},
                                           kv::NullIndexMap{}));

  // Each edge is in all four edge families with the same record; a repeated
  // edge keeps its first row's.
  const kv::NullIndexMap follows_nulls{{1, 0}};
  const auto follows = [&](const char* since, std::optional<double> weight) {
    return record_hex({date(since), weight ? Value::Double(*weight) : Value::None()}, follows_nulls);
  };
  const auto works_at = [&](const char* role) { return record_hex({Value::String(role)}, kv::NullIndexMap{}); };
  const struct {
    std::map<std::string, std::string> key;
    std::string record;
  } edges[] = {
      {edge(kFollows, kPerson, 1, kPerson, 2), follows("2015-03-01", 0.8)},
      {edge(kFollows, kPerson, 1, kPerson, 3), follows("2016-07-15", std::nullopt)},
      {edge(kFollows, kPerson, 2, kCompany, 103), follows("2020-02-02", std::nullopt)},
      {edge(kWorksAt, kPerson, 3, kCompany, 101, "2018"), works_at("designer")},
      {edge(kWorksAt, kPerson, 3, kCompany, 101, "2022"), works_at("lead designer")},
      {edge(kWorksAt, kPerson, 2, kCompany, 103, "2019"), works_at("analyst")},
      {edge(kWorksAt, kPerson, 11, kCompany, 105, "2014"), works_at("writer, editor")},
      {edge(kLocatedIn, kCompany, 104, kCity, 201), record_hex({}, kv::NullIndexMap{})},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.record);
    EXPECT_EQ(dump.field_of("out_edge", e.key, "value"), e.record);
    EXPECT_EQ(dump.field_of("in_edge", e.key, "value"), e.record);
    EXPECT_EQ(dump.field_of("out_edge_prefix", e.key, "value"), "00");
    EXPECT_EQ(dump.field_of("in_edge_prefix", e.key, "value"), "00");
  }
  // The row with since "not-a-date" gives no edge.
  EXPECT_THAT(dump.find("out_edge", edge(kFollows, kPerson, 20, kPerson, 24)), IsEmpty());
  EXPECT_THAT(dump.find("in_edge_prefix", edge(kFollows, kPerson, 20, kPerson, 24)), IsEmpty());

  // Index entries point at their vertex, also for rows the vertex builder
  // refused for a cell the index does not hold (person 8 and 9).
  EXPECT_EQ(dump.oids("pk_index", "index", kPersonPk), range(1, 24));
  EXPECT_EQ(dump.field_of("pk_index", {{"index", std::to_string(kPersonPk)},
                                       {"values", index_values_hex(Value::Int64(1005))}},
                          "oid"),
            "5");
  EXPECT_EQ(dump.field_of("pk_index", {{"index", std::to_string(kCompanyPk)},
                                       {"values", index_values_hex(Value::String("Soylent, Inc."))}},
                          "oid"),
            "105");
  std::set<uint64_t> aged_29;
  for (const Entry& e : dump.find("normal_index", {{"index", std::to_string(kPersonAge)},
                                                   {"values", index_values_hex(Value::Int32(29))}})) {
    aged_29.insert(std::stoull(e.fields.at("oid")));
  }
  EXPECT_EQ(aged_29, (std::set<uint64_t>{2, 3}));
  std::set<uint64_t> in_usa;
  for (const Entry& e : dump.find("normal_index", {{"index", std::to_string(kCityCountry)},
                                                   {"values", index_values_hex(Value::String("USA"))}})) {
    in_usa.insert(std::stoull(e.fields.at("oid")));
  }
  EXPECT_EQ(in_usa, (std::set<uint64_t>{207, 208, 209}));
}

// The task ids the loader's log of a run names.
std::string task_id_of(const fs::path& run_dir) {
  for (const fs::directory_entry& f : fs::directory_iterator(run_dir / "log")) {
    if (!f.is_regular_file()) continue;
    const std::string log = read_file(f.path());
    const std::string marker = "bulkload task uuid = ";
    const size_t at = log.find(marker);
    if (at != std::string::npos) return log.substr(at + marker.size(), 36);
  }
  return {};
}

class DemoLoadTest : public ::testing::Test {
 protected:
  fs::path work() const { return dir_.path() / "work"; }

  test_support::TempDir dir_{"demo_load"};
};

TEST_F(DemoLoadTest, LocalBackendLoadsTheSampleGraphAndASecondRunLeavesNoTaskFolder) {
  const RunOutcome run = run_demo_load(dir_.path(), {"--work-dir", work().native(), "--runs", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("as demo/expected_counts.txt says"));

  const Dump first(read_file(work() / "run-1" / "dump.txt"));
  expect_sample_graph(first);
  // The same keys again: the database reads the same after the second run.
  EXPECT_EQ(read_file(work() / "run-2" / "dump.txt"), first.text());

  const std::string task_1 = task_id_of(work() / "run-1");
  const std::string task_2 = task_id_of(work() / "run-2");
  EXPECT_EQ(task_1.size(), 36u);
  EXPECT_NE(task_1, task_2);
  // Each bulk load took its task folder with it.
  EXPECT_THAT(test_support::list_files(work() / "import"), IsEmpty());
}

TEST_F(DemoLoadTest, RemoteBackendCopiesTheFilesAndLoadsTheSameGraph) {
  const RunOutcome run = run_demo_load(dir_.path(), {"--work-dir", work().native(), "--backend", "remote"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  expect_sample_graph(Dump(read_file(work() / "run-1" / "dump.txt")));
  EXPECT_THAT(test_support::list_files(work() / "import"), IsEmpty());
  // upload.py copies: the loader's own files stay in its work folder.
  EXPECT_THAT(test_support::list_files(work() / "tmp" / "sst"), Not(IsEmpty()));
}

TEST_F(DemoLoadTest, PrecheckThatFindsAnAlteredFileStopsBeforeTheBulkLoad) {
  // The owner change runs after the move and before the pre-check: this
  // "sudo" alters one SST file of the task folder instead.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path altered = dir_.path() / "altered.txt";
  const fs::path sudo = bin / "sudo";
  {
    std::ofstream script(sudo);
    script << "#!/bin/sh\n"
              "[ \"$1\" = chown ] || exit 1\n"
              "for f in \"$4\"/*.sst; do printf x >> \"$f\"; echo \"$f\" > '"
           << altered.native() << "'; exit 0; done\nexit 1\n";
  }
  fs::permissions(sudo, fs::perms::owner_all);

  const RunOutcome run =
      run_demo_load(dir_.path(), {"--work-dir", work().native(), "--chown-owner", "demo"}, bin.native());
  EXPECT_NE(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("check import file failed on server 127.0.0.1:"));
  const std::string altered_file = read_file(altered);
  ASSERT_FALSE(altered_file.empty()) << "the fake sudo did not run";
  const std::string altered_name = fs::path(altered_file.substr(0, altered_file.find('\n'))).filename().native();
  EXPECT_THAT(run.err, HasSubstr(altered_name.substr(0, altered_name.size() - 4)));

  // No bulk load: the leader's database is as it started, empty, and the
  // task folder is still there.
  const Result<std::string> dump = dump_database_at(work() / "servers" / "leader" / "db", 0);
  ASSERT_TRUE(dump.ok()) << dump.error().to_string();
  EXPECT_EQ(*dump, "total count=0\n");
  EXPECT_EQ(test_support::list_files(work() / "import").size(), 1u);
  EXPECT_THAT(read_file(work() / "logs" / "leader.log"), Not(HasSubstr("bulk load")));
}

}  // namespace
}  // namespace velmora::testing
