// The loader's scripts main.py, index.py and upload.py, run as the loader
// runs them (python, the script, its arguments, the configuration path last)
// on small trees in a temporary folder; the SST builders read the sorted
// files back.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scripts/run_script.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"
#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"
#include "tools/zarn_sort/csv_rows.h"

namespace velmora::testing_scripts {
namespace {

using test_support::capture_logs;
using test_support::kProcessDeadline;
using test_support::LiveProcess;
using test_support::list_files;
using test_support::messages_at;
using test_support::open_fifo_once_read;
using test_support::process_ended;
using test_support::process_ends_within;
using test_support::read_file;
using test_support::read_pid_file;
using test_support::read_sst;
using test_support::start_process;
using test_support::wait_within_deadline;
using test_support::write_ignoring_sigpipe;
using zarn_direct_load::testing_util::sst_config;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using testing_csv::csv_text;
using testing_csv::read_csv;
using testing_csv::Rows;

constexpr char kPassword[] = "pa55-never-shown";
// Left in the sorted folder by main.py while it sorts.
constexpr char kSortMark[] = ".zarn_direct_load.unfinished_sort";
constexpr char kTaskId[] = "0b1c2d3e-aaaa-4bbb-8ccc-123456789abc";

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names in `folder`, sorted; none when it does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& p : list_files(folder)) names.push_back(p.filename().string());
  return names;
}

// A folder whose ctypes package cannot be imported: on PYTHONPATH, which
// comes before the standard library, it makes the scripts' Python one built
// without ctypes.
std::filesystem::path without_ctypes(const std::filesystem::path& root) {
  const std::filesystem::path folder = root / "no_ctypes";
  write(folder / "ctypes" / "__init__.py", "raise ImportError('this Python has no ctypes')\n");
  return folder;
}

// A schema file as the loader writes it: name -> compact JSON text of the
// message.
void write_schema(const std::filesystem::path& path, const nlohmann::ordered_json& messages) {
  nlohmann::ordered_json outer = nlohmann::ordered_json::object();
  for (const auto& [name, message] : messages.items()) outer[name] = message.dump();
  write(path, outer.dump());
}

nlohmann::ordered_json properties(std::initializer_list<const char*> names) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const char* n : names) list.push_back({{"property_name", n}, {"property_type", "string"}});
  return list;
}

struct Settings {
  std::string endpoints = "127.0.0.1:9669";
  std::string copy_program;  // empty: the script's default
  std::string copy_args;     // a TOML array, empty: the default
};

class ScriptsTest : public ::testing::Test {
 protected:
  std::filesystem::path raw() const { return dir_.path() / "raw"; }
  std::filesystem::path sorted() const { return dir_.path() / "sorted"; }
  std::filesystem::path tmp() const { return dir_.path() / "tmp"; }
  std::filesystem::path import_path() const { return dir_.path() / "import"; }

  std::filesystem::path write_config(const Settings& s = {}) const {
    std::string text = "[server]\nendpoints = " + toml_literal(s.endpoints) + "\nuser = 'root'\npassword = '" +
                       kPassword + "'\n[import]\nsorted_csv_dir = " + toml_literal(sorted().native()) +
                       "\ntmp_dir = " + toml_literal(tmp().native()) +
                       "\ncsv_delimiter = ','\ncsv_quote = '\"'\ncsv_escape = '\\'\nserver_import_path = " +
                       toml_literal(import_path().native()) + "\n[sort]\nraw_csv_dir = " +
                       toml_literal(raw().native()) + "\nsorter_path = " + toml_literal(ZARN_SORT_PATH) +
                       // 4 KiB between two sorts: a few hundred rows make several runs.
                       "\nmemory_budget_mb = 0.0078125\nparallelism = 2\n[upload]\n";
    if (!s.copy_program.empty()) text += "copy_program = " + toml_literal(s.copy_program) + "\n";
    if (!s.copy_args.empty()) text += "copy_args = " + s.copy_args + "\n";
    const std::filesystem::path path = dir_.path() / "tools_config.toml";
    write(path, text);
    return path;
  }

  // Runs a script with the configuration path last, from the temporary
  // folder, with `env` added to its environment; the password never shows.
  ProcessResult run(const std::string& script, std::vector<std::string> args,
                    const std::vector<std::string>& env = {}) const {
    ProcessResult r = run_script(script, std::move(args), dir_.path(), env);
    EXPECT_THAT(r.out, Not(HasSubstr(kPassword)));
    EXPECT_THAT(r.err, Not(HasSubstr(kPassword)));
    return r;
  }

  TempDir dir_;
  ConfigManager config_ = sst_config(tmp());
  std::shared_ptr<test_support::LogCapture> logs_ = capture_logs("tools=info");
};

