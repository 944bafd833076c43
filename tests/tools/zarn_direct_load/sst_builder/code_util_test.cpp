/*
 * Tests the CodeUtil helpers: building CSV readers and writers from the configured import dialect,
 * the dialect check, mapping CSV headers and property lists, property types, null index maps, the
 * CSV name test, SST file metadata and last_component. Each test writes its inputs into a TempDir
 * and builds a ConfigManager from TOML text. The check, the reader builder and the writer builder
 * are expected to refuse the same bad dialects with the same words. The death tests expect exit
 * with kStopExitStatus and a message naming the config key or the path.
 */
#include "tools/zarn_direct_load/sst_builder/code_util.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "support/temp_dir.h"

namespace velmora::zarn_direct_load {
namespace {

using namespace test_support;
using ::testing::ElementsAre;

// A TOML parse failure is reported as a test failure that shows the parse error.
ConfigManager config_of(std::string_view toml) {
  Result<ConfigManager> config = ConfigManager::from_toml_text(toml);
  if (!config.ok()) ADD_FAILURE() << config.error().to_string();
  return std::move(config).value();
}

// Pipe delimiter, single-quote quote and backslash escape; the TOML text "\\" gives one backslash.
const char* const kPipeDialect = R"(
[import]
csv_delimiter = "|"
csv_quote = "'"
csv_escape = "\\"
)";

PropertyList properties_of(std::initializer_list<std::tuple<const char*, const char*, bool>> list) {
  PropertyList out;
  for (const auto& [name, type, nullable] : list) {
    common::PropertyMsg* p = out.Add();
    p->set_property_name(name);
    p->set_property_type(type);
    p->set_nullable(nullable);
  }
  return out;
}

// Flattens every field of every record into one list. A record that fails adds one "error: ..."
// entry, and reading goes on with the next record; the loop ends when read_record reports no more
// records.
std::vector<std::string> all_fields(CsvReader& reader) {
  std::vector<std::string> out;
  CsvRecord record;
  for (;;) {
    Result<bool> r = reader.read_record(record);
    if (!r.ok()) {
      out.push_back("error: " + r.error().message());
      continue;
    }
    if (!*r) break;
    for (std::string_view f : record) out.emplace_back(f);
  }
  return out;
}

TEST(CodeUtilTest, ReaderUsesTheConfiguredDialect) {
  TempDir dir;
  const ConfigManager config = config_of(kPipeDialect);
  // The quoted 'a|b' keeps its pipe, and in 'x\'y' the backslash escapes the quote, giving x'y.
  Result<CsvReader> reader = CodeUtil::build_csv_reader(dir.write("v.csv", "id|name|note\n1|'a|b'|'x\\'y'\n"), config);
  ASSERT_TRUE(reader.ok());
  Result<std::span<const std::string_view>> headers = reader->headers();
  ASSERT_TRUE(headers.ok());
  EXPECT_THAT(*headers, ElementsAre("id", "name", "note"));
  EXPECT_THAT(all_fields(*reader), ElementsAre("1", "a|b", "x'y"));
}

TEST(CodeUtilTest, OnlyTheFirstByteOfADialectTextCounts) {
  TempDir dir;
  // "||" gives '|'; "§" (C2 A7) contributes only C2, which then splits "a§b"
  // into "a" and the invalid "\xA7b".
  const ConfigManager config = config_of(R"(
[import]
csv_delimiter = "||"
csv_quote = "\"x"
csv_escape = "§"
)");
  // The quote "\"x" gives '"', so "1|2" stays one field.
  Result<CsvReader> reader = CodeUtil::build_csv_reader(dir.write("v.csv", "a|b\n\"1|2\"|3\n"), config);
  ASSERT_TRUE(reader.ok());
  EXPECT_THAT(all_fields(*reader), ElementsAre("1|2", "3"));

  const ConfigManager multi = config_of(R"(
[import]
csv_delimiter = "§"
csv_quote = "'"
csv_escape = "\\"
)");
  // The delimiter is the single byte C2, so the header "h\xC2i" splits into h and i, and
  // "a\xC2\xA7b" splits into a and "\xA7b". The second record starts at byte 4, after h, C2, i and
  // LF, and its field 1 is invalid UTF-8; a failing record adds only its error.
  Result<CsvReader> split = CodeUtil::build_csv_reader(dir.write("w.csv", "h\xC2i\na\xC2\xA7" "b\n"), multi);
  ASSERT_TRUE(split.ok());
  Result<std::span<const std::string_view>> headers = split->headers();
  ASSERT_TRUE(headers.ok());
  EXPECT_THAT(*headers, ElementsAre("h", "i"));
  const std::vector<std::string> rows = all_fields(*split);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            "error: CSV error: record 1 (line: 2, byte: 4): invalid UTF-8 in field 1 at byte 0 of the field");
}

