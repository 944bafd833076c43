/*
 * Tests EdgeCSV::build_sst, which reads an edge CSV and writes two SST files into the configured
 * tmp/sst folder: one for edge entries and one for edge prefix entries. Expected entries are built
 * independently with EdgeKey and kv::encode_value and compared with what read_sst finds. The
 * fixture owns a temp dir, a config rooted at its tmp subdirectory, and a log capture at trace
 * level, so each test can also check the exact INFO, DEBUG and ERROR lines. The tests cover out
 * and in directions, ranks, property conversion, refused duplicate keys, failed files being
 * cleaned up, schema mismatches, and checks that stop the process.
 */
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_type/edge.h"
#include "common/data_type/value.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

// These three numbers reappear in the vertex ids and the combined rank built below.
constexpr uint32_t kEdgeType = 12;
constexpr uint32_t kSrcType = 3;
constexpr uint32_t kDstType = 5;

using namespace test_support;
using testing_util::kGraphId;
using ::testing::ElementsAre, ::testing::HasSubstr, ::testing::MatchesRegex;

// Edge type 12; the pair at index 1 is 3 -> 5 (index 0 is another pair, so
// a builder that ignored pair_index would show).
common::EdgeSchemaMsg edge_schema(std::initializer_list<Prop> props, bool rankable = false) {
  // Index 0 holds the pair 9 -> 10, so only pair_index 1 yields the 3 -> 5 keys expected here.
  common::EdgeSchemaMsg schema = test_support::edge_schema(kEdgeType, "knows", {{9, 10}, {kSrcType, kDstType}}, props);
  // Data version 1 matches the version passed to encode_value in expected_pair.
  schema.set_data_version(1);
  schema.set_rankable(rankable);
  return schema;
}

// The vertex type sits at bit 55 and above, with the oid in the low bits; src_vid(42) is (3 << 55)
// | 42.
uint64_t src_vid(uint64_t oid) { return (uint64_t{kSrcType} << 55) | oid; }
uint64_t dst_vid(uint64_t oid) { return (uint64_t{kDstType} << 55) | oid; }

// The two entries the builder should give for one row, made with the key and
// record encoders.
struct EdgePair {
  SstEntry edge;
  SstEntry prefix;
};

EdgePair expected_pair(const common::EdgeSchemaMsg& schema, uint64_t src_oid, uint64_t dst_oid, int64_t rank,
                       uint32_t direction, const std::vector<Value>& values) {
  // Negating in unsigned arithmetic keeps the smallest int64 from overflowing. For rank -5 the
  // magnitude is 5.
  const uint64_t magnitude = rank < 0 ? uint64_t{0} - static_cast<uint64_t>(rank) : static_cast<uint64_t>(rank);
  EdgeKey key;
  // For direction 0 (out) the source vertex comes first. For direction 1 (in) the destination does
  // and the source moves to the second place.
  key.src_vertex_key = VertexKey(direction == 0 ? src_vid(src_oid) : dst_vid(dst_oid));
  key.dst_vertex_key = VertexKey(direction == 0 ? dst_vid(dst_oid) : src_vid(src_oid));
  // Bit 63 carries the sign, bit 62 marks an in edge, the edge type starts at bit 48, and the
  // magnitude is masked to the rank bits. Rank -5 out gives bit 63 | (12 << 48) | 5.
  key.combined_rank = static_cast<int64_t>((rank < 0 ? uint64_t{1} << 63 : 0) |
                                           (direction == 1 ? uint64_t{1} << 62 : 0) |
                                           (uint64_t{kEdgeType} << 48) | (magnitude & EdgeKey::kRankMask));
  Result<kv::Bytes> record = kv::encode_value(1, values, CodeUtil::generate_null_index_map(schema.properties()));
  EXPECT_TRUE(record.ok());
  // A failed encode still yields an entry, with an empty value, so the comparison fails in the
  // test instead of reading a bad Result. A prefix entry's value is the single byte 0.
  return {{key.encode(kGraphId, schema.rankable()), record.ok() ? *record : kv::Bytes{}},
          {key.encode_type_prefix(kGraphId, schema.rankable()), {0}}};
}

