/*
 * Checks run_conversion_stage, which walks the vertex and edge CSV folders under the sorted
 * directory and writes SST files and encoded index CSV files under the temporary directory T. Most
 * cases repeat for each count in kWorkerCounts. Each case writes its inputs with `put`, runs the
 * stage through the fixture's `run`, and then checks the logged stage events, the SST entry counts
 * or keys, the encoded index files and the returned owners map, or else the error kind and
 * message. Several cases also check that a failing walk leaves T uncreated.
 */
#include "tools/zarn_direct_load/conversion_stage.h"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/text.h"
#include "tools/zarn_direct_load/stage_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

using namespace testing_util;
using test_support::index_schema;
using test_support::read_sst;
using ::testing::ElementsAre, ::testing::ElementsAreArray, ::testing::IsEmpty,
    ::testing::UnorderedElementsAreArray;

// Every run shown here logs kStart first; a successful run, or one whose tasks failed, ends with
// kFinished, while a run that fails during the walk logs kStart alone.
constexpr const char* kStart = "INFO start generating kv sst";
constexpr const char* kFinished = "INFO finished generating kv sst, time usage = <t>";

using Owners = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

class ConversionStageTest : public StageTest {
 protected:
  // A fresh pool of `workers` is built on each call. gen_index and reverse_edge both default to
  // true, so tests pass false only to turn one of them off.
  Result<ConversionOutcome> run(const Schema& schema, size_t workers, bool gen_index = true,
                                bool reverse_edge = true) {
    BaseTaskExecutor pool = executor(workers);
    return run_conversion_stage(config(gen_index, reverse_edge), schema, kGraphId, pool);
  }

  // The files under T/indexes, as "<index>/<file>", sorted.
  std::vector<std::string> encoded_files() const {
    std::vector<std::string> names;
    // T/indexes holds one folder per index, each containing that index's encoded files, so the two
    // loops yield names such as "pk_id/a_pk_id.csv".
    for (const fs::path& folder : test_support::list_files(tmp_dir() / "indexes")) {
      for (const fs::path& f : test_support::list_files(folder)) {
        names.push_back(folder.filename().native() + "/" + f.filename().native());
      }
    }
    return names;
  }

  // The kinds of the builder runs among `lines` in the order they finished
  // ("sst", "pk-oid", "normal"); with one worker that is the start order.
  static std::vector<std::string> finished_builders(const std::vector<std::string>& lines) {
    // Info messages that match none of the three prefixes are skipped, so only builder completions
    // are counted.
    std::vector<std::string> kinds;
    for (const std::string& m : test_support::messages_at(lines, "INFO")) {
      if (m.starts_with("finished processing csv file")) kinds.push_back("sst");
      if (m.starts_with("finished encoding csv file")) kinds.push_back("pk-oid");
      if (m.starts_with("finished encoding vertex csv file")) kinds.push_back("normal");
    }
    return kinds;
  }
};

// A normal index, the primary key and another normal index, in that list
// order.
common::VertexSchemaMsg person_with_three_indexes() {
  // The index list order matters: with one worker, the builders of a file start in this order
  // after the vertex SST builder.
  return member_type(kPersonType, "person",
                     {index_schema("idx_name", 4, {"name"}, false), index_schema("pk_id", 3, {"id"}, true),
                      index_schema("idx_age", 5, {"age"}, false)});
}

