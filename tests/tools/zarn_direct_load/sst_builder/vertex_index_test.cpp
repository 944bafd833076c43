#include "tools/zarn_direct_load/sst_builder/vertex_index.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_type/value.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"

namespace velmora::zarn_direct_load {
namespace {

// The vertex type id of the schemas, also used for the type bits of the vid that normal_key
// appends.
constexpr uint32_t kVertexType = 3;

using namespace test_support;
using testing_util::kGraphId;
using ::testing::ElementsAre, ::testing::HasSubstr, ::testing::MatchesRegex;

// key_type sets how primary-key cells are read, whatever type the property itself has.
common::VertexSchemaMsg vertex_schema(std::initializer_list<Prop> props, const char* key_type = "int64") {
  common::VertexSchemaMsg schema = test_support::vertex_schema(kVertexType, "person", props);
  schema.set_key_type(key_type);
  return schema;
}

// [_oid, id (int64), name (string), age (int64, nullable)]
common::VertexSchemaMsg person_schema(const char* key_type = "int64") {
  return vertex_schema({{"_oid", "uint64"}, {"id", "int64"}, {"name", "string"}, {"age", "int64", true}}, key_type);
}

// The key text of a byte list: decimal numbers joined by ", ".
std::string key_text(const kv::Bytes& key) {
  // byte_list wraps the list in one character at each end; substr drops both, leaving only the
  // decimal numbers.
  std::string list = text::byte_list(key);
  return list.substr(1, list.size() - 2);
}

kv::Bytes pk_key(uint16_t index_id, Value value) {
  // pk_key and normal_key differ only in the third argument, 7 against 5, which appears as the
  // sixth key byte in pk_text and normal_text.
  Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 7, index_id, std::span(&value, 1));
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : kv::Bytes{};
}

kv::Bytes normal_key(uint16_t index_id, const std::vector<Value>& values, uint64_t oid) {
  Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 5, index_id, values);
  EXPECT_TRUE(key.ok());
  if (!key.ok()) return {};
  // Appends the complemented vid as 8 big-endian bytes: 3 << 55 OR the oid's low 50 bits, then
  // complemented. For oid 42 the tail is 254, 127, 255, 255, 255, 255, 255, 213, since 213 = 255 -
  // 42.
  put_fixed64_be(*key, ~((uint64_t{kVertexType} << 55) | (oid & ((uint64_t{1} << 50) - 1))));
  return *key;
}

// Like sst_config but with a chosen one-character delimiter; the quote and escape are the same.
ConfigManager config_with_delimiter(const std::filesystem::path& tmp_dir, char delimiter) {
  std::string toml = "[import]\ncsv_delimiter = \"";
  toml += delimiter;
  toml += "\"\ncsv_quote = '\"'\ncsv_escape = '\\'\ntmp_dir = '" + tmp_dir.native() + "'\n";
  Result<ConfigManager> config = ConfigManager::from_toml_text(toml);
  EXPECT_TRUE(config.ok());
  return std::move(config).value();
}

class VertexIndexTest : public ::testing::Test {
 protected:
  std::filesystem::path tmp_dir() const { return dir_.path() / "tmp"; }
  // Each index writes into its own folder named after the index, so the encoded files of different
  // indexes never share a folder.
  std::filesystem::path index_folder(const char* name) const { return tmp_dir() / "indexes" / name; }
  std::filesystem::path csv(std::string_view bytes, const std::string& name = "person.csv") const {
    return dir_.write(name, bytes);
  }

  Status pk(const std::filesystem::path& path, const common::VertexSchemaMsg& schema,
            const common::IndexSchemaMsg& index) {
    return VertexCSV::encode_pkoid_index(path, config_, kGraphId, schema, index);
  }
  Status normal(const std::filesystem::path& path, const common::VertexSchemaMsg& schema,
                const common::IndexSchemaMsg& index) {
    return VertexCSV::encode_normal_index(path, config_, kGraphId, schema, index);
  }

  TempDir dir_;
  // Declared after dir_ because tmp_dir() reads it; tests may replace config_ to switch the
  // dialect.
  ConfigManager config_ = testing_util::sst_config(tmp_dir());
  std::shared_ptr<test_support::LogCapture> logs_ = capture_logs("tools=trace");
};

