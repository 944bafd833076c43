/*
 * Tests VertexCSV::build_sst, which turns a vertex CSV file into one SST file of vertex keys and
 * encoded records inside the sst folder under the configured tmp dir. Each test writes a CSV into
 * a fresh TempDir through the fixture and runs build with graph 7 and a schema of vertex type 3.
 * It then reads back the single SST file and the captured log lines. Expected entries are rebuilt
 * with the same encoders (VertexKey and kv::encode_value through expected_entry), so most checks
 * compare bytes exactly. Failure cases check the returned ErrorCode, the ERROR log text and that
 * no SST file is left behind, and the death test checks the process stop on an oid that does not
 * parse.
 */
#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_type/value.h"
#include "common/data_type/vertex.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

// The vertex type id of every schema here; the same 3 appears in the keys' type bytes and in the
// logged schema.
constexpr uint32_t kVertexType = 3;
// The type bits that are OR'ed with an oid to give the expected vid: 3 << 55 = 0x0180000000000000.
constexpr uint64_t kTypeBits = uint64_t{kVertexType} << 55;

using ::testing::ElementsAre, ::testing::HasSubstr, ::testing::MatchesRegex;
using namespace test_support;
using testing_util::kGraphId;

// Every test schema gets data_version 1, which expected_entry passes to encode_value as the
// record's version.
common::VertexSchemaMsg schema_of(std::initializer_list<Prop> props) {
  common::VertexSchemaMsg schema = test_support::vertex_schema(kVertexType, "person", props);
  schema.set_data_version(1);
  return schema;
}

// [_oid, name (string), age (int32, nullable)]: the usual three-property type.
common::VertexSchemaMsg person_schema() {
  return schema_of({{"_oid", "uint64"}, {"name", "string"}, {"age", "int32", true}});
}

// The entry the encoders give for a vertex: its key, and the record of the
// vid followed by `properties`, with the schema's null index map.
SstEntry expected_entry(const common::VertexSchemaMsg& schema, uint64_t vid, std::vector<Value> properties) {
  // The record starts with the vid, then the properties in the order given; callers pass them
  // without _oid, because the vid stands in its place.
  std::vector<Value> values;
  values.push_back(Value::UInt64(vid));
  for (Value& v : properties) values.push_back(std::move(v));
  // The null map is built from all of the schema's properties, so its bits are numbered by schema
  // position; the null-bit test below depends on this numbering.
  Result<kv::Bytes> record = kv::encode_value(static_cast<uint32_t>(schema.data_version()), values,
                                              CodeUtil::generate_null_index_map(schema.properties()));
  EXPECT_TRUE(record.ok()) << record.error().to_string();
  // On an encoding failure the value is left empty, so the comparison fails and the EXPECT above
  // reports why; the helper does not crash.
  return {VertexKey(vid).encode(kGraphId), record.ok() ? *record : kv::Bytes{}};
}

class VertexCsvTest : public ::testing::Test {
 protected:
  // The fixture never creates this folder, so MissingCsvFileCreatesNothing can check that it is
  // still absent after an early failure.
  std::filesystem::path tmp_dir() const { return dir_.path() / "tmp"; }
  std::filesystem::path sst_folder() const { return tmp_dir() / "sst"; }
  // Each call rewrites person.csv, so the looped cases reuse one path, and error messages always
  // quote that path.
  std::filesystem::path csv(std::string_view bytes) const { return dir_.write("person.csv", bytes); }

  Status build(const std::filesystem::path& path, const common::VertexSchemaMsg& schema) {
    return VertexCSV::build_sst(path, config_, kGraphId, schema);
  }

  // The entries of the one SST file the call left.
  std::vector<SstEntry> only_sst() const {
    // Unless exactly one file exists, the test fails and gets no entries, so a leftover file from
    // an earlier case shows up as a count mismatch.
    const std::vector<std::filesystem::path> files = list_files(sst_folder());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    return read_sst(files[0]);
  }