// The city type has no folder, so it gets one "not found, ignore" line. Only a.csv of person is
// converted, because b.txt and c.CSV do not end in the lowercase ".csv" extension.
TEST_F(ConversionStageTest, VertexTasksPerCsvFileAndIndexKind) {
  // Only a.csv is a CSV file: b.txt and c.CSV hold vertex rows too, so a task
  // started for them would show in the output.
  put("person/a.csv", member_csv(3));
  put("person/b.txt", member_csv(3));
  put("person/c.CSV", member_csv(3));
  const Schema schema = Schema::from_messages(
      {{"city", test_support::vertex_schema(kCityType, "city", {{"_oid", "uint64"}, {"name", "string"}})},
       {"person", person_with_three_indexes()}},
      {});
  struct Case {
    bool gen_index;
    std::vector<std::string> encoded;
    std::vector<std::string> order;  // the builders' kinds in start order
  };
  // Traced for gen_index true: one SST task, then idx_name (normal), pk_id (pk-oid) and idx_age
  // (normal), following the index list order. With gen_index false, only the primary key's pk-oid
  // file is encoded.
  const Case cases[] = {
      {false, {"pk_id/a_pk_id.csv"}, {"sst", "pk-oid"}},
      {true,
       {"idx_age/a_idx_age.csv", "idx_name/a_idx_name.csv", "pk_id/a_pk_id.csv"},
       {"sst", "normal", "pk-oid", "normal"}},
  };
  for (const Case& c : cases) {
    for (size_t workers : kWorkerCounts) {
      SCOPED_TRACE(testing::Message() << "gen_index " << c.gen_index << ", workers " << workers);
      clear_outputs();
      Result<ConversionOutcome> outcome = run(schema, workers, c.gen_index);
      ASSERT_TRUE(outcome.ok()) << outcome.error().debug_string();

      const std::vector<std::string> lines = logs_->take();
      EXPECT_THAT(stage_events(lines),
                  ElementsAre(kStart, "INFO vertex city data file not found, ignore this vertex", kFinished));
      // The builders' order is checked only with one worker, where finishing order equals start
      // order.
      if (workers == 1) {
        EXPECT_THAT(finished_builders(lines), ElementsAreArray(c.order));
      }
      // A single vertex SST file is expected, holding one entry for each of a.csv's three rows.
      EXPECT_THAT(entry_counts(sst_files(".sst")), ElementsAre(3u));
      EXPECT_THAT(encoded_files(), ElementsAreArray(c.encoded));
      // One encoded record per vertex row, no header.
      for (const std::string& e : c.encoded) {
        const std::string text = test_support::read_file(tmp_dir() / "indexes" / e);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << e;
      }
      // Splits each encoded name at the slash into index and file, so "pk_id/a_pk_id.csv" becomes
      // owners["pk_id"]["a_pk_id.csv"] = "person".
      Owners owners;
      for (const std::string& e : c.encoded) {
        const size_t slash = e.find('/');
        owners[e.substr(0, slash)][e.substr(slash + 1)] = "person";
      }
      EXPECT_EQ(outcome->encoded_index_owners, owners);
      EXPECT_NE(outcome->owner_of("pk_id", "a_pk_id.csv"), nullptr);
      // owner_of gives null for an encoded file the stage never produced.
      EXPECT_EQ(outcome->owner_of("pk_id", "b_pk_id.csv"), nullptr);
    }
  }
}

// The reverse-edge flag decides whether the "in" folders are read at all. A missing "in" folder
// fails only when reverse edges are on, while a missing "out" folder always fails with an IoError.
TEST_F(ConversionStageTest, EdgeFoldersPairIndexesAndReverseEdges) {
  // One edge type with two pairs: person -> person (pair 0) and person ->
  // city (pair 1), each with a folder of its own.
  const common::EdgeSchemaMsg knows = knows_type(
      {{{kPersonType, "person"}, {kPersonType, "person"}}, {{kPersonType, "person"}, {kCityType, "city"}}});
  const Schema schema = Schema::from_messages({}, {knows});
  struct Pair {
    const char* folder;
    uint32_t from, to;
  };
  const Pair pairs[] = {{"person_knows_person", kPersonType, kPersonType},
                        {"person_knows_city", kPersonType, kCityType}};
  struct Case {
    const char* what;
    bool reverse_edge;
    bool out_folder, in_folder;
    bool ok;
  };
  const Case cases[] = {
      {"both folders, reverse edges", true, true, true, true},
      {"both folders, no reverse edges", false, true, true, true},
      {"no in folder, not looked at", false, true, false, true},
      {"no in folder, looked at", true, true, false, false},
      {"no out folder", false, false, true, false},
  };
  for (const Case& c : cases) {
    for (size_t workers : kWorkerCounts) {
      SCOPED_TRACE(testing::Message() << c.what << ", workers " << workers);
      // The sorted directory is wiped so that the folders of the previous case cannot satisfy this
      // one.
      fs::remove_all(sorted_dir());
      clear_outputs();
      for (const Pair& p : pairs) {
        fs::create_directories(sorted_dir() / p.folder);
        if (c.out_folder) put(fs::path(p.folder) / "out" / "part-0.csv", edge_csv(kOutEdges));
        if (c.in_folder) put(fs::path(p.folder) / "in" / "part-0.csv", edge_csv(kInEdges));
      }
      Result<ConversionOutcome> outcome = run(schema, workers, true, c.reverse_edge);
      if (!c.ok) {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind(), ErrorCode::Kind::IoError) << outcome.error().debug_string();
        // A walk failure stops the stage before any task runs, so only the start line is logged
        // and no SST directory is created.
        EXPECT_THAT(stage_events(), ElementsAre(kStart));
        EXPECT_FALSE(fs::exists(sst_dir()));
        continue;
      }
      ASSERT_TRUE(outcome.ok()) << outcome.error().debug_string();
      EXPECT_THAT(stage_events(), ElementsAre(kStart, kFinished));
      // Edge types carry no index files here, so the owners map stays empty.
      EXPECT_TRUE(outcome->encoded_index_owners.empty());

      // The expected keys are the out edges of every pair in forward form, plus the in edges in
      // reverse form when reverse edges are on.
      std::vector<std::vector<uint8_t>> expected;
      for (const Pair& p : pairs) {
        for (auto& key : edge_keys(kOutEdges, p.from, p.to, false)) expected.push_back(key);
        if (c.reverse_edge) {
          for (auto& key : edge_keys(kInEdges, p.from, p.to, true)) expected.push_back(key);
        }
      }
      std::vector<std::vector<uint8_t>> keys;
      for (const fs::path& f : sst_files("_edge.sst")) {
        for (const test_support::SstEntry& e : read_sst(f)) keys.push_back(e.key);
      }
      EXPECT_THAT(keys, UnorderedElementsAreArray(expected));
      // There is one prefix file per pair and direction: 2 pairs times out only gives 2, and 2
      // pairs times (out and in) gives 4, each holding 3 entries.
      const size_t files = c.reverse_edge ? 4 : 2;
      EXPECT_THAT(entry_counts(sst_files("_edge_prefix.sst")),
                  ElementsAreArray(std::vector<size_t>(files, 3)));
    }
  }
}

