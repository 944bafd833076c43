/*
 * Tests run_index_sst_stage, which turns the sorted encoded index CSV files in the sorted
 * directory's indexes/<index name> folders into SST files. Each test writes input files with the
 * StageTest fixture's put and runs the stage with a pool of some number of workers. It then checks
 * the logged stage events, the entry count of each SST and, for primary-key index files, the
 * vertex type encoded in the values. When two types share an index name, the stage learns which
 * type wrote a file from ConversionOutcome::encoded_index_owners. The last test runs conversion,
 * the index.py sort script and this stage in that order.
 */
#include "tools/zarn_direct_load/index_stage.h"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/coding.h"
#include "common/util/text.h"
#include "scripts/run_script.h"
#include "tools/zarn_direct_load/conversion_stage.h"
#include "tools/zarn_direct_load/stage_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

using namespace testing_util;
using test_support::index_schema;
using test_support::read_sst;
using ::testing::ElementsAre, ::testing::ElementsAreArray, ::testing::StartsWith;

constexpr const char* kStart = "INFO start encoding sorted encoded index files";
// Expected last event of every run whose tasks were started, including a run where some of them
// failed.
constexpr const char* kFinished = "INFO finished encoding sorted encoded index csv, time usage = <t>";

// A sorted normal index file: a header, then `rows` keys [1, i] ascending.
std::string normal_sorted(int rows) {
  std::string text = "index_key\n";
  // For example, normal_sorted(2) yields the rows "1,1" and "1,2" after the header, so the SST
  // built from it has 2 entries.
  for (int i = 1; i <= rows; ++i) text += fmt::format("\"1,{}\"\n", i);
  return text;
}

// A sorted primary-key index file: a header, then one key [2, oid] per oid,
// ascending, with the oid.
std::string pk_sorted(std::initializer_list<uint64_t> oids) {
  std::string text = "index_key,_oid\n";
  // Keys are quoted because they contain a comma; pk_sorted({1, 2}) yields the rows "2,1",1 and
  // "2,2",2.
  for (uint64_t oid : oids) text += fmt::format("\"2,{}\",{}\n", oid, oid);
  return text;
}

// The vertex type ids in the values of a primary-key index SST file (each
// the complemented vid, 8 bytes big-endian).
std::set<uint32_t> value_types(const fs::path& sst) {
  std::set<uint32_t> types;
  for (const test_support::SstEntry& e : read_sst(sst)) {
    std::span<const uint8_t> in(e.value);
    uint64_t complement = 0;
    // Fails the check unless the value is exactly 8 bytes: the read consumes them from `in`, which
    // must then be empty.
    EXPECT_TRUE(get_fixed64_be(in, &complement) && in.empty());
    // Inverting the stored complement gives back the vid, whose type id is collected. A file
    // holding only one type's vids therefore yields a single-element set.
    types.insert(VertexKey(~complement).type_id());
  }
  return types;
}

// person with a primary-key index and a normal one.
common::VertexSchemaMsg person_type() {
  // pk_id is the primary-key index on id (last argument true); idx_name is a normal index on name.
  return member_type(kPersonType, "person",
                     {index_schema("pk_id", 3, {"id"}, true), index_schema("idx_name", 4, {"name"}, false)});
}

class IndexStageTest : public StageTest {
 protected:
  // gen_index is passed to config(); OneTaskPerSortedFileOfItsIndexKind passes false to show that
  // it does not decide which files are built.
  Status run(const Schema& schema, const ConversionOutcome& conversion, size_t workers,
             bool gen_index = true) {
    BaseTaskExecutor pool = executor(workers);
    return run_index_sst_stage(config(gen_index), schema, conversion, pool);
  }

  static ConversionOutcome owners(
      std::initializer_list<std::tuple<const char*, const char*, const char*>> entries) {
    ConversionOutcome outcome;
    // Maps index name, then bare file name, to vertex type name. For example, {"pk_id",
    // "p_pk_id.csv", "person"} sets encoded_index_owners["pk_id"]["p_pk_id.csv"] = "person".
    for (const auto& [index, file, type] : entries) outcome.encoded_index_owners[index][file] = type;
    return outcome;
  }
};