  TempDir dir_;
  // Members are initialised in declaration order and tmp_dir() reads dir_, so dir_ must be
  // declared before config_.
  ConfigManager config_ = testing_util::sst_config(tmp_dir());
  // Captures tools logs down to trace level; the looped tests count only the current case's
  // messages, so they rely on take() returning only what came since the previous call.
  std::shared_ptr<test_support::LogCapture> logs_ = capture_logs("tools=trace");
};

TEST_F(VertexCsvTest, ThreePropertySchemaGivesKeysAndRecordsByteForByte) {
  // The header order differs from the schema order (_oid, name, age); cells reach their properties
  // by column name, and the oid comes from column N-1 = 2.
  const std::filesystem::path path = csv("name,age,_oid\nbob,30,9\ncarol,,7\n");
  ASSERT_TRUE(build(path, person_schema()).ok());

  // vid = 3 << 55 | oid; the key ends with its complement, big-endian. The
  // record: version 1, one bitmap byte (age is bit 0, mask 0x80), the vid
  // and the name's offset and length, age when present, then "bob"/"carol".
  const std::vector<SstEntry> expected = {
      {{0, 0, 0, 7, 0, 0, 0, 3, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF6},
       {1, 0, 0, 0, 0x00, 9, 0, 0, 0, 0, 0, 0x80, 0x01, 0, 0, 0, 0, 3, 0, 0, 0, 30, 0, 0, 0, 'b', 'o', 'b'}},
      {{0, 0, 0, 7, 0, 0, 0, 3, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8},
       {1, 0, 0, 0, 0x80, 7, 0, 0, 0, 0, 0, 0x80, 0x01, 0, 0, 0, 0, 5, 0, 0, 0, 'c', 'a', 'r', 'o', 'l'}},
  };
  // The rows keep file order, bob (oid 9) before carol (oid 7): each key ends in the vid's
  // complement, so a larger oid sorts first and descending oids are the accepted order.
  EXPECT_EQ(only_sst(), expected);
  // Ties the literal bytes to the encoders, so a change in either one fails here.
  EXPECT_EQ(expected[0],
            expected_entry(person_schema(), kTypeBits | 9, {Value::String("bob"), Value::Int32(30)}));

  const std::vector<std::string> lines = logs_->take();
  const std::string quoted = text::quoted(path.native());
  const std::vector<std::string> info = messages_at(lines, "INFO");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "start processing csv file " + quoted);
  // A clean run reports zero for each of the four skip causes, and rows read equals rows written.
  EXPECT_EQ(info[1],
            "csv file " + quoted +
                ": 2 rows read, 2 written, 0 skipped (0 csv parse errors, 0 conversion failures, 0 keys "
                "out of order, 0 encoding failures)");
  // The SST takes a random version-4 UUID name, so the test reads the name back rather than
  // predicting it.
  const std::string sst_name = list_files(sst_folder()).at(0).filename().string();
  EXPECT_THAT(sst_name,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sst"));
  EXPECT_THAT(info[2], MatchesRegex("finished processing csv file .*, generated sst file \"" + sst_name +
                                    "\" time usage = [0-9.]+(s|ms|µs|ns)"));
  // The logged schema shows graph_id 0 while the keys use 7, because the keys take their graph id
  // from the build argument.
  EXPECT_THAT(
      messages_at(lines, "DEBUG"),
      ElementsAre(HasSubstr("given vertex schema = VertexSchemaMsg { graph_id: 0, vertex_type_id: 3,")));
  // One trace line per data row, in file order, with the raw cells before conversion; carol's
  // empty age appears as an empty string.
  EXPECT_THAT(messages_at(lines, "TRACE"), ElementsAre("find record CsvRecord([\"bob\", \"30\", \"9\"])",
                                                       "find record CsvRecord([\"carol\", \"\", \"7\"])"));
  EXPECT_TRUE(messages_at(lines, "ERROR").empty());
}