// With a schema whose types have no folders, each type gets an ignore line, vertices first and
// then edges, each in name order. An empty schema logs only the start and finish lines. Neither
// case creates T.
TEST_F(ConversionStageTest, NothingToConvert) {
  const Schema full = Schema::from_messages(
      {{"person", member_type(kPersonType, "person", {index_schema("pk_id", 3, {"id"}, true)})},
       {"city", test_support::vertex_schema(kCityType, "city", {{"_oid", "uint64"}, {"name", "string"}})}},
      {knows_type({{{kPersonType, "person"}, {kPersonType, "person"}},
                   {{kPersonType, "person"}, {kCityType, "city"}}})});
  struct Case {
    const char* what;
    Schema schema;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"S without a folder of any type",
       full,
       {kStart, "INFO vertex city data file not found, ignore this vertex",
        "INFO vertex person data file not found, ignore this vertex",
        "INFO edge person_knows_city data file not found, ignore this edge",
        "INFO edge person_knows_person data file not found, ignore this edge", kFinished}},
      {"empty schema", Schema::from_messages({}, {}), {kStart, kFinished}},
  };
  // The sorted directory exists but stays empty, which keeps these runs apart from the "S missing"
  // error case in the next test.
  fs::create_directories(sorted_dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ConversionOutcome> outcome = run(c.schema, 1);
    ASSERT_TRUE(outcome.ok()) << outcome.error().debug_string();
    EXPECT_THAT(stage_events(), ElementsAreArray(c.events));
    EXPECT_TRUE(outcome->encoded_index_owners.empty());
    EXPECT_FALSE(fs::exists(tmp_dir()));
  }
}