class EdgeCsvTest : public ::testing::Test {
 protected:
  std::filesystem::path tmp_dir() const { return dir_.path() / "tmp"; }
  std::filesystem::path sst_folder() const { return tmp_dir() / "sst"; }
  std::filesystem::path csv(std::string_view bytes) const { return dir_.write("knows.csv", bytes); }

  Status build(const std::filesystem::path& path, const common::EdgeSchemaMsg& schema, uint32_t direction = 0,
               uint64_t pair_index = 1) {
    return EdgeCSV::build_sst(path, config_, kGraphId, pair_index, schema, direction);
  }

  void clear_sst_folder() const {
    for (const auto& f : list_files(sst_folder())) std::filesystem::remove(f);
  }

  // The entries of the edge file and of the edge prefix file the call left.
  struct Files {
    std::vector<SstEntry> edges;
    std::vector<SstEntry> prefixes;
  };
  // Returns the two files' entries in name order.
  Files only_pair() const {
    const std::vector<std::filesystem::path> files = list_files(sst_folder());
    EXPECT_EQ(files.size(), 2u);
    // Returning empty makes the caller's size checks fail rather than index past the list.
    if (files.size() != 2) return {};
    // Sorted by name: <uuid>_edge.sst before <uuid>_edge_prefix.sst.
    return {read_sst(files[0]), read_sst(files[1])};
  }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ exists before tmp_dir() is used here.
  ConfigManager config_ = testing_util::sst_config(tmp_dir());
  std::shared_ptr<test_support::LogCapture> logs_ = capture_logs("tools=trace");
};

TEST_F(EdgeCsvTest, OutAndInEdgesOfOneFileGiveTheWorkedExampleKeys) {
  const std::filesystem::path path = csv("src,dst\n42,7\n");
  const common::EdgeSchemaMsg schema = edge_schema({});
  // No properties: the record is the data version alone.
  const kv::Bytes empty_record = {1, 0, 0, 0};
  struct Case {
    uint32_t direction;
    kv::Bytes edge_key;
    kv::Bytes prefix_key;
  };
  const Case cases[] = {
      {0,
       {0, 0, 0, 7, 0, 1, 0, 3, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5,
        0, 0x0C, 0, 5, 0xFD, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8},
       {0, 0, 0, 7, 0, 3, 0, 0x0C, 0, 3, 0, 5, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5,
        0xFD, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8}},
      // The destination takes the key's first place; key kinds 2 and 4.
      {1,
       {0, 0, 0, 7, 0, 2, 0, 5, 0xFD, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8,
        0, 0x0C, 0, 3, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5},
       {0, 0, 0, 7, 0, 4, 0, 0x0C, 0, 5, 0, 3, 0xFD, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8,
        0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    // Both directions share one file and one folder, so each case starts from an empty folder.
    clear_sst_folder();
    // Drops earlier log lines so that the counts below see only this build.
    logs_->take();
    ASSERT_TRUE(build(path, schema, c.direction).ok());

    const std::vector<std::filesystem::path> files = list_files(sst_folder());
    ASSERT_EQ(files.size(), 2u);
    const std::string edge_name = files[0].filename().string();
    const std::string prefix_name = files[1].filename().string();
    // Version 4 UUID: the version digit is 4 and the variant digit is 8 to b.
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    EXPECT_THAT(edge_name, MatchesRegex(uuid + "_edge\\.sst"));
    // The first 36 characters are the UUID, shared by the pair of files.
    EXPECT_EQ(prefix_name, edge_name.substr(0, 36) + "_edge_prefix.sst");
    EXPECT_THAT(read_sst(files[0]), ElementsAre(SstEntry{c.edge_key, empty_record}));
    EXPECT_THAT(read_sst(files[1]), ElementsAre(SstEntry{c.prefix_key, {0}}));

    const std::vector<std::string> lines = logs_->take();
    const std::string quoted = text::quoted(path.native());
    const std::vector<std::string> info = messages_at(lines, "INFO");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0], "start processing csv file " + quoted);
    EXPECT_EQ(info[1], "csv file " + quoted +
                           ": 1 rows read, 1 edge entries and 1 edge prefix entries written, 0 rows skipped (0 csv "
                           "parse errors, 0 conversion failures, 0 encoding failures), 0 edge keys and 0 edge "
                           "prefix keys out of order");
    EXPECT_THAT(info[2], MatchesRegex("finished processing csv file .*, generated sst files \\[\"" + edge_name +
                                      "\", \"" + prefix_name + "\"\\], time usage = [0-9.]+(s|ms|µs|ns)"));
    // Only one DEBUG line is logged, starting with the schema as given.
    EXPECT_THAT(messages_at(lines, "DEBUG"),
                ElementsAre(HasSubstr("given edge schema msg = EdgeSchemaMsg { graph_id: 0, edge_type_id: 12,")));
    EXPECT_TRUE(messages_at(lines, "ERROR").empty());
    EXPECT_TRUE(messages_at(lines, "TRACE").empty());
  }
}