TEST_F(VertexIndexTest, WorkedExamplesInBothDialects) {
  // Graph 7, vertex type 3, the vertex with _oid 42: its primary key (index
  // 3) holds 42, its age (normal index 4) 30.
  const std::string pk_text = "0, 0, 0, 7, 0, 7, 0, 3, 128, 0, 0, 0, 0, 0, 0, 42";
  const std::string normal_text =
      "0, 0, 0, 7, 0, 5, 0, 4, 128, 0, 0, 0, 0, 0, 0, 30, 254, 127, 255, 255, 255, 255, 255, 213";
  struct Case {
    char delimiter;
    std::string pk_file;
    std::string normal_file;
  };
  // A comma delimiter makes the writer quote the key field; '|' does not; a
  // digit as delimiter quotes the fields that hold it.
  const Case cases[] = {
      {',', "\"" + pk_text + "\",42\n", "\"" + normal_text + "\"\n"},
      {'|', pk_text + "|42\n", normal_text + "\n"},
      {'7', "\"" + pk_text + "\"742\n", "\"" + normal_text + "\"\n"},
  };
  // The int64 values are big-endian with the sign bit flipped, so 42 gives 128, 0, …, 42. With '7'
  // as the delimiter, the key text holds a 7 and is quoted, while 42 is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delimiter);
    // Replacing config_ changes the dialect for the encoder calls that follow, because pk() and
    // normal() pass config_.
    config_ = config_with_delimiter(tmp_dir(), c.delimiter);
    std::string input = "_oid|id|name|age\n42|42|bob|30\n";
    // The same input is rewritten in the case's delimiter.
    std::replace(input.begin(), input.end(), '|', c.delimiter);
    // The name part-00003.csv makes the output names part-00003_pk_id.csv and
    // part-00003_idx_age.csv.
    const std::filesystem::path path = csv(input, "part-00003.csv");
    // Drops earlier logs, so info holds only this case's six lines, three per encoder call.
    logs_->take();

    ASSERT_TRUE(pk(path, person_schema(), index_schema("pk_id", 3, {"id"}, true)).ok());
    EXPECT_EQ(read_file(index_folder("pk_id") / "part-00003_pk_id.csv"), c.pk_file);
    ASSERT_TRUE(normal(path, person_schema(), index_schema("idx_age", 4, {"age"}, false)).ok());
    EXPECT_EQ(read_file(index_folder("idx_age") / "part-00003_idx_age.csv"), c.normal_file);

    const std::string quoted = text::quoted(path.native());
    const std::vector<std::string> info = messages_at(logs_->take(), "INFO");
    ASSERT_EQ(info.size(), 6u);
    EXPECT_EQ(info[0], "start encoding vertex csv file " + quoted);
    EXPECT_EQ(info[1], "csv file " + quoted + ": 1 rows read, 1 written, 0 skipped (0 csv parse errors, 0 write errors)");
    // The primary-key run's closing line reads "finished encoding csv file", the normal run's
    // "finished encoding vertex csv file".
    EXPECT_THAT(info[2], MatchesRegex("finished encoding csv file .*, time usage = [0-9.]+(s|ms|µs|ns)"));
    EXPECT_EQ(info[3], "start encoding vertex csv file " + quoted);
    EXPECT_THAT(info[5], MatchesRegex("finished encoding vertex csv file .*, time usage = [0-9.]+(s|ms|µs|ns)"));
  }
  // Ties the literal texts to the key encoders, so a change in either one fails here.
  EXPECT_EQ(key_text(pk_key(3, Value::Int64(42))), pk_text);
  EXPECT_EQ(key_text(normal_key(4, {Value::Int64(30)}, 42)), normal_text);
}