// Every error of the walk ends the stage before the first task starts, so
// nothing is written to T even for the CSV files found before it.
TEST_F(ConversionStageTest, WalkErrorsEndTheStageBeforeAnyTask) {
  // person and robot deliberately share the index name pk_id, which the last case uses to make
  // their encoded files clash.
  const common::VertexSchemaMsg person =
      member_type(kPersonType, "person", {index_schema("pk_id", 3, {"id"}, true)});
  const common::VertexSchemaMsg robot =
      member_type(kRobotType, "robot", {index_schema("pk_id", 8, {"id"}, true)});
  // The sorted directory's path as text, used to build the expected error messages.
  const std::string s = sorted_dir().native();
  struct Case {
    const char* what;
    std::function<void()> setup;
    Schema schema;
    ErrorCode::Kind kind;
    std::string message;  // empty: not checked
  };
  const Case cases[] = {
      // Not one "not found, ignore" line: no type folder is looked at.
      {"S missing", [] {},
       Schema::from_messages({{"person", person}},
                             {knows_type({{{kPersonType, "person"}, {kPersonType, "person"}}})}),
       ErrorCode::Kind::IoError,
       "config import_sorted_csv_dir names " + text::quoted(s) +
           ", which does not exist; no csv file can be converted"},
      {"a broken link among the vertex files",
       [&] {
         // a.csv is valid, yet the broken link z.csv still fails the walk before any task can
         // convert a.csv.
         put("person/a.csv", member_csv());
         fs::create_symlink(sorted_dir() / "nowhere.csv", sorted_dir() / "person" / "z.csv");
       },
       Schema::from_messages({{"person", person}}, {}), ErrorCode::Kind::IoError,
       "file at path " + text::quoted(s + "/person/z.csv") + " does NOT exist"},
      {"a vertex folder that is a file", [&] { put("person", "not a folder"); },
       Schema::from_messages({{"person", person}}, {}), ErrorCode::Kind::IoError, ""},
      {"a type name that is no folder name", [&] { put("a.csv", member_csv()); },
       Schema::from_messages({{"..", person}}, {}), ErrorCode::Kind::InvalidSchemaInfo,
       "vertex type name \"..\" cannot be used as a folder name"},
      // a.csv and a.part1.csv both encode into pk_id/a_pk_id.csv.
      {"two files of one type with one encoded file name",
       [&] {
         put("person/a.csv", member_csv());
         put("person/a.part1.csv", member_csv());
       },
       Schema::from_messages({{"person", person}}, {}), ErrorCode::Kind::InvalidValue, ""},
      {"one file name in two types sharing an index name",
       [&] {
         // The same file name in two types encodes to the same pk_id/a_pk_id.csv, because the
         // index names are equal.
         put("person/a.csv", member_csv());
         put("robot/a.csv", member_csv());
       },
       Schema::from_messages({{"person", person}, {"robot", robot}}, {}), ErrorCode::Kind::InvalidValue,
       "two tasks would write the encoded index file \"a_pk_id.csv\" of index \"pk_id\": one from " +
           text::quoted(s + "/person/a.csv") + " of vertex type \"person\", one from " +
           text::quoted(s + "/robot/a.csv") + " of vertex type \"robot\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing S lets each setup start from nothing; the first case's empty setup leaves S missing
    // altogether.
    fs::remove_all(sorted_dir());
    c.setup();
    Result<ConversionOutcome> outcome = run(c.schema, 3);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), c.kind) << outcome.error().debug_string();
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().message(), c.message);
    }
    EXPECT_THAT(stage_events(), ElementsAre(kStart));
    EXPECT_FALSE(fs::exists(tmp_dir()));
  }
}

// Within one type the clash message names both files, but the walk does not fix which file comes
// first, so either order is accepted.
TEST_F(ConversionStageTest, ClashOfOneTypeNamesBothInputs) {
  put("person/a.csv", member_csv());
  put("person/a.part1.csv", member_csv());
  const Schema schema = Schema::from_messages(
      {{"person", member_type(kPersonType, "person", {index_schema("pk_id", 3, {"id"}, true)})}}, {});
  Result<ConversionOutcome> outcome = run(schema, 1);
  ASSERT_FALSE(outcome.ok());
  // Either file may be listed first.
  const std::string a = text::quoted((sorted_dir() / "person" / "a.csv").native());
  const std::string part = text::quoted((sorted_dir() / "person" / "a.part1.csv").native());
  const std::string head =
      "two tasks would write the encoded index file \"a_pk_id.csv\" of index \"pk_id\": one from ";
  const std::string middle = " of vertex type \"person\", one from ";
  const std::string tail = " of vertex type \"person\"";
  EXPECT_THAT(outcome.error().message(),
              ::testing::AnyOf(head + a + middle + part + tail, head + part + middle + a + tail));
}