TEST_F(EdgeCsvTest, RankComesFromTheLastFieldAndOrdersNegativesFirst) {
  const common::EdgeSchemaMsg schema = edge_schema({{"weight", "int32"}}, /*rankable=*/true);
  // One vertex pair, every rank in the key order: -1, -2, then 5 down to 0.
  const int64_t ranks[] = {-1, -2, 5, 4, 3, 2, 1, 0};
  std::string text = "src,dst,weight,rank\n";
  for (const int64_t r : ranks) text += "42,7,1," + std::to_string(r) + "\n";
  ASSERT_TRUE(build(csv(text), schema).ok());

  const Files files = only_pair();
  ASSERT_EQ(files.edges.size(), std::size(ranks));
  ASSERT_EQ(files.prefixes.size(), std::size(ranks));
  for (size_t i = 0; i < std::size(ranks); ++i) {
    SCOPED_TRACE(ranks[i]);
    const EdgePair want = expected_pair(schema, 42, 7, ranks[i], 0, {Value::Int32(1)});
    EXPECT_EQ(files.edges[i], want.edge);
    EXPECT_EQ(files.prefixes[i], want.prefix);
    // Eight bytes longer than the 28-byte unrankable keys of the first test; those last eight
    // bytes are the rank part read below.
    EXPECT_EQ(files.edges[i].key.size(), 36u);
  }
  EXPECT_TRUE(messages_at(logs_->take(), "ERROR").empty());

  // The worked example: rank 5 ends in NOT 5, rank -5 in NOT -5; the sign of
  // -5 reaches combined_rank as bit 63 with magnitude 5.
  const kv::Bytes not_5 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA};
  const kv::Bytes not_minus_5 = {0, 0, 0, 0, 0, 0, 0, 4};
  // Index 2 of ranks is rank 5.
  EXPECT_EQ(kv::Bytes(files.edges[2].key.end() - 8, files.edges[2].key.end()), not_5);
  clear_sst_folder();
  // Rank -5 gets its own file, because it shares the vertex pair with the rows above.
  ASSERT_TRUE(build(csv("src,dst,weight,rank\n42,7,1,-5\n"), schema).ok());
  const Files minus_5 = only_pair();
  ASSERT_EQ(minus_5.edges.size(), 1u);
  EXPECT_EQ(kv::Bytes(minus_5.edges[0].key.end() - 8, minus_5.edges[0].key.end()), not_minus_5);
  EXPECT_EQ(minus_5.edges[0], expected_pair(schema, 42, 7, -5, 0, {Value::Int32(1)}).edge);
}