// N = 3 properties, so the oid is read from column 2 by position rather than by header name; the
// values 9 and 7 in id become the oids.
TEST_F(VertexCsvTest, HeaderWithoutOidStillGivesTheOidFromFieldNMinusOne) {
  // Nothing in the header is named _oid: the oid is the third field.
  ASSERT_TRUE(build(csv("name,age,id\nbob,30,9\neve,4,7\n"), person_schema()).ok());
  EXPECT_THAT(
      only_sst(),
      ElementsAre(expected_entry(person_schema(), kTypeBits | 9, {Value::String("bob"), Value::Int32(30)}),
                  expected_entry(person_schema(), kTypeBits | 7, {Value::String("eve"), Value::Int32(4)})));
}

TEST_F(VertexCsvTest, OnlyTheLowFiftyBitsOfTheOidCount) {
  // 2^50 + 5 gives the vid of oid 5.
  ASSERT_TRUE(build(csv("name,age,_oid\nx,,1125899906842629\n"), person_schema()).ok());
  // The empty age cell becomes Value(), the null, which expected_entry encodes with the age null
  // bit set.
  EXPECT_THAT(only_sst(),
              ElementsAre(expected_entry(person_schema(), kTypeBits | 5, {Value::String("x"), Value()})));
}

// Keys must be strictly ascending, and since a key ends in the complemented vid, oids must
// strictly descend. 9,9,5 refuses only the repeated 9; 1,2,3 keeps 1 and refuses 2 and 3.
TEST_F(VertexCsvTest, KeysOutOfOrderAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    const char* rows;
    std::vector<uint64_t> written;
    size_t refusals;
    uint64_t first_refused;  // the oid of row b, the first refused row
  };
  const Case cases[] = {
      {"repeated oid", "a,,9\nb,,9\nc,,5\n", {9, 5}, 1, 9},
      {"increasing oids", "a,,1\nb,,2\nc,,3\n", {1}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's SST, so only_sst finds exactly this case's file.
    for (const auto& f : list_files(sst_folder())) std::filesystem::remove(f);
    ASSERT_TRUE(build(csv(std::string("name,age,_oid\n") + c.rows), person_schema()).ok());

    const std::vector<SstEntry> entries = only_sst();
    ASSERT_EQ(entries.size(), c.written.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].key, VertexKey(kTypeBits | c.written[i]).encode(kGraphId));
    }
    const std::vector<std::string> errors = messages_at(logs_->take(), "ERROR");
    ASSERT_EQ(errors.size(), c.refusals);
    // Rebuilds row b's key and value so their byte lists can be matched inside the error text.
    const SstEntry refused =
        expected_entry(person_schema(), kTypeBits | c.first_refused, {Value::String("b"), Value()});
    // Only the first refusal is checked in full; in both cases it is row b.
    EXPECT_EQ(errors[0],
              "sst writer put vertex_kv error: Invalid argument: Keys must be added in strict ascending "
              "order.,\nrecord: CsvRecord([\"b\", \"\", \"" +
                  std::to_string(c.first_refused) + "\"])\nkey: " + text::byte_list(refused.key) +
                  ", val: " + text::byte_list(refused.value));
  }
}