// One builder fails: its task logs the line of its kind, every other task
// still runs, the finishing line comes, and then the stage fails naming the
// count and the first failed file in start order.
TEST_F(ConversionStageTest, FailedTasksAreLoggedAndEndTheStage) {
  const std::string bad_age = "id,name,age,_oid\n1,n1,x,1\n";  // age is no int64
  const std::string bad_id = "id,name,age,_oid\nx,n1,10,1\n";  // id is no int64
  const std::string no_age = "id,name,_oid\n1,n1,1\n";         // a property without a column
  // An edge file with only src and dst, which fails as edge input in the edge cases below.
  const std::string no_weight = "src,dst\n2,1\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // S-relative path, content
    bool gen_index;
    size_t tasks;
    std::vector<std::pair<std::string, std::string>> failures;  // ERROR text, file; in start order
  };
  // Task counts, traced: person/good.csv and person/bad.csv each give a vertex SST task and a
  // pk-oid task (4), and the out edge file adds 1, for 5. With gen_index, each vertex file adds an
  // idx_age task, for 6 + 1 = 7. The edge cases have one vertex file (2) plus an out file and an
  // in file (2), for 4.
  const Case cases[] = {
      {"vertex sst", {{"person/bad.csv", no_age}}, false, 5, {{"build vertex sst failed", "person/bad.csv"}}},
      {"pk-oid index rows",
       {{"person/bad.csv", bad_id}},
       false,
       5,
       {{"build vertex pk-oid index failed", "person/bad.csv"}}},
      {"normal index rows",
       {{"person/bad.csv", bad_age}},
       true,
       7,
       {{"build vertex normal index failed", "person/bad.csv"}}},
      {"out-edge sst",
       {{"person_knows_person/out/bad.csv", no_weight},
        {"person_knows_person/in/good.csv", edge_csv(kInEdges)}},
       false,
       4,
       {{"build edge sst failed", "person_knows_person/out/bad.csv"}}},
      {"in-edge sst",
       {{"person_knows_person/out/good.csv", edge_csv(kOutEdges)},
        {"person_knows_person/in/bad.csv", no_weight}},
       false,
       4,
       {{"build reverse edge sst failed", "person_knows_person/in/bad.csv"}}},
      {"two kinds",
       {{"person/bad.csv", no_age}, {"person_knows_person/out/bad.csv", no_weight}},
       false,
       5,
       {{"build vertex sst failed", "person/bad.csv"},
        {"build edge sst failed", "person_knows_person/out/bad.csv"}}},
  };
  for (const Case& c : cases) {
    const bool with_normal_index = c.gen_index;
    const Schema schema = Schema::from_messages(
        {{"person",
          member_type(kPersonType, "person",
                      {index_schema("pk_id", 3, {"id"}, true), index_schema("idx_age", 5, {"age"}, false)})}},
        {knows_type({{{kPersonType, "person"}, {kPersonType, "person"}}})});
    for (size_t workers : kWorkerCounts) {
      SCOPED_TRACE(testing::Message() << c.what << ", workers " << workers);
      fs::remove_all(sorted_dir());
      clear_outputs();
      // A good vertex file and, unless the case brings its own, a good out
      // edge file beside the failing input.
      put("person/good.csv", member_csv(3));
      bool has_out = false;
      for (const auto& [path, text] : c.files) {
        put(path, text);
        has_out = has_out || path.find("/out/") != std::string::npos;
      }
      if (!has_out) put("person_knows_person/out/good.csv", edge_csv(kOutEdges));
      // The empty "in" folder is always created, because reverse edges are on by default and a
      // missing folder would fail the walk with an IoError instead of failing a task.
      fs::create_directories(sorted_dir() / "person_knows_person" / "in");

      Result<ConversionOutcome> outcome = run(schema, workers, c.gen_index);
      ASSERT_FALSE(outcome.ok());
      // Task failures are reported as EncodeFail, unlike walk errors, which end the stage before
      // any task runs.
      EXPECT_EQ(outcome.error().kind(), ErrorCode::Kind::EncodeFail);
      EXPECT_EQ(outcome.error().message(),
                fmt::format("{} of {} conversion tasks failed, the first on file {}", c.failures.size(),
                            c.tasks, text::quoted((sorted_dir() / c.failures[0].second).native())));

      const std::vector<std::string> events = stage_events();
      // Expected events are kStart, one ERROR line per failed task, and kFinished, showing that
      // the finishing line comes even when tasks have failed.
      ASSERT_EQ(events.size(), 2 + c.failures.size());
      EXPECT_EQ(events.front(), kStart);
      EXPECT_EQ(events.back(), kFinished);
      // The ERROR lines come in the order the tasks end.
      std::vector<std::string> errors(events.begin() + 1, events.end() - 1);
      // Sorting makes the comparison independent of the worker count, which changes the order in
      // which tasks end.
      std::sort(errors.begin(), errors.end());
      std::vector<std::string> expected;
      for (const auto& [text, file] : c.failures) {
        expected.push_back(
            fmt::format("ERROR {}, file = {}, error = ", text, text::quoted((sorted_dir() / file).native())));
      }
      std::sort(expected.begin(), expected.end());
      // Only the prefix up to "error = " is compared; the builder's own error text is left
      // unchecked.
      for (size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], ::testing::StartsWith(expected[i]));

      // The good files were converted all the same.
      std::vector<size_t> vertex_files = entry_counts(sst_files(".sst"));
      EXPECT_THAT(vertex_files, ::testing::Contains(3u));
      EXPECT_TRUE(fs::exists(tmp_dir() / "indexes" / "pk_id" / "good_pk_id.csv"));
      // The normal index file of good.csv exists only when gen_index asked for normal indexes.
      EXPECT_EQ(fs::exists(tmp_dir() / "indexes" / "idx_age" / "good_idx_age.csv"), with_normal_index);
    }
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