TEST_F(VertexIndexTest, FileNameIsTheNameUpToItsFirstDot) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/data/person/part-00003.csv", "part-00003_idx.csv"},
      {"part-00003.sorted.csv", "part-00003_idx.csv"},  // stem() would keep ".sorted"
      {"person.part1.csv", "person_idx.csv"},
      {"person.csv", "person_idx.csv"},                  // the same file as person.part1.csv
      {"noext", "noext_idx.csv"},
      {"dir/.hidden.csv", "_idx.csv"},
      {"dir/trailing/", "trailing_idx.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The name is the last path component up to its first dot, then _ and the index name; a
    // leading dot leaves an empty name, and a trailing slash uses the folder before it.
    EXPECT_EQ(encoded_index_file_name(c.path, "idx"), c.name);
  }
  // "/" has no name component, so no file name is given.
  EXPECT_EQ(encoded_index_file_name("/", "idx"), std::nullopt);

  // Through the encoder: several dots in the input name.
  const std::filesystem::path path = csv("_oid,id,name,age\n1,1,a,2\n", "person.2024.01.csv");
  // person.2024.01.csv gives person_pk.csv, its name up to the first dot.
  ASSERT_TRUE(pk(path, person_schema(), index_schema("pk", 1, {"id"}, true)).ok());
  EXPECT_THAT(list_files(index_folder("pk")), ElementsAre(index_folder("pk") / "person_pk.csv"));
}

TEST_F(VertexIndexTest, PrimaryKeyFieldsFollowTheKeyType) {
  struct Case {
    const char* name;
    const char* key_type;
    std::vector<const char*> properties;
    const char* csv;  // header _oid,id,name,age
    std::vector<std::vector<std::string>> records;
  };
  const Case cases[] = {
      {"int64 -1 flips to 127, 255, ...", "int64", {"id"}, "9,-1,a,1\n",
       {{key_text(pk_key(1, Value::Int64(-1))), "9"}}},
      {"string key, empty cell still a record", "string", {"name"}, "9,1,,1\n8,2,bo,1\n",
       {{key_text(pk_key(1, Value::String(""))), "9"}, {key_text(pk_key(1, Value::String("bo"))), "8"}}},
      // The string key_type wins over the property's own int64 type.
      {"string key over an int64 property", "string", {"id"}, "9,17,a,1\n",
       {{key_text(pk_key(1, Value::String("17"))), "9"}}},
      {"two properties give two key fields", "int64", {"id", "age"}, "9,5,a,6\n",
       {{key_text(pk_key(1, Value::Int64(5))), key_text(pk_key(1, Value::Int64(6))), "9"}}},
      // The _oid cell is copied as it is.
      {"oid text unchanged", "int64", {"id"}, "+0009,5,a,6\n", {{key_text(pk_key(1, Value::Int64(5))), "+0009"}}},
  };
  // With '|' no key text needs quoting, so the expected rows are plain joins.
  config_ = config_with_delimiter(tmp_dir(), '|');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::IndexSchemaMsg index = index_schema("pk", 1, {}, true);
    for (const char* p : c.properties) index.add_properties()->set_property_name(p);
    std::string input = std::string("_oid,id,name,age\n") + c.csv;
    std::replace(input.begin(), input.end(), ',', '|');
    ASSERT_TRUE(pk(csv(input), person_schema(c.key_type), index).ok());
    std::string expected;
    for (const auto& record : c.records) {
      // Key fields come first in property order, each as its own field, and the _oid text comes
      // last.
      for (size_t i = 0; i < record.size(); ++i) expected += (i ? "|" : "") + record[i];
      expected += "\n";
    }
    EXPECT_EQ(read_file(index_folder("pk") / "person_pk.csv"), expected);
  }
  // index_id 65,539 is written as index id 3.
  ASSERT_TRUE(pk(csv("_oid|id|name|age\n9|5|a|6\n"), person_schema(), index_schema("pk", 65539, {"id"}, true)).ok());
  EXPECT_EQ(read_file(index_folder("pk") / "person_pk.csv"), key_text(pk_key(3, Value::Int64(5))) + "|9\n");
}

TEST_F(VertexIndexTest, NormalKeyEndsWithTheComplementedVid) {
  config_ = config_with_delimiter(tmp_dir(), '|');
  // Two vertices with equal values, and an _oid above 2^50 - 1 (2^50 + 7
  // keeps its low 50 bits, 7).
  const std::filesystem::path path = csv("_oid|id|name|age\n9|1|ann|30\n8|2|ann|30\n1125899906842631|3|al|-4\n");
  ASSERT_TRUE(normal(path, person_schema(), index_schema("by_name_age", 2, {"name", "age"}, false)).ok());
  const kv::Bytes first = normal_key(2, {Value::String("ann"), Value::Int64(30)}, 9);
  const kv::Bytes second = normal_key(2, {Value::String("ann"), Value::Int64(30)}, 8);
  const kv::Bytes third = normal_key(2, {Value::String("al"), Value::Int64(-4)}, 7);
  EXPECT_EQ(read_file(index_folder("by_name_age") / "person_by_name_age.csv"),
            key_text(first) + "\n" + key_text(second) + "\n" + key_text(third) + "\n");
  // Equal index values give equal key prefixes; only the last 8 bytes, the complemented vids, tell
  // the two vertices apart.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end() - 8, second.begin()));
  EXPECT_NE(kv::Bytes(first.end() - 8, first.end()), kv::Bytes(second.end() - 8, second.end()));
}