// A header-only file still creates the sst folder, yet keeps no file, and the build reports
// success.
TEST_F(VertexCsvTest, HeaderOnlyLeavesNoFileAndSucceeds) {
  const std::filesystem::path path = csv("name,age,_oid\n");
  ASSERT_TRUE(build(path, person_schema()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(sst_folder()));
  EXPECT_TRUE(list_files(sst_folder()).empty());
  const std::vector<std::string> info = messages_at(logs_->take(), "INFO");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_THAT(info[1], HasSubstr(": 0 rows read, 0 written, 0 skipped"));
  // The closing INFO line says why no file is kept, in place of naming an sst file.
  EXPECT_THAT(info[2], MatchesRegex("csv file " + text::quoted(path.native()) +
                                    " produced no entries, so no sst file is kept \\(time usage = .*\\)"));
}

TEST_F(VertexCsvTest, RowWithOneFieldTooFewIsSkipped) {
  ASSERT_TRUE(build(csv("name,age,_oid\nbob,30,9\ncarol,7\ndave,1,3\n"), person_schema()).ok());
  EXPECT_THAT(
      only_sst(),
      ElementsAre(expected_entry(person_schema(), kTypeBits | 9, {Value::String("bob"), Value::Int32(30)}),
                  expected_entry(person_schema(), kTypeBits | 3, {Value::String("dave"), Value::Int32(1)})));
  const std::vector<std::string> lines = logs_->take();
  EXPECT_THAT(
      messages_at(lines, "ERROR"),
      ElementsAre("csv parse error: CSV error: record 2 (line: 3, byte: 23): found record with 2 fields, "
                  "but the previous record has 3 fields"));
  // The malformed row is still counted in rows read: 3 read = 2 written + 1 skipped.
  EXPECT_THAT(
      messages_at(lines, "INFO"),
      ::testing::Contains(HasSubstr(": 3 rows read, 2 written, 1 skipped (1 csv parse errors, 0 conversion "
                                    "failures, 0 keys out of order, 0 encoding failures)")));
}

// Each case puts a different middle row between two good rows and checks whether only that row is
// dropped.
TEST_F(VertexCsvTest, CellThatDoesNotConvertDropsOnlyItsRow) {
  // [_oid, name (string), age (int32, nullable), score (int64)]
  const common::VertexSchemaMsg schema =
      schema_of({{"_oid", "uint64"}, {"name", "string"}, {"age", "int32", true}, {"score", "int64"}});
  struct Case {
    const char* name;
    const char* middle_row;
    const char* error;  // empty: the row converts
  };
  const Case cases[] = {
      {"not a number", "b,abc,20,7",
       "VALUE_TRANSFORM_ERROR: Fail to parse int: invalid digit found in string."},
      {"empty cell, not nullable", "b,2,,7",
       "VALUE_TRANSFORM_ERROR: empty value for the property \"score\", which is not nullable."},
      {"empty string cell is a value", ",2,20,7", ""},
      {"empty nullable cell is null", "b,,20,7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : list_files(sst_folder())) std::filesystem::remove(f);
    // Row a (oid 9) and row c (oid 5) surround the middle row's oid 7, so the order is descending
    // whether or not the middle row is written.
    ASSERT_TRUE(
        build(csv(std::string("name,age,score,_oid\na,1,10,9\n") + c.middle_row + "\nc,3,30,5\n"), schema)
            .ok());
    const SstEntry first =
        expected_entry(schema, kTypeBits | 9, {Value::String("a"), Value::Int32(1), Value::Int64(10)});
    const SstEntry last =
        expected_entry(schema, kTypeBits | 5, {Value::String("c"), Value::Int32(3), Value::Int64(30)});
    const std::vector<std::string> errors = messages_at(logs_->take(), "ERROR");
    // A non-empty error means the middle row must be dropped on its own, with rows a and c still
    // written.
    if (*c.error != '\0') {
      EXPECT_THAT(only_sst(), ElementsAre(first, last));
      std::string record = "CsvRecord([";
      std::string_view row = c.middle_row;
      // Rebuilds the middle row's CsvRecord text by quoting each comma-separated cell, empty cells
      // included, to match the logged row.
      for (size_t start = 0;;) {
        const size_t comma = row.find(',', start);
        if (start != 0) record += ", ";
        // For the last cell comma is npos, so comma - start wraps to a huge count and substr takes
        // the rest of the row.
        record += text::quoted(row.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      record += "])";
      EXPECT_THAT(errors, ElementsAre("convert string to target value failed, row = " + record +
                                      ", error = " + c.error));
    } else {
      // Both passing cases write all three rows: an empty string cell is the empty string, and an
      // empty nullable cell is null.
      EXPECT_EQ(only_sst().size(), 3u);
      EXPECT_TRUE(errors.empty());
    }
  }
}

TEST_F(VertexCsvTest, MissingCsvFileCreatesNothing) {
  const std::filesystem::path missing = dir_.path() / "missing.csv";
  const Status s = build(missing, person_schema());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrorCode::IoError(text::quoted(missing.native())));
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"),
              ElementsAre(text::quoted(missing.native()) + " not exist!"));
  // The existence check fails before anything is created, so not even the tmp dir exists
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(tmp_dir()));
}

TEST_F(VertexCsvTest, HeaderThatDoesNotFitTheSchemaFailsAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::string header;
    common::VertexSchemaMsg schema;
    std::string message;  // after the quoted path
  };
  // Every message quotes the path of person.csv, the name csv() always writes.
  const std::string q = text::quoted((dir_.path() / "person.csv").native());
  const Case cases[] = {
      {"property without a column", "name,years,_oid", person_schema(),
       "csv file " + q + " has no header column for the property \"age\""},
      {"fewer columns than properties", "name,age", person_schema(),
       "csv file " + q +
           " has 2 header columns, but its vertex schema has 3 properties and the oid is read from "
           "column 2"},
      {"empty file", "", person_schema(),
       "csv file " + q +
           " has 0 header columns, but its vertex schema has 3 properties and the oid is read from "
           "column 2"},
      {"schema without properties", "name", schema_of({}),
       "the vertex schema for csv file " + q + " has no properties"},
      // The index rows would take the oid from the column named _oid, the
      // vertices from column N-1.
      {"_oid elsewhere than at N-1", "_oid,name,age", person_schema(),
       "csv file " + q +
           ": the header names _oid at column 0, but the oid is read from column 2 (the last of the vertex "
           "type's 3 properties)"},
      {"_oid twice, once at N-1", "name,age,_oid,_oid", person_schema(),
       "csv file " + q +
           ": the header names _oid at columns 2 and 3, but the oid is read from column 2 (the last of the vertex "
           "type's 3 properties)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty-file case writes no bytes at all, which gives 0 header columns.
    const Status s = build(csv(c.header.empty() ? "" : c.header + "\nbob,30,9\n"), c.schema);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), ErrorCode::SchemaNotMatch(c.message));
    EXPECT_TRUE(list_files(sst_folder()).empty());
  }
}