TEST(CodeUtilTest, OpenFailuresNameThePath) {
  TempDir dir;
  const ConfigManager config = config_of(kPipeDialect);
  // The quotes in the file name show that the message quotes the path with text::quoted; the
  // reader's to_string adds the IO_ERROR prefix and a final period.
  const std::filesystem::path missing = dir.path() / "no \"such\".csv";
  Result<CsvReader> reader = CodeUtil::build_csv_reader(missing, config);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_EQ(reader.error().to_string(), "IO_ERROR: failed to build csv reader for file " + text::quoted(missing.native()) +
                                            ", No such file or directory (os error 2).");

  const std::filesystem::path bad_dir = dir.path() / "absent" / "x.csv";
  Result<CsvWriter> writer = CodeUtil::build_csv_writer(bad_dir, config);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().message(), "failed to build csv writer for file " + text::quoted(bad_dir.native()) +
                                          ", No such file or directory (os error 2)");
}

TEST(CodeUtilTest, WriterUsesTheConfiguredDialect) {
  TempDir dir;
  const ConfigManager config = config_of(kPipeDialect);
  // The existing content is replaced by the writer, not appended to.
  const std::filesystem::path path = dir.write("idx.csv", "to be replaced");
  {
    Result<CsvWriter> writer = CodeUtil::build_csv_writer(path, config);
    ASSERT_TRUE(writer.ok());
    // Fields that hold the delimiter or the quote are quoted, and an inner quote is doubled
    // ('it''s') even though the escape is a backslash; "0, 0, 7" holds commas, not the delimiter,
    // so it stays bare.
    ASSERT_TRUE(writer->write_record({"0, 0, 7", "a|b", "it's"}).ok());
    ASSERT_TRUE(writer->flush().ok());
  }
  EXPECT_EQ(read_file(path), "0, 0, 7|'a|b'|'it''s'\n");
}

TEST(CodeUtilDeathTest, DialectKeyMissingEmptyOrNotTextStops) {
  TempDir dir;
  const std::filesystem::path path = dir.write("v.csv", "a\n");
  struct StopCase {
    const char* toml;
    const char* message;
  };
  const StopCase cases[] = {
      {"[import]\ncsv_delimiter = \",\"\ncsv_escape = \"\\\\\"\n", "import_csv_quote"},
      {"[import]\ncsv_delimiter = \"\"\ncsv_quote = \"'\"\ncsv_escape = \"\\\\\"\n", "import_csv_delimiter"},
      {"[import]\ncsv_delimiter = \",\"\ncsv_quote = \"'\"\ncsv_escape = 5\n", "import_csv_escape"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.message);
    const ConfigManager config = config_of(c.toml);
    EXPECT_EXIT((void)CodeUtil::build_csv_reader(path, config), ::testing::ExitedWithCode(kStopExitStatus),
                c.message);
    EXPECT_EXIT((void)CodeUtil::build_csv_writer(dir.path() / "w.csv", config),
                ::testing::ExitedWithCode(kStopExitStatus), c.message);
    EXPECT_EXIT(CodeUtil::check_csv_dialect(config), ::testing::ExitedWithCode(kStopExitStatus), c.message);
  }
}