TEST_F(VertexIndexTest, HeaderOnlyGivesAnEmptyFileAndSkipsBadRecords) {
  // A header-only file still leaves an empty encoded file, unlike the vertex builder, which keeps
  // none.
  ASSERT_TRUE(normal(csv("_oid,id,name,age\n"), person_schema(), index_schema("idx", 1, {"id"}, false)).ok());
  EXPECT_EQ(read_file(index_folder("idx") / "person_idx.csv"), "");
  // An unsupported key type is only met at a data row.
  ASSERT_TRUE(pk(csv("_oid,id,name,age\n"), person_schema("uuid"), index_schema("pk", 1, {"id"}, true)).ok());
  EXPECT_EQ(read_file(index_folder("pk") / "person_pk.csv"), "");

  logs_->take();
  // With ',' as the delimiter every key text holds commas, so each written key is quoted.
  ASSERT_TRUE(normal(csv("_oid,id,name,age\n9,1,a,2\n8,1\n7,3,c,4\n"), person_schema(),
                     index_schema("idx", 1, {"id"}, false))
                  .ok());
  EXPECT_EQ(read_file(index_folder("idx") / "person_idx.csv"),
            "\"" + key_text(normal_key(1, {Value::Int64(1)}, 9)) + "\"\n\"" +
                key_text(normal_key(1, {Value::Int64(3)}, 7)) + "\"\n");
  const std::vector<std::string> lines = logs_->take();
  // Byte 25 is where the row 8,1 starts: 17 bytes of header plus 8 of 9,1,a,2.
  EXPECT_THAT(messages_at(lines, "ERROR"),
              ElementsAre("csv parse error: CSV error: record 2 (line: 3, byte: 25): found record with 2 fields, "
                          "but the previous record has 4 fields"));
  EXPECT_THAT(messages_at(lines, "INFO"),
              ::testing::Contains(HasSubstr(": 3 rows read, 2 written, 1 skipped (1 csv parse errors, 0 write errors)")));
}

TEST_F(VertexIndexTest, BadCellFailsTheFileAndRemovesIt) {
  struct Case {
    const char* name;
    bool primary;
    const char* key_type;
    std::vector<const char*> properties;
    const char* bad_row;
    ErrorCode error;
  };
  const Case cases[] = {
      {"int64 primary key not a number", true, "int64", {"id"}, "8,x,b,1",
       ErrorCode::ValueTransformError("Fail to parse int: invalid digit found in string")},
      {"normal value not a number", false, "int64", {"age"}, "8,2,b,old",
       ErrorCode::ValueTransformError("Fail to parse int: invalid digit found in string")},
      {"normal _oid not a number", false, "int64", {"age"}, "-8,2,b,1",
       ErrorCode::ValueTransformError("Fail to parse int: invalid digit found in string")},
      // A null has no index binary.
      {"normal value empty and nullable", false, "int64", {"age"}, "8,2,b,",
       ErrorCode::UnsupportedIndexValueType("None")},
      {"normal value empty, not nullable", false, "int64", {"id"}, "8,,b,1",
       ErrorCode::ValueTransformError("empty value for the property \"id\", which is not nullable")},
  };
  // Unlike a parse error, a bad cell fails the whole file with its ErrorCode and removes the
  // partly written file. -8 fails because _oid is read as unsigned, and an empty nullable age
  // fails because a null has no index binary.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::IndexSchemaMsg index = index_schema("idx", 1, {}, c.primary);
    for (const char* p : c.properties) index.add_properties()->set_property_name(p);
    const std::filesystem::path path = csv(std::string("_oid,id,name,age\n9,1,a,1\n") + c.bad_row + "\n7,3,c,3\n");
    logs_->take();
    const Status s = c.primary ? pk(path, person_schema(c.key_type), index) : normal(path, person_schema(), index);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_TRUE(list_files(index_folder("idx")).empty());
    EXPECT_THAT(messages_at(logs_->take(), "ERROR"),
                ::testing::Contains(MatchesRegex("(convert string to target value|encode index key) failed, row = "
                                                 "CsvRecord\\(.*\\), error = .* file=.*person\\.csv\" line=3")));
  }
}