TEST_F(IndexStageTest, MissingFoldersAndTypesWithoutIndexes) {
  const Schema schema = Schema::from_messages(
      {{"city", test_support::vertex_schema(kCityType, "city", {{"_oid", "uint64"}, {"name", "string"}})},
       {"person", person_type()},
       {"robot", member_type(kRobotType, "robot", {index_schema("pk_id", 8, {"id"}, true)})}},
      {});
  ASSERT_TRUE(run(schema, {}, 1).ok());
  // city has no index, so it logs nothing. Each index of the other types whose folder is absent
  // logs one INFO line, in schema order, and the run still succeeds.
  EXPECT_THAT(
      stage_events(),
      ElementsAre(kStart, "INFO vertex person index pk_id encoded sorted file not found, ignore this index",
                  "INFO vertex person index idx_name encoded sorted file not found, ignore this index",
                  "INFO vertex robot index pk_id encoded sorted file not found, ignore this index",
                  kFinished));
  // A run with nothing to build leaves no temporary directory behind.
  EXPECT_FALSE(fs::exists(tmp_dir()));
}

TEST_F(IndexStageTest, OneTaskPerSortedFileOfItsIndexKind) {
  // Files this run's conversion did not write are built all the same when
  // only one vertex type has an index of that name; import_do_gen_index
  // (false here) plays no part.
  put("indexes/idx_name/a_idx_name.csv", normal_sorted(2));
  put("indexes/idx_name/b_idx_name.csv", normal_sorted(3));
  // Not named like the sorted files of its folder, so it gets no task: no SST with 4 entries
  // appears below.
  put("indexes/idx_name/notes.txt", normal_sorted(4));
  put("indexes/pk_id/a_pk_id.csv", pk_sorted({1, 2, 3, 4, 5}));
  const Schema schema = Schema::from_messages({{"person", person_type()}}, {});
  // Repeated for each worker count so the results must not depend on how tasks are spread across
  // threads.
  for (size_t workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    // Without this, SSTs from the previous worker count would be counted again.
    clear_outputs();
    const Status s = run(schema, {}, workers, false);
    ASSERT_TRUE(s.ok()) << s.error().debug_string();
    EXPECT_THAT(stage_events(), ElementsAre(kStart, kFinished));
    const std::vector<fs::path> files = sst_files(".sst");
    // The 2 and 3 entries come from the two idx_name files, the 5 from the pk_id file.
    EXPECT_THAT(entry_counts(files), ElementsAre(2u, 3u, 5u));
    for (const fs::path& f : files) {
      const std::vector<test_support::SstEntry> entries = read_sst(f);
      // Only the pk_id file has 5 rows, so the entry count tells which kind of index an SST holds.
      if (entries.size() == 5) {
        EXPECT_THAT(value_types(f), ElementsAre(kPersonType));
      } else {
        // A normal index SST's value is the single byte 0.
        EXPECT_EQ(entries[0].value, std::vector<uint8_t>{0});
      }
    }
  }
}