// The driver's check before any work, and every reader and writer the
// builders open, refuse the same dialects with the same words.
TEST(CodeUtilDeathTest, RefusedDialectStopsNamingTheKeys) {
  TempDir dir;
  const std::filesystem::path path = dir.write("v.csv", "a\n");
  struct Refused {
    const char* delimiter;  // TOML basic-string contents
    const char* quote;
    const char* escape;
    const char* message;
  };
  const Refused cases[] = {
      {R"(\u0000)", "'", R"(\\)",
       "config import_csv_delimiter is the NUL byte \\(0x00\\), which cannot separate fields: the dialect bytes are "
       "passed to the sorter as program arguments, and no program argument can hold a NUL byte"},
      {",", "'", R"(\u0000)", "config import_csv_escape is the NUL byte \\(0x00\\), which cannot escape bytes"},
      {R"(\n)", "'", R"(\\)",
       "config import_csv_delimiter is a line end \\(LF\\), which cannot also separate fields"},
      {R"(\r)", "'", R"(\\)", "config import_csv_delimiter is a line end \\(CR\\)"},
      {",", R"(\n)", R"(\\)", "config import_csv_quote is a line end \\(LF\\), which cannot also quote fields"},
      {",", R"(\r)", R"(\\)", "config import_csv_quote is a line end \\(CR\\)"},
      {",", "'", R"(\n)",
       "config import_csv_escape is a line end \\(LF\\), which cannot also escape bytes in quoted fields, since "
       "records end at CR, LF or CR LF"},
      {",", "'", R"(\r\n)", "config import_csv_escape is a line end \\(CR\\)"},
      {"|", "|", R"(\\)",
       "config import_csv_delimiter and import_csv_quote give the same byte '\\|'; the delimiter must differ from "
       "the quote and the escape \\(the quote may equal the escape\\)"},
      {";", "'", ";", "config import_csv_delimiter and import_csv_escape give the same byte ';'"},
      // Only first bytes count: "§" and "§x" both give C2.
      {"§", "§x", R"(\\)", "config import_csv_delimiter and import_csv_quote give the same byte 0xC2"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.message);
    const ConfigManager config = config_of(fmt::format("[import]\ncsv_delimiter = \"{}\"\ncsv_quote = \"{}\"\n"
                                                       "csv_escape = \"{}\"\n",
                                                       c.delimiter, c.quote, c.escape));
    EXPECT_EXIT(CodeUtil::check_csv_dialect(config), ::testing::ExitedWithCode(kStopExitStatus), c.message);
    EXPECT_EXIT((void)CodeUtil::build_csv_reader(path, config), ::testing::ExitedWithCode(kStopExitStatus),
                c.message);
    EXPECT_EXIT((void)CodeUtil::build_csv_writer(dir.path() / "w.csv", config),
                ::testing::ExitedWithCode(kStopExitStatus), c.message);
  }

  // A quote equal to the escape is the doubled-quote dialect.
  const ConfigManager doubled = config_of("[import]\ncsv_delimiter = \",\"\ncsv_quote = \"'\"\ncsv_escape = \"'\"\n");
  // A quote equal to the escape passes the check and returns normally; in the reader, '' inside a
  // quoted field reads as one quote.
  CodeUtil::check_csv_dialect(doubled);
  Result<CsvReader> reader = CodeUtil::build_csv_reader(dir.write("d.csv", "h\n'it''s'\n"), doubled);
  ASSERT_TRUE(reader.ok());
  EXPECT_THAT(all_fields(*reader), ElementsAre("it's"));
}

TEST(CodeUtilTest, ColumnMappingsTakeTheFirstExactHeader) {
  // " age" keeps its blank and does not match; "name" appears twice.
  const std::vector<std::string_view> headers = {"name", " age", "Name", "name", "score"};
  const PropertyList properties =
      properties_of({{"name", "string", false}, {"age", "int32", true}, {"score", "double", false},
                     {"name", "string", false}, {"_oid", "uint64", false}});

  // For each property, the mapping holds the index of the first header equal to its name byte for
  // byte: name gives 0 twice, score gives 4, and age (only " age" exists) and _oid (no header)
  // give nullopt.
  Result<ColumnMapping> mapping = CodeUtil::build_column_mapping(headers, properties);
  ASSERT_TRUE(mapping.ok());
  EXPECT_EQ(*mapping, (ColumnMapping{0, std::nullopt, 4, 0, std::nullopt}));

  Result<ColumnNameMapping> names = CodeUtil::build_column_name_mapping(headers, properties);
  ASSERT_TRUE(names.ok());
  // The name mapping holds only the matched names, once each.
  EXPECT_EQ(*names, (ColumnNameMapping{{"name", 0}, {"score", 4}}));
  EXPECT_EQ(names->find(std::string_view("score"))->second, 4u);  // searchable without a copy
}