TEST_F(VertexIndexTest, SchemaAndNameFaultsWriteNothing) {
  const std::string q = text::quoted((dir_.path() / "person.csv").native());
  struct Case {
    const char* name;
    const char* csv;
    common::IndexSchemaMsg index;
    ErrorCode error;
  };
  const Case cases[] = {
      {"index property without a column", "_oid,id,name\n1,2,3\n", index_schema("idx", 1, {"age"}, false),
       ErrorCode::SchemaNotMatch("csv file " + q + " has no column \"age\" for the index \"idx\"")},
      {"no _oid column", "oid,id,name,age\n1,2,3,4\n", index_schema("idx", 1, {"id"}, true),
       ErrorCode::SchemaNotMatch("csv file " + q + " has no column \"_oid\" for the index \"idx\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = csv(c.csv);
    const Status s =
        c.index.is_primary_key() ? pk(path, person_schema(), c.index) : normal(path, person_schema(), c.index);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_TRUE(list_files(index_folder("idx")).empty());
  }

  // A server-given index name must stay one folder inside "indexes".
  const std::filesystem::path path = csv("_oid,id,name,age\n9,1,a,1\n");
  // Covers empty and dot-only names, a path separator and an embedded NUL; std::string("nul\0x",
  // 5) keeps the NUL that a C string would end at.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../escape"),
                                std::string("a/b"), std::string("nul\0x", 5)}) {
    SCOPED_TRACE(text::quoted(bad));
    EXPECT_FALSE(is_safe_folder_name(bad));
    common::IndexSchemaMsg index = index_schema("", 1, {"id"}, true);
    index.set_index_name(bad);
    const Status s = pk(path, person_schema(), index);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), ErrorCode::InvalidSchemaInfo("index name " + text::quoted(bad) +
                                                      " cannot be used as a folder name"));
  }
  // "../escape" would have made <import_tmp_dir>/escape.
  EXPECT_FALSE(std::filesystem::exists(tmp_dir() / "escape"));
  // Names that only start with dots, or that hold non-ASCII letters, stay accepted.
  for (const char* good : {"idx_age", "..a", "a.b", "名前"}) EXPECT_TRUE(is_safe_folder_name(good)) << good;

  const std::filesystem::path missing = dir_.path() / "missing.csv";
  const Status s = normal(missing, person_schema(), index_schema("idx", 1, {"id"}, false));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrorCode::IoError(text::quoted(missing.native())));
  // The missing input fails with IoError before any encoded file is made.
  EXPECT_FALSE(std::filesystem::exists(index_folder("idx") / "missing_idx.csv"));
}

class VertexIndexDeathTest : public VertexIndexTest {};

// A stop runs no destructor, so the encoder removes its encoded file first:
// the sort step must not find an empty file of a stopped run.
TEST_F(VertexIndexDeathTest, StopsLeaveNoEncodedFile) {
  struct Case {
    const char* name;
    common::IndexSchemaMsg index;
    const char* message;
  };
  const Case cases[] = {
      {"unsupported primary key type, at the first row", index_schema("pk", 1, {"id"}, true),
       "doesn't support primary key of type Int64"},
      {"index property that the vertex type lacks", index_schema("idx", 2, {"height"}, false),
       "index property \"height\" is not a property of the vertex type"},
  };
  const std::filesystem::path path = csv("_oid,id,name,age\n9,1,a,1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses key type "Int64", which the first case expects to be refused as unsupported at the
    // first row.
    const auto run = [&] {
      return c.index.is_primary_key() ? pk(path, person_schema("Int64"), c.index)
                                      : normal(path, person_schema("Int64"), c.index);
    };
    EXPECT_EXIT((void)run(), ::testing::ExitedWithCode(kStopExitStatus), c.message);
    // The child process removes its file before stopping; the parent then checks that the index
    // folder holds nothing.
    EXPECT_TRUE(list_files(index_folder(c.index.index_name().c_str())).empty());
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