// person and robot both have an index pk_id, so they share the folder
// S/indexes/pk_id: each file is built once, under the type it came from.
TEST_F(IndexStageTest, SharedFolderBuildsEachFileOnceUnderItsOwnType) {
  const Schema schema = Schema::from_messages(
      {{"person", member_type(kPersonType, "person", {index_schema("pk_id", 3, {"id"}, true)})},
       {"robot", member_type(kRobotType, "robot", {index_schema("pk_id", 8, {"id"}, true)})}},
      {});
  put("indexes/pk_id/p_pk_id.csv", pk_sorted({1, 2}));
  put("indexes/pk_id/r_pk_id.csv", pk_sorted({3, 4, 5}));
  // Without these owners, a file in the shared pk_id folder would have no known type (see the end
  // of this test).
  const ConversionOutcome conversion =
      owners({{"pk_id", "p_pk_id.csv", "person"}, {"pk_id", "r_pk_id.csv", "robot"}});
  for (size_t workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    clear_outputs();
    const Status s = run(schema, conversion, workers);
    ASSERT_TRUE(s.ok()) << s.error().debug_string();
    EXPECT_THAT(stage_events(), ElementsAre(kStart, kFinished));
    const std::vector<fs::path> files = sst_files(".sst");
    ASSERT_THAT(entry_counts(files), ElementsAre(2u, 3u));
    for (const fs::path& f : files) {
      // The 2-entry SST comes from p_pk_id.csv (person) and the 3-entry one from r_pk_id.csv
      // (robot); each must hold only its owner's type.
      EXPECT_THAT(value_types(f), ElementsAre(read_sst(f).size() == 2 ? kPersonType : kRobotType));
    }
  }

  // A file of the shared folder that no task of this run wrote has no known
  // type: the stage ends before any task starts.
  put("indexes/pk_id/x_pk_id.csv", pk_sorted({6}));
  clear_outputs();
  // x_pk_id.csv is missing from `conversion`, and person and robot both own a pk_id index, so its
  // type cannot be chosen.
  const Status s = run(schema, conversion, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorCode::Kind::VertexTypeNotFoundError);
  EXPECT_EQ(s.error().message(),
            "the vertex type of the sorted index file " +
                text::quoted((sorted_dir() / "indexes" / "pk_id" / "x_pk_id.csv").native()) +
                " is unknown: the vertex types \"person\", \"robot\" share the index name \"pk_id\", and no "
                "conversion task of this run wrote an encoded file of that name");
  // Only the start event appears: the error comes while tasks are being planned, so kFinished is
  // never logged.
  EXPECT_THAT(stage_events(), ElementsAre(kStart));
  EXPECT_FALSE(fs::exists(tmp_dir()));
}

TEST_F(IndexStageTest, WalkErrorsEndTheStageBeforeAnyTask) {
  struct Case {
    const char* what;
    const char* index_name;
    ErrorCode::Kind kind;
    std::string message;
  };
  // A file in the pk_id folder whose target does not exist, so walking that folder fails.
  const std::string link = (sorted_dir() / "indexes" / "pk_id" / "z_pk_id.csv").native();
  const Case cases[] = {
      {"a broken link", "pk_id", ErrorCode::Kind::IoError,
       "file at path " + text::quoted(link) + " does NOT exist"},
      {"an index name that is no folder name", "..", ErrorCode::Kind::InvalidSchemaInfo,
       "index name \"..\" cannot be used as a folder name"},
  };
  put("indexes/pk_id/a_pk_id.csv", pk_sorted({1}));
  // The link stays in place for both cases. In the ".." case the folder name is rejected before
  // any folder is read.
  fs::create_symlink(sorted_dir() / "nowhere", link);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The schema is rebuilt for each case because the index name differs.
    const Schema schema = Schema::from_messages(
        {{"person", member_type(kPersonType, "person", {index_schema(c.index_name, 3, {"id"}, true)})}}, {});
    const Status s = run(schema, {}, 3);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_THAT(stage_events(), ElementsAre(kStart));
    EXPECT_FALSE(fs::exists(tmp_dir()));
  }
}

TEST_F(IndexStageTest, FailedTasksAreLoggedAndEndTheStage) {
  // A primary-key file needs two columns; a folder is no readable file.
  const fs::path bad_pk = put("indexes/pk_id/bad_pk_id.csv", "index_key\n\"2,1\"\n");
  put("indexes/pk_id/good_pk_id.csv", pk_sorted({1, 2}));
  const fs::path bad_normal = sorted_dir() / "indexes" / "idx_name" / "dir.csv";
  // A directory named like a sorted file; it gets a task, and reading it fails.
  fs::create_directories(bad_normal);
  put("indexes/idx_name/good_idx_name.csv", normal_sorted(3));
  const Schema schema = Schema::from_messages({{"person", person_type()}}, {});
  for (size_t workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    clear_outputs();
    const Status s = run(schema, {}, workers);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorCode::Kind::EncodeFail);
    // The same file is named for every worker count. The 4 tasks are two per index folder.
    EXPECT_EQ(s.error().message(),
              "2 of 4 index SST tasks failed, the first on file " + text::quoted(bad_pk.native()));
    std::vector<std::string> events = stage_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.front(), kStart);
    EXPECT_EQ(events.back(), kFinished);
    // The two ERROR lines arrive in scheduling order, so they are sorted: "ERROR build pk-oid"
    // sorts before "ERROR build vertex" because 'p' < 'v'.
    std::sort(events.begin() + 1, events.end() - 1);
    EXPECT_THAT(events[1], StartsWith("ERROR build pk-oid index sst failed, file = " +
                                      text::quoted(bad_pk.native()) + ", error = SchemaNotMatch(\""));
    EXPECT_THAT(events[2], StartsWith("ERROR build vertex normal index sst failed, file = " +
                                      text::quoted(bad_normal.native()) + ", error = "));
    // The failed tasks do not stop the good ones: their SSTs of 2 and 3 entries are still built.
    EXPECT_THAT(entry_counts(sst_files(".sst")), ElementsAre(2u, 3u));
  }
}