TEST_F(EdgeCsvTest, PropertiesBecomeTheRecordAndABadCellDropsTheRowFromBoth) {
  // [weight (double), note (string), since (int64, nullable)]; the header
  // lists them in another order than the schema.
  const common::EdgeSchemaMsg schema =
      edge_schema({{"weight", "double"}, {"note", "string"}, {"since", "int64", true}});
  // The header order differs from the schema order, so values are looked up by column name. Row
  // two fails to parse "x" as int64 and is left out of both files. In row three the empty since
  // becomes null because it is nullable, and the empty note becomes an empty string.
  ASSERT_TRUE(build(csv("src,dst,since,note,weight\n"
                        "42,9,2001,old friend,0.5\n"
                        "42,8,x,bad,1.0\n"
                        "42,7,,,2.5\n"),
                    schema)
                  .ok());
  // Expected values follow the schema order, not the header order.
  const EdgePair first =
      expected_pair(schema, 42, 9, 0, 0, {Value::Double(0.5), Value::String("old friend"), Value::Int64(2001)});
  const EdgePair last = expected_pair(schema, 42, 7, 0, 0, {Value::Double(2.5), Value::String(""), Value()});
  const Files files = only_pair();
  EXPECT_THAT(files.edges, ElementsAre(first.edge, last.edge));
  EXPECT_THAT(files.prefixes, ElementsAre(first.prefix, last.prefix));
  const std::vector<std::string> lines = logs_->take();
  EXPECT_THAT(messages_at(lines, "ERROR"),
              ElementsAre("convert string to target value failed, row = CsvRecord([\"42\", \"8\", \"x\", \"bad\", "
                          "\"1.0\"]), error = VALUE_TRANSFORM_ERROR: Fail to parse int: invalid digit found in "
                          "string."));
  EXPECT_THAT(messages_at(lines, "INFO"), ::testing::Contains(HasSubstr(": 3 rows read, 2 edge entries and 2 edge "
                                                                        "prefix entries written, 1 rows skipped (0 "
                                                                        "csv parse errors, 1 conversion failures")));
}

TEST_F(EdgeCsvTest, RepeatedPairWithoutRankIsRefusedByBothWriters) {
  const common::EdgeSchemaMsg schema = edge_schema({});
  // The second 42,7 row yields the same key as the first and is refused by each writer. The row
  // after it is still written, so a refused put does not end the file.
  ASSERT_TRUE(build(csv("src,dst\n42,7\n42,7\n41,7\n"), schema).ok());
  const EdgePair first = expected_pair(schema, 42, 7, 0, 0, {});
  const EdgePair last = expected_pair(schema, 41, 7, 0, 0, {});
  const Files files = only_pair();
  EXPECT_THAT(files.edges, ElementsAre(first.edge, last.edge));
  EXPECT_THAT(files.prefixes, ElementsAre(first.prefix, last.prefix));

  // The writers' refusal text, which both ERROR lines embed.
  const std::string refusal = "Invalid argument: Keys must be added in strict ascending order.";
  const std::string record = "CsvRecord([\"42\", \"7\"])";
  // The edge line prints the key on the same line. The prefix line puts the key on its own line,
  // indented by 20 spaces.
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"),
              ElementsAre("sst writer put edge_kv error: " + refusal + ",\nrecord: " + record +
                              "\nkey: " + text::byte_list(first.edge.key) + ", val: [1, 0, 0, 0]",
                          "sst writer put edge_prefixed_kv error: " + refusal + ",\nrecord: " + record +
                              "\nkey:\n" + std::string(20, ' ') + text::byte_list(first.prefix.key) + ", val: [0]"));
}

// Nine good rows come before the bad rank, so both files already hold entries when the build
// fails. The folder must remain, emptied of both.
TEST_F(EdgeCsvTest, BadRankFailsTheFileAndRemovesBothFiles) {
  const common::EdgeSchemaMsg schema = edge_schema({}, /*rankable=*/true);
  std::string text = "src,dst,rank\n";
  for (int oid = 50; oid > 41; --oid) text += std::to_string(oid) + ",7,0\n";
  text += "41,7,x\n40,7,0\n";
  const Status s = build(csv(text), schema);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrorCode::ValueTransformError("Fail to parse int: invalid digit found in string"));
  EXPECT_TRUE(std::filesystem::is_directory(sst_folder()));
  EXPECT_TRUE(list_files(sst_folder()).empty());
}