TEST(CodeUtilTest, PropertyTypesAndTheirNameMapping) {
  const PropertyList properties = properties_of(
      {{"_oid", "uint64", false}, {"age", "INT32", true}, {"name", "string", false}, {"odd", "no such type", false}});
  Result<std::vector<ValueType>> types = CodeUtil::build_property_type(properties);
  ASSERT_TRUE(types.ok());
  // Type names match without regard to case ("INT32" gives Int32), and an unknown type name gives
  // Empty rather than an error.
  EXPECT_EQ(*types, (std::vector<ValueType>{ValueType::Kind::Uint64, ValueType::Kind::Int32, ValueType::Kind::String,
                                            ValueType::Kind::Empty}));

  google::protobuf::RepeatedPtrField<common::IndexPropertyMsg> index;
  index.Add()->set_property_name("name");
  index.Add()->set_property_name("age");
  // Only the index properties appear, each keyed by its name; the lookup of that name is exact, so
  // adding "Age" stops the run.
  const PropertyTypeNameMapping by_name = CodeUtil::build_property_type_name_mapping(properties, index);
  EXPECT_EQ(by_name, (PropertyTypeNameMapping{{"name", ValueType::Kind::String}, {"age", ValueType::Kind::Int32}}));

  index.Add()->set_property_name("Age");
  EXPECT_EXIT((void)CodeUtil::build_property_type_name_mapping(properties, index),
              ::testing::ExitedWithCode(kStopExitStatus), "index property \"Age\"");
}

TEST(CodeUtilTest, NullIndexMapNumbersNullablePropertiesInOrder) {
  const kv::NullIndexMap map =
      CodeUtil::generate_null_index_map(properties_of({{"a", "int32", true}, {"b", "int32", false}, {"c", "string", true}}));
  // Each nullable property gets the next slot in property order: a at position 0 gets slot 0, and
  // c at position 2 gets slot 1; b is not nullable and so has no slot.
  EXPECT_EQ(map, (kv::NullIndexMap{{0, 0}, {2, 1}}));
  EXPECT_FALSE(map.has_slot(1));

  const kv::NullIndexMap none =
      CodeUtil::generate_null_index_map(properties_of({{"a", "int32", false}, {"b", "int32", false}}));
  EXPECT_TRUE(none.empty());
}

TEST(CodeUtilTest, IsCsvLooksAtTheLastComponent) {
  TempDir dir;
  for (const char* name : {"data.csv", "data.CSV", "data.csv.bak", ".csv", "datacsv"}) dir.write(name, "");
  std::filesystem::create_directory(dir.path() / "folder.csv");
  std::filesystem::create_symlink(dir.path() / "data.csv", dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "gone.csv", dir.path() / "dangling.csv");

  struct IsCsvCase {
    std::string path;
    bool expected;
  };
  const std::string d = dir.path().native();
  // The last component must end in lowercase ".csv"; trailing slashes, a final "." and doubled
  // slashes are ignored, and a folder named *.csv counts as well.
  const IsCsvCase cases[] = {
      {d + "/data.csv", true},       {d + "/data.CSV", false},   {d + "/data.csv.bak", false},
      {d + "/.csv", true},           {d + "/datacsv", false},    {d + "/folder.csv", true},
      {d + "/folder.csv/", true},    {d + "/folder.csv/.", true}, {d + "//data.csv", true},
      {d + "/link", false},  // the link's own name counts, not its target's
  };
  for (const IsCsvCase& c : cases) {
    SCOPED_TRACE(c.path);
    Result<bool> r = CodeUtil::is_csv(c.path);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }

  // A path that does not exist gives an IoError, and so does a dangling link whose own name ends
  // in .csv, so existence is checked through the link.
  for (const std::string& missing : {d + "/nope.csv", d + "/dangling.csv"}) {
    Result<bool> r = CodeUtil::is_csv(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorCode::Kind::IoError);
    EXPECT_EQ(r.error().message(), "file at path " + text::quoted(missing) + " does NOT exist");
  }
}