common::VertexSchemaMsg person_schema() {
  common::VertexSchemaMsg schema;
  schema.set_vertex_type_id(3);
  for (const char* name : {"name", "_oid"}) {
    common::PropertyMsg* p = schema.add_properties();
    p->set_property_name(name);
    p->set_property_type(std::string_view(name) == "_oid" ? "uint64" : "string");
  }
  return schema;
}

common::EdgeSchemaMsg knows_schema() {
  common::EdgeSchemaMsg schema;
  schema.set_edge_type_id(12);
  schema.set_rankable(true);
  common::VertexTypePairMsg* pair = schema.add_vertex_type_pair();
  pair->set_from_id(3);
  pair->set_to_id(3);
  return schema;
}

TEST_F(ScriptsTest, MainSortsEveryFileOfTheLayoutForTheBuilders) {
  write_schema(tmp() / "schema" / "vertexes.schema",
               {{"person", {{"vertex_type_id", 3}, {"properties", properties({"name", "_oid"})}}},
                {"city", {{"vertex_type_id", 4}, {"properties", properties({"_oid"})}}}});
  write_schema(tmp() / "schema" / "edges.schema",
               {{"person_knows_person", {{"edge_type_id", 12}, {"rankable", true}, {"properties", properties({})}}}});

  std::vector<int> oids;
  for (int i = 1; i <= 200; ++i) oids.push_back(i);
  std::shuffle(oids.begin(), oids.end(), std::mt19937(4));
  Rows people = {{"name", "_oid"}};
  for (const int oid : oids) people.push_back({oid % 3 ? "p, " + std::to_string(oid) : "\"q\"\n", std::to_string(oid)});
  write(raw() / "person" / "part-1.csv", csv_text(people));
  write(raw() / "person" / "part-2.csv", "name,_oid\n");
  write(raw() / "person" / "part-3.csv", "");
  write(raw() / "person" / "notes.txt", "not a csv file\n");
  Rows edges = {{"src", "dst", "rank"}};
  for (int i = 0; i < 150; ++i) {
    edges.push_back({std::to_string(i * 7 % 13), std::to_string(i * 5 % 11), std::to_string(i % 5 - 2 + 10 * (i / 143))});
  }
  write(raw() / "person_knows_person" / "out" / "e.csv", csv_text(edges));
  write(raw() / "person_knows_person" / "in" / "e.csv", csv_text(edges));
  write(raw() / "unknown" / "x.csv", "a\n1\n");

  const ProcessResult r = run("main.py", {write_config().native()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("is not named by the schema: passed over"));
  // The mark of an unfinished sort went with the last file sorted.
  EXPECT_THAT(names_in(sorted()), ElementsAre("person", "person_knows_person"));
  EXPECT_THAT(names_in(sorted() / "person"), ElementsAre("part-1.csv", "part-2.csv", "part-3.csv"));
  EXPECT_EQ(read_file(sorted() / "person" / "part-2.csv"), "name,_oid\n");
  EXPECT_EQ(read_file(sorted() / "person" / "part-3.csv"), "");
  EXPECT_FALSE(std::filesystem::exists(tmp() / "sort_runs"));  // the run files went with their folder

  // Decreasing oids, the header first, every field as it was.
  Rows expected = people;
  std::sort(expected.begin() + 1, expected.end(),
            [](const auto& a, const auto& b) { return std::stoi(a[1]) > std::stoi(b[1]); });
  EXPECT_EQ(read_csv(sorted() / "person" / "part-1.csv"), expected);

  logs_->take();
  ASSERT_TRUE(zarn_direct_load::VertexCSV::build_sst(sorted() / "person" / "part-1.csv", config_, 7, person_schema()).ok());
  for (const uint32_t direction : {0u, 1u}) {
    const char* sub = direction == 0 ? "out" : "in";
    ASSERT_TRUE(zarn_direct_load::EdgeCSV::build_sst(sorted() / "person_knows_person" / sub / "e.csv", config_, 7, 0,
                                                     knows_schema(), direction)
                    .ok());
  }
  // No key out of order anywhere (the edges are all distinct), and one
  // entry per row in each file.
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"), IsEmpty());
  size_t entries = 0;
  for (const auto& sst : list_files(tmp() / "sst")) entries += read_sst(sst).size();
  EXPECT_EQ(entries, oids.size() + 4 * (edges.size() - 1));
}

TEST_F(ScriptsTest, MainFailuresNameTheirCause) {
  write_schema(tmp() / "schema" / "vertexes.schema",
               {{"person", {{"vertex_type_id", 3}, {"properties", properties({"name", "_oid"})}}}});
  write_schema(tmp() / "schema" / "edges.schema", nlohmann::ordered_json::object());
  write(raw() / "person" / "part-1.csv", "name,_oid\na,1\nb,2\nc,x3\n");
  ProcessResult r = run("main.py", {write_config().native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("part-1.csv\", line 4: field 1 (oid) \"x3\" is not an unsigned 64-bit decimal number"));
  EXPECT_THAT(names_in(sorted() / "person"), IsEmpty());
  // A later run that only converts must not take the folder for the input.
  EXPECT_THAT(read_file(sorted() / kSortMark), HasSubstr("while this file is here, the sort has not finished"));

  write(raw() / "person" / "part-1.csv", "name,_oid\na,1\n");
  std::filesystem::remove(tmp() / "schema" / "edges.schema");
  r = run("main.py", {write_config().native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot read the schema file"));

  r = run("main.py", {(dir_.path() / "missing.toml").native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot read the configuration file"));
}

// The mark is opened as the loader opens it: whatever else stands in its
// place stops the sort before it writes anything, and is left as it was; a
// FIFO does not hold it. A plain mark (the loader's) is taken over.
TEST_F(ScriptsTest, MainTakesOnlyAPlainFileForItsMark) {
  write_schema(tmp() / "schema" / "vertexes.schema",
               {{"person", {{"vertex_type_id", 3}, {"properties", properties({"name", "_oid"})}}}});
  write_schema(tmp() / "schema" / "edges.schema", nlohmann::ordered_json::object());
  write(raw() / "person" / "part-1.csv", "name,_oid\na,1\nb,2\n");
  const std::filesystem::path config = write_config();
  const std::filesystem::path mark = sorted() / kSortMark;
  const std::filesystem::path mine = dir_.path() / "mine.txt";
  struct Case {
    const char* what;
    std::function<void()> place;  // puts something at the mark's place
    const char* fault;            // empty: taken as the mark
  };
  int reader = -1;
  const Case cases[] = {
      {"a link to a file of the user's", [&] { std::filesystem::create_symlink(mine, mark); }, "is a symbolic link"},
      {"a link to nothing, which must not make the file it names",
       [&] { std::filesystem::create_symlink(dir_.path() / "nowhere", mark); }, "is a symbolic link"},
      {"a folder", [&] { std::filesystem::create_directory(mark); }, "is a directory"},
      {"a FIFO that nobody reads", [&] { ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0); }, "is not a regular file"},
      {"a FIFO that someone reads",
       [&] {
         ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
         reader = ::open(mark.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "is not a regular file"},
      {"a second name of the user's file", [&] { std::filesystem::create_hard_link(mine, mark); },
       "has more than one hard link"},
      {"the loader's mark", [&] { write(mark, "zarn_direct_load (process 1) is sorting\n"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(sorted());
    std::filesystem::create_directories(sorted());
    write(mine, "the user's\n");
    c.place();
    const std::filesystem::path out = dir_.path() / "out.txt";
    const std::filesystem::path err = dir_.path() / "err.txt";
    const pid_t pid =
        start_process({VELMORA_PYTHON, std::string(VELMORA_SCRIPTS_DIR) + "/main.py", config.native()}, dir_.path(),
                      out, err);
    ASSERT_GT(pid, 0);
    const std::optional<int> status = wait_within_deadline(pid);
    if (reader >= 0) ::close(reader);
    reader = -1;
    ASSERT_TRUE(status.has_value()) << "main.py hangs";
    ASSERT_TRUE(WIFEXITED(*status));
    if (*c.fault == '\0') {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(err);
      EXPECT_THAT(names_in(sorted()), ElementsAre("person"));
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 1);
      EXPECT_EQ(read_file(err), "main.py: the mark of an unfinished sort '" + mark.native() + "' " + c.fault +
                                    "; only a regular file with a single link can mark the sort into [import] "
                                    "sorted_csv_dir: remove it and run again\n");
      EXPECT_THAT(names_in(sorted()), ElementsAre(kSortMark));  // nothing sorted
    }
    EXPECT_EQ(read_file(mine), "the user's\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "nowhere"));
  }
}

// A dialect the loader refuses ends a sort script before it sorts anything,
// with a message naming the keys and no traceback.
TEST_F(ScriptsTest, RefusedDialectEndsTheScriptsBeforeAnyWork) {
  write(raw() / "person" / "part-1.csv", "name,_oid\na,1\n");
  write(tmp() / "indexes" / "pk" / "p1_pk.csv", "\"1\",1\n");
  const auto config_with = [&](std::string_view from, std::string_view to) {
    const std::filesystem::path path = write_config();
    std::string text = read_file(path);
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    write(path, text);
    return path;
  };
  struct Refused {
    const char* script;
    std::string_view from;
    std::string_view to;
    const char* message;
  };
  const Refused cases[] = {
      {"index.py", "csv_quote = '\"'", "csv_quote = ','",
       "the configuration keys [import] csv_delimiter and csv_quote give the same byte; the delimiter must differ "
       "from the quote and the escape (the quote may equal the escape)"},
      {"main.py", "csv_escape = '\\'", "csv_escape = \"\\n\"",
       "the configuration key [import] csv_escape is a line end (LF), which cannot also escape bytes in quoted "
       "fields, since records end at CR, LF or CR LF"},
      {"main.py", "csv_escape = '\\'", "csv_escape = \"\\u0000\"",
       "the configuration key [import] csv_escape is the NUL byte (0x00), which cannot escape bytes in quoted "
       "fields: the dialect bytes are passed to the sorter as program arguments, and no program argument can hold "
       "a NUL byte"},
      {"index.py", "csv_delimiter = ','", "csv_delimiter = \"\\u0000\"",
       "the configuration key [import] csv_delimiter is the NUL byte (0x00), which cannot separate fields"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult r = run(c.script, {config_with(c.from, c.to).native()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
    EXPECT_FALSE(std::filesystem::exists(sorted()));
  }
}

TEST_F(ScriptsTest, IndexSortsEachIndexFolderIntoPlace) {
  const auto encoded = [](std::initializer_list<int> last_bytes) {
    std::string text;
    int oid = 1;
    for (const int b : last_bytes) text += "\"0, 0, 0, 7, 0, 7, 0, 3, " + std::to_string(b) + "\"," + std::to_string(oid++) + "\n";
    return text;
  };
  write(tmp() / "indexes" / "pk" / "p1_pk.csv", encoded({9, 200, 3}));
  write(tmp() / "indexes" / "pk" / "p2_pk.csv", encoded({4}));
  write(tmp() / "indexes" / "idx" / "p1_idx.csv", "\"1, 2, 3\"\n\"1, 2\"\n");
  write(tmp() / "indexes" / "idx" / "empty_idx.csv", "");
  // Left by an earlier run: a file this run does not make, an index it has not.
  write(sorted() / "indexes" / "pk" / "old_pk.csv", "index_key,_oid\n\"1\",1\n");
  write(sorted() / "indexes" / "gone" / "x_gone.csv", "index_key\n\"1\"\n");

  ProcessResult r = run("index.py", {write_config().native()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(names_in(sorted() / "indexes"), ElementsAre("idx", "pk"));
  EXPECT_THAT(names_in(sorted() / "indexes" / "pk"), ElementsAre("p1_pk.csv", "p2_pk.csv"));
  EXPECT_EQ(read_file(sorted() / "indexes" / "pk" / "p1_pk.csv"),
            "index_key,_oid\n\"0,0,0,7,0,7,0,3,3\",3\n\"0,0,0,7,0,7,0,3,9\",1\n\"0,0,0,7,0,7,0,3,200\",2\n");
  // An encoded file without records gives no sorted file.
  EXPECT_THAT(names_in(sorted() / "indexes" / "idx"), ElementsAre("p1_idx.csv"));
  EXPECT_EQ(read_file(sorted() / "indexes" / "idx" / "p1_idx.csv"), "index_key\n\"1,2\"\n\"1,2,3\"\n");

  // A failing file keeps its index as the last run left it, and nothing
  // half-made stays behind.
  write(tmp() / "indexes" / "idx" / "p2_idx.csv", "\"1, 2\"\n\"1, 300\"\n");
  r = run("index.py", {write_config().native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("p2_idx.csv\", line 2: key field 0 \"1, 300\""));
  EXPECT_THAT(names_in(sorted() / "indexes"), ElementsAre("idx", "pk"));
  EXPECT_THAT(names_in(sorted() / "indexes" / "idx"), ElementsAre("p1_idx.csv"));
}

// A link in the place of the sorted indexes folder would lead the removal
// of indexes that are gone into the folder it names: refused, and nothing
// there or in the sorted folder is touched.
TEST_F(ScriptsTest, IndexRefusesALinkForItsFolder) {
  write(tmp() / "indexes" / "pk" / "p1_pk.csv", "\"1\",1\n");
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  write(elsewhere / "photos" / "a.jpg", "the user's");
  std::filesystem::create_directories(sorted());
  std::filesystem::create_directory_symlink(elsewhere, sorted() / "indexes");

  const ProcessResult r = run("index.py", {write_config().native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "index.py: '" + (sorted() / "indexes").native() +
                       "' is a symbolic link; the sorted indexes go into a folder of their own in [import] "
                       "sorted_csv_dir '" + sorted().native() + "': remove the link and run again\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::is_symlink(sorted() / "indexes"));
  EXPECT_THAT(names_in(sorted()), ElementsAre("indexes"));
  EXPECT_THAT(names_in(elsewhere), ElementsAre("photos"));
  EXPECT_EQ(read_file(elsewhere / "photos" / "a.jpg"), "the user's");
}

class UploadTest : public ScriptsTest {
 protected:
  void SetUp() override {
    write(tmp() / "sst" / "a.sst", "vertex bytes");
    write(tmp() / "sst" / "b_edge.sst", std::string(100000, 'e'));
    write(tmp() / "sst" / "b_edge_prefix.sst", "");
    write(tmp() / "sst" / "notes.txt", "not an sst file");
  }

  // A copy program for "remote" hosts: copies the folder it is given to
  // <remote>/<host>/<path> and notes its arguments.
  std::filesystem::path fake_copy_program() const {
    const std::filesystem::path path = dir_.path() / "fake_copy.py";
    write(path, "#!" + std::string(VELMORA_PYTHON) +
                    "\nimport os, shutil, sys\n"
                    "root = " + toml_literal((dir_.path() / "remote").native()) + "\n"
                    "src, target = sys.argv[-2], sys.argv[-1]\n"
                    "host, path = target.split(':', 1)\n"
                    "dest = os.path.join(root, host, path.strip('/'), os.path.basename(src))\n"
                    "shutil.copytree(src, dest, dirs_exist_ok=True)\n"
                    "told = ' (told to end with its parent)' if 'ZARN_END_WITH_PARENT' in os.environ else ''\n"
                    "with open(os.path.join(root, 'calls'), 'a') as f:\n"
                    "    f.write(' '.join(sys.argv[1:-2]) + told + '\\n')\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  void expect_all_files_in(const std::filesystem::path& folder) const {
    EXPECT_THAT(names_in(folder), ElementsAre("a.sst", "b_edge.sst", "b_edge_prefix.sst"));
    for (const char* name : {"a.sst", "b_edge.sst", "b_edge_prefix.sst"}) {
      EXPECT_EQ(read_file(folder / name), read_file(tmp() / "sst" / name)) << name;
    }
  }
};

TEST_F(UploadTest, CopiesEveryFileOnceToEachDistinctServer) {
  Settings s;
  // Two servers on this host share its import folder; two on another host
  // share theirs.
  s.endpoints = "127.0.0.1:9669;localhost:9670;farhost:1;farhost:2";
  s.copy_program = fake_copy_program().native();
  s.copy_args = "['--passed', 'as is']";
  // Told by its starter, the script keeps that to itself: a copy is not told.
  const ProcessResult r =
      run("upload.py", {kTaskId, write_config(s).native()}, {"ZARN_END_WITH_PARENT=" + std::to_string(::getpid())});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_all_files_in(import_path() / kTaskId);
  const std::filesystem::path remote = dir_.path() / "remote" / "farhost" /
                                       import_path().relative_path() / kTaskId;
  expect_all_files_in(remote);
  EXPECT_EQ(read_file(dir_.path() / "remote" / "calls"), "--passed as is\n");
  // The files stay, and nothing of the copy is left in the work folder.
  EXPECT_THAT(names_in(tmp()), ElementsAre("sst"));
  EXPECT_EQ(names_in(tmp() / "sst").size(), 4u);
}

TEST_F(UploadTest, AFailedCopyEndsWithAnErrorNamingTheServer) {
  Settings s;
  s.endpoints = "localhost:9669;farhost:1";
  s.copy_program = "false";
  ProcessResult r = run("upload.py", {kTaskId, write_config(s).native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("did not all reach server farhost"));
  EXPECT_THAT(r.err, HasSubstr("the copy program ended with status 1"));
  expect_all_files_in(import_path() / kTaskId);  // the local server got them

  s.copy_program = (dir_.path() / "no_such_program").native();
  r = run("upload.py", {kTaskId, write_config(s).native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot start the copy program"));

  r = run("upload.py", {"../escape", write_config().native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("is not a plain folder name"));

  std::filesystem::remove_all(tmp() / "sst");
  r = run("upload.py", {kTaskId, write_config().native()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot list"));
}

// A script ends with its starter only when the starter names itself in
// ZARN_END_WITH_PARENT. Told a pid that is neither its parent nor a forebear,
// the starter is already gone, or never was its starter: the script ends at
// once, before any work, saying which. Without ctypes it runs all the same.
TEST_F(ScriptsTest, AScriptToldByAStarterThatIsGoneEndsBeforeAnyWork) {
  write_schema(tmp() / "schema" / "vertexes.schema",
               {{"person", {{"vertex_type_id", 3}, {"properties", properties({"name", "_oid"})}}}});
  write_schema(tmp() / "schema" / "edges.schema", nlohmann::ordered_json::object());
  write(raw() / "person" / "part-1.csv", "name,_oid\na,1\nb,2\n");
  const std::filesystem::path config = write_config();
  const std::string no_ctypes = "PYTHONPATH=" + without_ctypes(dir_.path()).native();
  const std::string gone = std::to_string(test_support::pid_of_an_ended_process());
  const std::string parent = std::to_string(::getpid());
  const LiveProcess sibling;
  ASSERT_GT(sibling.pid(), 0);
  const std::string stranger = std::to_string(sibling.pid());
  struct Case {
    const char* what;
    std::vector<std::string> env;
    int status;
    std::string err;  // all of it for a refusal, a part otherwise
    bool through_wrapper = false;  // a shell between the starter and Python
  };
  const Case cases[] = {
      {"told a pid that is gone", {"ZARN_END_WITH_PARENT=" + gone}, 1,
       "main.py: the process that started it (pid " + gone + ") has ended\n"},
      {"the same without ctypes", {"ZARN_END_WITH_PARENT=" + gone, no_ctypes}, 1,
       "main.py: the process that started it (pid " + gone + ") has ended\n"},
      {"told a pid that lives, but is no forebear", {"ZARN_END_WITH_PARENT=" + stranger}, 1,
       "main.py: the process named in ZARN_END_WITH_PARENT (pid " + stranger + ") is not among its forebears\n"},
      {"told its parent, without ctypes: a thread watches the parent", {"ZARN_END_WITH_PARENT=" + parent, no_ctypes},
       0, ""},
      {"not told, without ctypes", {no_ctypes}, 0, ""},
      {"a value that names no pid asks nothing", {"ZARN_END_WITH_PARENT=" + parent + " "}, 0,
       "main.py: ZARN_END_WITH_PARENT '" + parent + " ' names no process id"},
      // A "python" that is a wrapper starting the interpreter as its child.
      {"told its starter behind a wrapper", {"ZARN_END_WITH_PARENT=" + parent}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(sorted());
    std::vector<std::string> args = {config.native()};
    ProcessResult r;
    if (c.through_wrapper) {
      std::vector<std::string> argv = {"env"};
      argv.insert(argv.end(), c.env.begin(), c.env.end());
      argv.insert(argv.end(), {"sh", "-c", "\"$@\"; exit $?", "sh", VELMORA_PYTHON,
                               std::string(VELMORA_SCRIPTS_DIR) + "/main.py", config.native()});
      r = run_process(argv, dir_.path());
    } else {
      r = run("main.py", args, c.env);
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(sorted()));
      EXPECT_FALSE(std::filesystem::exists(tmp() / "sort_runs"));
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
      EXPECT_EQ(read_file(sorted() / "person" / "part-1.csv"), "name,_oid\nb,2\na,1\n");
    }
  }
}

// A "python" that runs the interpreter in a pid namespace of its own hides
// the starter: the parent reads as pid 0. That is no ask, said in one line,
// and the script runs to its end; it still tells its sorts, which see it.
TEST_F(ScriptsTest, AStarterOutsideThePidNamespaceIsNoAsk) {
  const std::vector<std::string> unshare =
      test_support::own_pid_namespace_command(dir_.path(), dir_.path() / "probe.txt");
  if (unshare.empty()) GTEST_SKIP() << "this machine lets no process start another in a pid namespace of its own";
  write_schema(tmp() / "schema" / "vertexes.schema",
               {{"person", {{"vertex_type_id", 3}, {"properties", properties({"name", "_oid"})}}}});
  write_schema(tmp() / "schema" / "edges.schema", nlohmann::ordered_json::object());
  write(raw() / "person" / "part-1.csv", "name,_oid\na,1\nb,2\n");
  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> argv = {"env", "ZARN_END_WITH_PARENT=" + parent};
  argv.insert(argv.end(), unshare.begin(), unshare.end());
  argv.insert(argv.end(), {VELMORA_PYTHON, std::string(VELMORA_SCRIPTS_DIR) + "/main.py", write_config().native()});
  const ProcessResult r = run_process(argv, dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "main.py: the process named in ZARN_END_WITH_PARENT (pid " + parent +
                       ") cannot be seen, since the script's parent lies outside its pid namespace, so the script "
                       "runs on whatever becomes of its starter\n");
  EXPECT_EQ(read_file(sorted() / "person" / "part-1.csv"), "name,_oid\nb,2\na,1\n");
  EXPECT_THAT(names_in(sorted()), ElementsAre("person"));
}

// A stop signal that comes while the script is already ending (a Ctrl-C from
// the terminal and again from the loader) is passed on, but does not end the
// script a second time: the clean-up it lands in runs to its end.
TEST_F(ScriptsTest, ASecondStopSignalLeavesTheCleanUpToFinish) {
  const std::filesystem::path script = dir_.path() / "twice.py";
  write(script, "import signal, sys\n"
                "sys.dont_write_bytecode = True\n"
                "sys.path.insert(0, " + toml_literal(VELMORA_SCRIPTS_DIR) + ")\n"
                "import loader_common as common\n"
                "def body(argv):\n"
                "    try:\n"
                "        signal.raise_signal(signal.SIGINT)\n"
                "    finally:\n"
                "        signal.raise_signal(signal.SIGTERM)\n"
                "        print('cleaned up')\n"
                "    return 0\n"
                "sys.exit(common.script_main('twice.py', body, sys.argv))\n");
  const std::filesystem::path out = dir_.path() / "out.txt";
  const std::filesystem::path err = dir_.path() / "err.txt";
  const pid_t pid = start_process({VELMORA_PYTHON, script.native()}, dir_.path(), out, err);
  ASSERT_GT(pid, 0);
  const std::optional<int> status = wait_within_deadline(pid);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << read_file(err);
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGINT);
  EXPECT_EQ(read_file(out), "cleaned up\n");
  EXPECT_EQ(read_file(err), "twice.py: interrupted by SIGINT\n");
}

// main.py whose one sort is held: the sorter is the real zarn_sort behind a
// wrapper that records its pid and gives it a named pipe as its input, so it
// sits waiting for rows until the test writes them. By the time it opens that
// pipe it has settled whether it ends with the script, and the test sees the
// opening as a reader on the pipe.
class HeldSortTest : public ScriptsTest {
 protected:
  void SetUp() override {
    write_schema(tmp() / "schema" / "vertexes.schema",
                 {{"person", {{"vertex_type_id", 3}, {"properties", properties({"name", "_oid"})}}}});
    write_schema(tmp() / "schema" / "edges.schema", nlohmann::ordered_json::object());
    write(raw() / "person" / "part-1.csv", "name,_oid\na,1\n");
    ASSERT_EQ(::mkfifo(feed().c_str(), 0600), 0);
    const std::filesystem::path sorter = dir_.path() / "sorter.py";
    write(sorter, "#!" + std::string(VELMORA_PYTHON) +
                      "\nimport os, sys\n"
                      "with open(" + toml_literal(sorter_pid_file().native()) + ", 'w') as f:\n"
                      "    f.write(str(os.getpid()))\n"
                      "args = sys.argv[1:]\n"
                      "args[-2] = " + toml_literal(feed().native()) + "\n"
                      "os.execv(" + toml_literal(ZARN_SORT_PATH) + ", [" + toml_literal(ZARN_SORT_PATH) + "] + args)\n");
    std::filesystem::permissions(sorter, std::filesystem::perms::owner_all);
    std::string text = read_file(write_config());
    const std::string built = "sorter_path = " + toml_literal(ZARN_SORT_PATH);
    ASSERT_NE(text.find(built), std::string::npos);
    text.replace(text.find(built), built.size(), "sorter_path = " + toml_literal(sorter.native()));
    write(config(), text);
  }

  std::filesystem::path feed() const { return dir_.path() / "feed"; }
  std::filesystem::path sorter_pid_file() const { return dir_.path() / "sorter.pid"; }
  std::filesystem::path script_pid_file() const { return dir_.path() / "script.pid"; }
  std::filesystem::path config() const { return dir_.path() / "tools_config.toml"; }
  std::filesystem::path out() const { return dir_.path() / "out.txt"; }
  std::filesystem::path err() const { return dir_.path() / "err.txt"; }

  // A shell that starts the script with `env` ("NAME=value " texts, which
  // may name the shell as $$) in front and waits for it; it stays its
  // parent until it is killed. "; :" keeps it from replacing itself with
  // the script.
  std::string shell_starting(const std::string& env) const {
    return env + "\"$@\" & echo $! > " + script_pid_file().native() + "; wait; :";
  }

  struct Held {
    pid_t started = -1;  // the script, or the shell that started it
    pid_t script = 0;
    pid_t sort = 0;
    pid_t wrapper = 0;  // a shell between the starting shell and the script
    int writer = -1;    // the sort's input
  };

  // Starts main.py, through `shell` when that is not empty, and returns once
  // its sort waits at the pipe; a failure to get there is reported. With
  // `wrapped`, Python is started by a wrapper (a "python" on the search path
  // that starts the interpreter as its child and waits for it).
  Held start(const std::string& shell, bool wrapped = false) {
    std::filesystem::remove(sorter_pid_file());
    std::filesystem::remove(script_pid_file());
    std::filesystem::remove_all(tmp() / "sort_runs");  // a killed script leaves its run folder
    std::filesystem::remove_all(sorted());
    std::vector<std::string> argv = {VELMORA_PYTHON, std::string(VELMORA_SCRIPTS_DIR) + "/main.py", config().native()};
    if (wrapped) argv.insert(argv.begin(), {"sh", "-c", "\"$@\"; exit $?", "sh"});
    if (!shell.empty()) argv.insert(argv.begin(), {"sh", "-c", shell, "sh"});
    Held h;
    h.started = start_process(argv, dir_.path(), out(), err());
    if (h.started <= 0) return h;
    h.writer = open_fifo_once_read(feed());
    h.sort = read_pid_file(sorter_pid_file());
    h.script = shell.empty() ? h.started : read_pid_file(script_pid_file());
    if (wrapped && h.script != 0 && h.sort != 0) {
      // The shell saw the wrapper start; the sort's parent is the script.
      h.wrapper = h.script;
      const std::optional<test_support::ProcStat> stat =
          test_support::parse_proc_stat(read_file("/proc/" + std::to_string(h.sort) + "/stat"));
      h.script = stat.has_value() ? stat->ppid : 0;
    }
    if (h.writer < 0 || h.sort == 0 || h.script == 0) {
      ::kill(h.started, SIGKILL);
      (void)wait_within_deadline(h.started);
      ADD_FAILURE() << "the sort never started: " << read_file(err());
      h.started = -1;
    }
    return h;
  }

  // Kills what is left of `h` and closes the sort's input.
  static void finish(Held& h) {
    for (const pid_t left : {h.sort, h.script, h.wrapper}) {
      if (left > 0 && !process_ended(left)) ::kill(left, SIGKILL);
    }
    if (h.writer >= 0) ::close(h.writer);
    h.writer = -1;
  }
};

// A sort whose script ends (by a signal passed on, or killed outright, or
// through the end of a starter that told it to end with it, its parent or
// further up) ends with it, and the sorted folder keeps the mark of a sort
// that did not finish.
TEST_F(HeldSortTest, SortsEndWithTheirScript) {
  struct Case {
    const char* what;
    int signo;
    bool through_parent;  // the signal goes to a shell that started the script
    std::string env;      // in front of the script in that shell
    bool wrapped = false;  // a wrapper between that shell and Python
  };
  const std::string no_ctypes = "PYTHONPATH=" + toml_literal(without_ctypes(dir_.path()).native()) + " ";
  const Case cases[] = {
      {"SIGTERM to the script: passed on, the script fails once the sort ended", SIGTERM, false, ""},
      {"SIGINT to the script, alike", SIGINT, false, ""},
      {"SIGKILL to the script: the sort, which the script told, ends by its parent-death signal", SIGKILL, false, ""},
      {"SIGKILL to the script's parent, which told it: the script's parent-death signal, passed on", SIGKILL, true,
       "ZARN_END_WITH_PARENT=$$ "},
      {"the same without ctypes: the script's watch of its parent sends it SIGTERM", SIGKILL, true,
       "ZARN_END_WITH_PARENT=$$ " + no_ctypes},
      {"SIGKILL to the shell that told it, with a wrapper between that lives on: the script's watch of its "
       "starter sends it SIGTERM",
       SIGKILL, true, "ZARN_END_WITH_PARENT=$$ ", true},
      {"the same without ctypes", SIGKILL, true, "ZARN_END_WITH_PARENT=$$ " + no_ctypes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held h = start(c.through_parent ? shell_starting(c.env) : "", c.wrapped);
    ASSERT_GT(h.started, 0);
    // Left before the sort wrote anything, naming the script.
    EXPECT_THAT(read_file(sorted() / kSortMark), HasSubstr("main.py (process " + std::to_string(h.script) + ")"));

    ::kill(h.started, c.signo);
    const std::optional<int> status = wait_within_deadline(h.started);
    ASSERT_TRUE(status.has_value()) << "the signalled process did not end";
    EXPECT_TRUE(process_ends_within(h.sort, kProcessDeadline)) << "zarn_sort lives on";
    EXPECT_TRUE(process_ends_within(h.script, kProcessDeadline)) << "the script lives on";
    if (c.signo == SIGKILL && !c.through_parent) {
      EXPECT_TRUE(WIFSIGNALED(*status));
    } else {
      // The script ended by itself after its sort, cleaning up behind it.
      if (!c.through_parent) {
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 128 + c.signo);
      }
      EXPECT_THAT(read_file(err()), HasSubstr(std::string("main.py: interrupted by ") +
                                              (c.signo == SIGINT ? "SIGINT" : "SIGTERM")));
      EXPECT_FALSE(std::filesystem::exists(tmp() / "sort_runs"));
    }
    EXPECT_THAT(names_in(sorted()), ElementsAre(kSortMark, "person"));
    EXPECT_THAT(names_in(sorted() / "person"), IsEmpty());
    finish(h);
  }
}

// Started by hand (a shell that puts it in the background and then ends, a
// launcher that goes), nobody tells the script to end with its starter: it
// and its sort run to their end.
TEST_F(HeldSortTest, AScriptNobodyToldOutlivesTheShellThatStartedIt) {
  Held h = start(shell_starting(""));
  ASSERT_GT(h.started, 0);
  ::kill(h.started, SIGKILL);
  ASSERT_TRUE(wait_within_deadline(h.started).has_value());

  EXPECT_TRUE(write_ignoring_sigpipe(h.writer, "name,_oid\na,1\nb,3\nc,2\n")) << "the sort ended";
  ::close(h.writer);
  h.writer = -1;
  EXPECT_TRUE(process_ends_within(h.script, kProcessDeadline)) << "the script lives on";
  // Its output says it ended with 0: the line comes only then.
  EXPECT_THAT(read_file(out()), HasSubstr("sorted 1 csv files into"));
  EXPECT_EQ(read_file(err()), "");
  EXPECT_EQ(read_file(sorted() / "person" / "part-1.csv"), "name,_oid\nb,3\nc,2\na,1\n");
  EXPECT_THAT(names_in(sorted()), ElementsAre("person"));  // the mark went with the success
  EXPECT_FALSE(std::filesystem::exists(tmp() / "sort_runs"));
  finish(h);
}

}  // namespace
}  // namespace velmora::testing_scripts