// A directory named dir.csv passes the existence check, so the sst folder gets created before
// reading fails with IoError; no partial file may remain.
TEST_F(VertexCsvTest, FailuresAfterTheWriterOpenedLeaveNoFile) {
  // A directory passes the existence check but cannot be read as CSV.
  const std::filesystem::path folder = dir_.path() / "dir.csv";
  std::filesystem::create_directory(folder);
  const Status s = build(folder, person_schema());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_TRUE(std::filesystem::is_directory(sst_folder()));
  EXPECT_TRUE(list_files(sst_folder()).empty());
}

TEST_F(VertexCsvTest, NullWhoseBitBelongsToAnotherPositionIsRefused) {
  // The record holds [vid, properties except _oid] while the null bits are
  // numbered by schema position; without _oid in front the two differ, and
  // a null must not be marked in a neighbour's bit.
  struct Case {
    const char* name;
    common::VertexSchemaMsg schema;
    const char* csv;
    std::vector<std::vector<Value>> written;  // vid first
    std::vector<std::string> refused;         // quoted property names
  };
  const common::VertexSchemaMsg no_oid =
      schema_of({{"name", "string"}, {"age", "int32", true}, {"score", "int64"}});
  const common::VertexSchemaMsg oid_last =
      schema_of({{"a", "int32", true}, {"b", "int32", true}, {"_oid", "uint64"}});
  const Case cases[] = {
      {"no _oid property",
       no_oid,
       "name,age,score\na,1,9\nb,,7\nc,3,5\n",
       {{Value::UInt64(kTypeBits | 9), Value::String("a"), Value::Int32(1), Value::Int64(9)},
        {Value::UInt64(kTypeBits | 5), Value::String("c"), Value::Int32(3), Value::Int64(5)}},
       {"\"age\""}},
      {"_oid last",
       oid_last,
       "a,b,_oid\n1,2,9\n,2,7\n1,,5\n",
       {{Value::UInt64(kTypeBits | 9), Value::Int32(1), Value::Int32(2)}},
       {"\"a\"", "\"b\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : list_files(sst_folder())) std::filesystem::remove(f);
    ASSERT_TRUE(build(csv(c.csv), c.schema).ok());
    std::vector<SstEntry> expected;
    // The expected records use the map built from the same schema, so their bitmap bytes match the
    // builder's output.
    const kv::NullIndexMap nulls = CodeUtil::generate_null_index_map(c.schema.properties());
    for (const std::vector<Value>& values : c.written) {
      Result<kv::Bytes> record = kv::encode_value(1, values, nulls);
      ASSERT_TRUE(record.ok());
      // The key is rebuilt from values[0], the vid, which every written row puts first.
      expected.push_back({VertexKey(values[0].as_uint64()).encode(kGraphId), *record});
    }
    EXPECT_EQ(only_sst(), expected);
    const std::vector<std::string> errors = messages_at(logs_->take(), "ERROR");
    ASSERT_EQ(errors.size(), c.refused.size());
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_THAT(errors[i],
                  MatchesRegex("encode vertex record failed, row = CsvRecord\\(.*\\), error = ENCODE_FAIL: "
                               "the property " +
                               c.refused[i] + " is null, but .*"));
    }
  }
}

TEST_F(VertexCsvTest, OutputFolderFaultsAreErrors) {
  // import_tmp_dir absent.
  const ConfigManager no_tmp = [] {
    Result<ConfigManager> c = ConfigManager::from_toml_text(
        "[import]\ncsv_delimiter = \",\"\ncsv_quote = '\"'\ncsv_escape = '\\'\n");
    return std::move(c).value();
  }();
  const std::filesystem::path path = csv("name,age,_oid\nbob,30,9\n");
  Status s = VertexCSV::build_sst(path, no_tmp, kGraphId, person_schema());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorCode::Kind::ConfigNotFound);

  // The sst folder's name is taken by a file.
  std::filesystem::create_directories(tmp_dir());
  // A regular file at the sst folder's path makes creating the folder fail with an IoError that
  // carries the OS error text.
  std::ofstream(sst_folder()) << "not a folder";
  s = build(path, person_schema());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(s.error().message(), HasSubstr("(os error"));
}

// The suite name ends in DeathTest, so gtest runs these tests before the others.
class VertexCsvDeathTest : public VertexCsvTest {};

// A bad property cell drops only its row, but an oid that does not parse stops the process; -5
// fails because the oid is read as an unsigned number.
TEST_F(VertexCsvDeathTest, OidThatIsNotAnUnsignedNumberStopsTheProcess) {
  struct Case {
    const char* oid;
    const char* failure;
  };
  const Case cases[] = {
      {"abc", "Fail to parse int: invalid digit found in string"},
      {"-5", "Fail to parse int: invalid digit found in string"},
      {"", "Fail to parse int: cannot parse integer from empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    const std::filesystem::path path = csv(std::string("name,age,_oid\nbob,30,") + c.oid + "\n");
    // EXPECT_EXIT runs the build in a child process and matches the stop message against its
    // stderr as a regex.
    EXPECT_EXIT((void)build(path, person_schema()), ::testing::ExitedWithCode(kStopExitStatus),
                std::string("vertex oid should be able to parsed into type u64: ") + c.failure);
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