TEST(CodeUtilDeathTest, IsCsvStopsWithoutAUsableName) {
  TempDir dir;
  // A file name that is not UTF-8, and "/", which has no file name, both stop the run instead of
  // returning an error.
  const std::filesystem::path bad = dir.write("bad\xFF.csv", "");
  EXPECT_EXIT((void)CodeUtil::is_csv(bad), ::testing::ExitedWithCode(kStopExitStatus), "not valid UTF-8");
  EXPECT_EXIT((void)CodeUtil::is_csv("/"), ::testing::ExitedWithCode(kStopExitStatus), "has no file name");
}

TEST(CodeUtilTest, FileMetaDescribesAnSstFile) {
  TempDir dir;
  struct MetaCase {
    std::string name;
    std::string content;
    std::string file_name;
    uint32_t crc;
  };
  const MetaCase cases[] = {
      {"abc.sst", "0123456789", "abc", 0xA684C7C6},
      {"e.sst", "", "e", 0},
      {"check.sst", "123456789", "check", 0xCBF43926},  // the CRC-32 check value
      {"5b0c0b0e-0000-4000-8000-000000000000_edge_prefix.sst", "x", "5b0c0b0e-0000-4000-8000-000000000000_edge_prefix",
       0x8CDC1683},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // file_name is the name without ".sst", checksum is the CRC-32 of the content (0 for empty
    // content), file_size is the byte count, and aux_value stays 0.
    Result<query::ImportFileMeta> meta = CodeUtil::get_file_meta(dir.write(c.name, c.content));
    ASSERT_TRUE(meta.ok()) << meta.error().to_string();
    EXPECT_EQ(meta->file_name(), c.file_name);
    EXPECT_EQ(meta->checksum(), c.crc);
    EXPECT_EQ(meta->file_size(), c.content.size());
    EXPECT_EQ(meta->aux_value(), 0u);
  }

  Result<query::ImportFileMeta> missing = CodeUtil::get_file_meta(dir.path() / "gone.sst");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("(os error 2)"));
}

TEST(CodeUtilDeathTest, FileMetaStopsOnANameThatIsNotAnSstName) {
  TempDir dir;
  // A name without the .sst ending, and "..", which has no file name, both stop the run.
  EXPECT_EXIT((void)CodeUtil::get_file_meta(dir.write("data.csv", "")), ::testing::ExitedWithCode(kStopExitStatus),
              "does not end with \"\\.sst\"");
  EXPECT_EXIT((void)CodeUtil::get_file_meta(dir.path() / ".."), ::testing::ExitedWithCode(kStopExitStatus),
              "has no file name");
}

TEST(CodeUtilTest, LastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string_view> expected;
  };
  // Trailing slashes and a final "." are dropped before the last name is taken; empty, root-only
  // and dot-only paths, and any path ending in "..", give nullopt, while "..." counts as an
  // ordinary name.
  const Case cases[] = {
      {"a/b.csv", "b.csv"}, {"b.csv", "b.csv"}, {"a/b/", "b"},   {"a/b//", "b"},       {"a/b/.", "b"},
      {"a//b", "b"},        {"./a", "a"},       {"/a", "a"},     {"...", "..."},       {"a/./", "a"},
      {"", std::nullopt},   {"/", std::nullopt}, {"//", std::nullopt}, {".", std::nullopt}, {"./", std::nullopt},
      {"/.", std::nullopt}, {"..", std::nullopt}, {"a/..", std::nullopt}, {"a/../", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CodeUtil::last_component(c.path), c.expected);
  }
}

}  // namespace
}  // namespace velmora::zarn_direct_load