// A file with only a header produces no entries. The build still succeeds but keeps no files, and
// the third INFO line says so.
TEST_F(EdgeCsvTest, HeaderOnlyLeavesNeitherFileAndSucceeds) {
  const std::filesystem::path path = csv("src,dst\n");
  ASSERT_TRUE(build(path, edge_schema({})).ok());
  EXPECT_TRUE(list_files(sst_folder()).empty());
  const std::vector<std::string> info = messages_at(logs_->take(), "INFO");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_THAT(info[2], MatchesRegex("csv file " + text::quoted(path.native()) +
                                    " produced no entries, so no sst files are kept \\(time usage = .*\\)"));
}

TEST_F(EdgeCsvTest, InputThatCannotBeConvertedFailsAndLeavesNoFile) {
  const std::string q = text::quoted((dir_.path() / "knows.csv").native());
  struct Case {
    const char* name;
    std::string csv;
    common::EdgeSchemaMsg schema;
    uint64_t pair_index;
    std::string message;
  };
  // The first case misspells weight. The second has too few columns to hold both oids. The third
  // uses pair index 2, which is past the last valid index, 1, of a two-pair schema.
  const Case cases[] = {
      {"property without a column", "src,dst,wieght\n1,2,3\n", edge_schema({{"weight", "int32"}}), 1,
       "csv file " + q + " has no header column for the property \"weight\""},
      {"one header column", "src\n1\n", edge_schema({}), 1,
       "csv file " + q + " has 1 header columns, but an edge row holds its source and destination oids in the "
                         "first two"},
      {"pair index outside the schema", "src,dst\n1,2\n", edge_schema({}), 2,
       "vertex type pair 2 of csv file " + q + " is not in the edge schema, which has 2 pairs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = build(csv(c.csv), c.schema, 0, c.pair_index);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), ErrorCode::SchemaNotMatch(c.message));
    EXPECT_TRUE(list_files(sst_folder()).empty());
  }

  // A missing input file is an IoError carrying the quoted path, and an ERROR line reports the
  // file as missing.
  const std::filesystem::path missing = dir_.path() / "missing.csv";
  const Status s = build(missing, edge_schema({}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrorCode::IoError(text::quoted(missing.native())));
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"), ::testing::Contains(text::quoted(missing.native()) + " not exist!"));
}

// A separate suite whose name ends in DeathTest, the name googletest runs first and uses for death
// tests.
class EdgeCsvDeathTest : public EdgeCsvTest {};

TEST_F(EdgeCsvDeathTest, BadOidOrDirectionStopsTheProcess) {
  struct Case {
    const char* csv;
    uint32_t direction;
    const char* message;
  };
  const Case cases[] = {
      // Checked before anything is read or created: the rows here are fine.
      {"src,dst\n42,7\n", 2, "only support encoding out and in edge"},
      {"src,dst\nabc,7\n", 0, "edge src oid should be able to parsed into type u64, row = CsvRecord\\(\\[\"abc\", "
                              "\"7\"\\]\\)"},
      {"src,dst\n42,-7\n", 1, "edge dst oid should be able to parsed into type u64, row = CsvRecord\\(\\[\"42\", "
                              "\"-7\"\\]\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::filesystem::path path = csv(c.csv);
    // The build runs in a forked child that must exit with kStopExitStatus. The message is matched
    // as a regex, hence the escaped brackets.
    EXPECT_EXIT((void)build(path, edge_schema({}), c.direction), ::testing::ExitedWithCode(kStopExitStatus),
                c.message);
    // The stopped child shares this file system: it left no SST file.
    if (c.direction == 2) {
      // Direction 2 is refused before the tmp directory is made, and this is the fixture's first
      // case, so no earlier case could have made it.
      EXPECT_FALSE(std::filesystem::exists(tmp_dir()));
    }
    // Even for the oid cases, which fail after reading starts, the child leaves no SST file
    // behind.
    EXPECT_TRUE(list_files(sst_folder()).empty());
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