// The road of the index files through a whole run: the conversion stage
// encodes them, the index sort script sorts them into S/indexes under their
// names, and the index SST stage builds each once, under its own type.
TEST_F(IndexStageTest, ConversionSortScriptAndIndexStage) {
  const Schema schema = Schema::from_messages(
      {{"person", person_type()},
       {"robot", member_type(kRobotType, "robot", {index_schema("pk_id", 8, {"id"}, true)})}},
      {});
  put("person/a.csv", member_csv(3));
  put("person/b.csv", member_csv(5));
  // Vertex rows: person 3 + 5 across two files, robot 4, giving the SST counts 3, 4 and 5 checked
  // below.
  put("robot/r.csv", member_csv(4));
  const fs::path config_file =
      dir_.write("tools_config.toml", config_text() + "[sort]\nsorter_path = '" + ZARN_SORT_PATH + "'\n");
  for (size_t workers : kWorkerCounts) {
    SCOPED_TRACE(workers);
    clear_outputs();
    // Sorted index files from the previous worker count would otherwise be built a second time.
    fs::remove_all(sorted_dir() / "indexes");
    BaseTaskExecutor pool = executor(workers);
    Result<ConversionOutcome> conversion = run_conversion_stage(config(), schema, kGraphId, pool);
    ASSERT_TRUE(conversion.ok()) << conversion.error().debug_string();
    const std::vector<fs::path> vertex_files = sst_files(".sst");
    EXPECT_THAT(entry_counts(vertex_files), ElementsAre(3u, 4u, 5u));

    const testing_scripts::ProcessResult sorted =
        testing_scripts::run_script("index.py", {config_file}, dir_.path());
    ASSERT_EQ(sorted.status, 0) << sorted.err;

    const Status s = run_index_sst_stage(config(), schema, *conversion, pool);
    ASSERT_TRUE(s.ok()) << s.error().debug_string();
    std::map<size_t, std::set<uint32_t>> pk_types;  // entry count -> types in the values
    std::vector<size_t> normal_counts;
    for (const fs::path& f : sst_files(".sst")) {
      // Skips the vertex SSTs from the conversion stage, so only index SSTs are counted.
      if (std::find(vertex_files.begin(), vertex_files.end(), f) != vertex_files.end()) continue;
      const std::vector<test_support::SstEntry> entries = read_sst(f);
      ASSERT_FALSE(entries.empty());
      // A primary-key value is the 8-byte complemented vid; a normal index value is one byte.
      if (entries[0].value.size() == 8) {
        pk_types[entries.size()] = value_types(f);
      } else {
        normal_counts.push_back(entries.size());
      }
    }
    std::sort(normal_counts.begin(), normal_counts.end());
    EXPECT_THAT(normal_counts, ElementsAre(3u, 5u));
    // person's pk_id files give 3 and 5 entries and robot's gives 4. idx_name belongs to person
    // only, so its SSTs also hold 3 and 5 entries.
    EXPECT_EQ(pk_types, (std::map<size_t, std::set<uint32_t>>{
                            {3, {kPersonType}}, {4, {kRobotType}}, {5, {kPersonType}}}));
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
