/*
 * Tests ConfigManager, which parses TOML into a flat map keyed "<section>_<entry>". It covers
 * parse errors, lookups through get (which prints a not-found line) and find (which prints
 * nothing), the ConfigValue kinds and accessors, deep copies, and reading files through create.
 * Typed reads with get_value_into are checked for the kinds and ranges they accept, and in death
 * tests for the exact message and the kStopExitStatus exit on a wrong kind, an out-of-range value
 * or an absent key. Error messages are checked never to echo a value's bytes.
 */
#include "tools/common/config_manager/config_manager.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/util/process_stop.h"

namespace velmora {
namespace {

// A parse failure is recorded as a test failure before the value is taken.
ConfigManager parse_or_die(std::string_view text) {
  Result<ConfigManager> config = ConfigManager::from_toml_text(text);
  if (!config.ok()) ADD_FAILURE() << config.error().to_string();
  return std::move(config).value();
}

// get() with standard output captured; returns what it printed.
std::string printed_by_get(const ConfigManager& config, std::string_view key, ConfigValue* out) {
  testing::internal::CaptureStdout();
  *out = config.get(key);
  return testing::internal::GetCapturedStdout();
}

class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    // The process id and a per-process counter keep file names distinct between parallel test
    // processes and between files of one process.
    path_ =
        (std::filesystem::path(testing::TempDir()) /
         ("config_manager_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".toml"))
            .string();
    std::ofstream(path_, std::ios::binary) << contents;
  }
  // The file is removed when the TempFile goes out of scope, even when the test fails.
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(ConfigManagerTest, FlattensSectionAndEntryNames) {
  ConfigManager config = parse_or_die(R"(
[server]
user = "root"
connection_timeout = 30
)");
  // Section server and entry user join with an underscore into the key server_user.
  const ConfigValue user = config.get("server_user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user.as_string(), "root");
  const ConfigValue timeout = config.get("server_connection_timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout.kind(), ConfigValue::Kind::kInteger);
  EXPECT_EQ(config.get_value_into<uint32_t>("server_connection_timeout"), 30u);
}

TEST(ConfigManagerTest, FlattensOneLevelOnly) {
  // A sub-table written as a dotted header, as an inline table or through
  // dotted keys is stored whole under "<section>_<name>"; arrays stay whole.
  const char* docs[] = {
      "[import]\n[import.csv]\ndelimiter = \",\"\n",
      "[import]\ncsv = { delimiter = \",\" }\n",
      "[import]\ncsv.delimiter = \",\"\n",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    ConfigManager config = parse_or_die(doc);
    // All three spellings give one table under import_csv rather than a flattened
    // import_csv_delimiter key.
    const ConfigValue csv = config.get("import_csv");
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv.kind(), ConfigValue::Kind::kTable);
    EXPECT_EQ(csv["delimiter"].as_string(), ",");

    ConfigValue missing;
    // get prints the not-found line on standard output and returns an empty value.
    EXPECT_EQ(printed_by_get(config, "import_csv_delimiter", &missing),
              "config import_csv_delimiter not found\n");
    EXPECT_FALSE(missing);
  }

  ConfigManager config = parse_or_die("[s]\nlist = [1, \"two\", [3]]\n");
  const ConfigValue list = config.get("s_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list.kind(), ConfigValue::Kind::kArray);
  // Elements of mixed kinds, a nested array among them, count as three entries of one array.
  EXPECT_EQ(list.size(), 3u);
}

TEST(ConfigManagerTest, ValuesGiveOnlyTheirOwnKind) {
  ConfigManager config = parse_or_die(R"(
[v]
text = "30"
number = 30
yes = true
ratio = 0.5
day = 2024-03-05
list = ["a"]
table = { k = 1 }
)");
  // A std::nullopt field expects that accessor to give nothing for the key.
  struct Case {
    const char* key;
    ConfigValue::Kind kind;
    std::optional<std::string_view> text;
    std::optional<int64_t> integer;
    std::optional<bool> boolean;
    size_t size;
  };
  // Only the accessor of a value's own kind gives a result, so the string "30" gives no integer.
  // size() counts array elements and table entries and is 0 for scalars.
  const Case cases[] = {
      {"v_text", ConfigValue::Kind::kString, "30", std::nullopt, std::nullopt, 0},
      {"v_number", ConfigValue::Kind::kInteger, std::nullopt, 30, std::nullopt, 0},
      {"v_yes", ConfigValue::Kind::kBoolean, std::nullopt, std::nullopt, true, 0},
      {"v_ratio", ConfigValue::Kind::kFloat, std::nullopt, std::nullopt, std::nullopt, 0},
      {"v_day", ConfigValue::Kind::kDate, std::nullopt, std::nullopt, std::nullopt, 0},
      {"v_list", ConfigValue::Kind::kArray, std::nullopt, std::nullopt, std::nullopt, 1},
      {"v_table", ConfigValue::Kind::kTable, std::nullopt, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ConfigValue value = config.get(c.key);
    EXPECT_EQ(value.kind(), c.kind);
    EXPECT_EQ(value.as_string(), c.text);
    EXPECT_EQ(value.as_integer(), c.integer);
    EXPECT_EQ(value.as_boolean(), c.boolean);
    EXPECT_EQ(value.size(), c.size);
  }
  // Looking into nothing, past the end or into a value of another kind gives
  // nothing.
  EXPECT_FALSE(config.get("v_list")[1]);
  EXPECT_FALSE(config.get("v_list")["k"]);
  EXPECT_FALSE(config.get("v_table")[0]);
  EXPECT_FALSE(config.get("v_table")["absent"]);
  const ConfigValue nothing;
  EXPECT_EQ(nothing.kind(), ConfigValue::Kind::kNone);
  EXPECT_FALSE(nothing.as_string().has_value());
  EXPECT_FALSE(nothing[0]);
  EXPECT_EQ(nothing.size(), 0u);
}

TEST(ConfigManagerTest, LaterNameInByteOrderWinsACollision) {
  // "a" + "b_c" and "a_b" + "c" both flatten to "a_b_c". The section a_b is
  // written first here so that file order and byte order disagree.
  ConfigManager config = parse_or_die(R"(
[a_b]
c = "from a_b"
[a]
b_c = "from a"
)");
  // "a" sorts before "a_b" because it is a prefix of it, so the expected value shows that the
  // entry from section a_b, last in byte order, replaces the other one.
  EXPECT_EQ(config.get_value_into<std::string>("a_b_c"), "from a_b");
}

TEST(ConfigManagerTest, EmptyDocumentsGiveEmptyMaps) {
  // Empty text, a lone comment and sections without entries all parse and leave no keys.
  const char* docs[] = {"", "# only a comment\n", "[server]\n[import]\n"};
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    ConfigManager config = parse_or_die(doc);
    ConfigValue node;
    EXPECT_EQ(printed_by_get(config, "server_user", &node), "config server_user not found\n");
    EXPECT_FALSE(node);
  }
}

TEST(ConfigManagerTest, FindLooksUpWithoutTheNotFoundLine) {
  ConfigManager config = parse_or_die("[sort]\nraw_csv_dir = \"./raw\"\n");
  testing::internal::CaptureStdout();
  const ConfigValue present = config.find("sort_raw_csv_dir");
  const ConfigValue absent = config.find("sort_run_dir");
  // Nothing is printed for either key, the absent one included.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(present.as_string(), "./raw");
  EXPECT_FALSE(absent);
}

TEST(ConfigManagerTest, RejectsBadDocuments) {
  struct Case {
    const char* doc;
    const char* message;
  };
  // In the last case, column 18 is the first character after the closing quote: password takes
  // columns 1 to 8 and the quoted value 12 to 16. The message therefore gives only the position
  // and a fixed text.
  const Case cases[] = {
      // A top-level entry must be a section.
      {"pool_size = 4\n", "CONFIG_FILE_ERROR: top-level entry \"pool_size\" is an integer, not a table."},
      {"[[servers]]\nhost = \"a\"\n",
       "CONFIG_FILE_ERROR: top-level entry \"servers\" is an array, not a table."},
      // Not TOML at all.
      {"[server\n", nullptr},
      // Bytes that are not UTF-8 inside a string.
      {"[s]\na = \"\xff\"\n", nullptr},
      // The password's own bytes must not come back in the message: toml++
      // would say "saw 'h'" here.
      {"[server]\npassword = \"abc\" hunter2\n",
       "CONFIG_FILE_ERROR: not valid TOML at line 2, column 18: Error while parsing key-value pair."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<ConfigManager> config = ConfigManager::from_toml_text(c.doc);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().kind(), ErrorCode::Kind::ConfigFileError);
    // A null expected message means only the error kind is checked; the parser's own wording is
    // not pinned.
    if (c.message != nullptr) {
      EXPECT_EQ(config.error().to_string(), c.message);
    }
  }
}

TEST(ConfigManagerTest, CopiesAreDeep) {
  auto original = std::make_unique<ConfigManager>(parse_or_die(R"(
[s]
list = ["a", "b"]
table = { k = "v" }
)"));
  ConfigManager copy(*original);
  // Comparing the element's data pointers shows that the copy owns its own string storage.
  EXPECT_NE(copy.get("s_list")[1].as_string()->data(), original->get("s_list")[1].as_string()->data());
  original.reset();
  // Under ASan a shallow copy fails here.
  const ConfigValue list = copy.get("s_list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list[1].as_string(), "b");
  EXPECT_EQ(copy.get("s_table")["k"].as_string(), "v");
}

// Edge values: u32_max is 2^32 - 1 and u32_over is 2^32, one past what uint32_t holds; i64_max and
// i64_min are the int64_t limits.
constexpr char kTypedDoc[] = R"(
[v]
zero = 0
thirty = 30
neg = -1
u32_max = 4294967295
u32_over = 4294967296
i64_max = 9223372036854775807
i64_min = -9223372036854775808
text_thirty = "30"
float_thirty = 30.0
one = 1
text_true = "true"
yes = true
no = false
text = "hello"
empty = ""
list = [1]
)";

TEST(ConfigManagerTest, GetValueIntoAcceptsItsKindAndRange) {
  ConfigManager config = parse_or_die(kTypedDoc);
  EXPECT_EQ(config.get_value_into<uint64_t>("v_zero"), 0u);
  // A non-negative integer fits uint64_t, so the largest TOML integer reads back unchanged.
  EXPECT_EQ(config.get_value_into<uint64_t>("v_i64_max"), 9223372036854775807u);
  EXPECT_EQ(config.get_value_into<uint32_t>("v_zero"), 0u);
  EXPECT_EQ(config.get_value_into<uint32_t>("v_u32_max"), 4294967295u);
  EXPECT_EQ(config.get_value_into<int64_t>("v_neg"), -1);
  EXPECT_EQ(config.get_value_into<int64_t>("v_i64_min"), INT64_MIN);
  EXPECT_EQ(config.get_value_into<int64_t>("v_i64_max"), INT64_MAX);
  EXPECT_EQ(config.get_value_into<std::string>("v_text"), "hello");
  EXPECT_EQ(config.get_value_into<std::string>("v_empty"), "");
  EXPECT_TRUE(config.get_value_into<bool>("v_yes"));
  EXPECT_FALSE(config.get_value_into<bool>("v_no"));
}

// The expected messages name the key, the type asked for and the kind found.
TEST(ConfigManagerDeathTest, GetValueIntoStopsOnWrongKindOrRange) {
  ConfigManager config = parse_or_die(kTypedDoc);
  struct Case {
    const char* what;
    std::function<void()> read;
    const char* message;  // the whole of standard error
  };
  const Case cases[] = {
      {"u64 rejects a negative integer", [&] { (void)config.get_value_into<uint64_t>("v_neg"); },
       "config v_neg: expected a 64-bit unsigned integer, found an integer out of range"},
      {"u32 rejects -1", [&] { (void)config.get_value_into<uint32_t>("v_neg"); },
       "config v_neg: expected a 32-bit unsigned integer, found an integer out of range"},
      {"u32 rejects max + 1", [&] { (void)config.get_value_into<uint32_t>("v_u32_over"); },
       "config v_u32_over: expected a 32-bit unsigned integer, found an integer out of range"},
      {"a string is not a number", [&] { (void)config.get_value_into<uint32_t>("v_text_thirty"); },
       "config v_text_thirty: expected a 32-bit unsigned integer, found a string"},
      {"a string is not a signed number", [&] { (void)config.get_value_into<int64_t>("v_text_thirty"); },
       "config v_text_thirty: expected a 64-bit signed integer, found a string"},
      {"a float is not an integer", [&] { (void)config.get_value_into<uint64_t>("v_float_thirty"); },
       "config v_float_thirty: expected a 64-bit unsigned integer, found a float"},
      {"a float is not a signed integer", [&] { (void)config.get_value_into<int64_t>("v_float_thirty"); },
       "config v_float_thirty: expected a 64-bit signed integer, found a float"},
      {"an integer is not a bool", [&] { (void)config.get_value_into<bool>("v_one"); },
       "config v_one: expected a boolean, found an integer"},
      {"a string is not a bool", [&] { (void)config.get_value_into<bool>("v_text_true"); },
       "config v_text_true: expected a boolean, found a string"},
      {"a number is not a string", [&] { (void)config.get_value_into<std::string>("v_thirty"); },
       "config v_thirty: expected a string, found an integer"},
      {"an array is not a string", [&] { (void)config.get_value_into<std::string>("v_list"); },
       "config v_list: expected a string, found an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each message sits between ^ and \n$, so it must be the whole of standard error; none of the
    // messages holds a regex special character.
    EXPECT_EXIT(c.read(), testing::ExitedWithCode(kStopExitStatus), std::string("^") + c.message + "\n$");
  }
}

TEST(ConfigManagerDeathTest, StopMessageNeverShowsTheValue) {
  ConfigManager config = parse_or_die("[server]\npassword = \"hunter2\"\n");
  // The message names the key and the two kinds only, never the value.
  EXPECT_EXIT((void)config.get_value_into<uint64_t>("server_password"),
              testing::ExitedWithCode(kStopExitStatus),
              "^config server_password: expected a 64-bit unsigned integer, found a string\n$");
}

TEST(ConfigManagerDeathTest, AbsentKeyPrintsNotFoundThenStops) {
  // The expected regex needs the not-found line first, then a further line for the stop message.
  ConfigManager config = parse_or_die("[server]\nuser = \"root\"\n");
  // Standard output is sent to standard error so that the death test sees
  // both, in order; the not-found line must be out before the process ends.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        (void)config.get_value_into<bool>("import_do_sort_csv");
      },
      testing::ExitedWithCode(kStopExitStatus), "^config import_do_sort_csv not found\n.+\n$");
}

TEST(ConfigManagerTest, CreateReadsAFile) {
  TempFile file("[performance]\npool_size = 8\n[log]\nenable_file = true\n");
  ConfigManager config = ConfigManager::create(file.path());
  EXPECT_EQ(config.get_value_into<uint64_t>("performance_pool_size"), 8u);
  EXPECT_TRUE(config.get_value_into<bool>("log_enable_file"));
}

TEST(ConfigManagerDeathTest, CreateStopsOnUnreadableOrInvalidFile) {
  std::string missing =
      (std::filesystem::path(testing::TempDir()) / "config_manager_test_no_such.toml").string();
  // A missing file stops, and the message carries IO_ERROR and the system's error text.
  EXPECT_EXIT(ConfigManager::create(missing), testing::ExitedWithCode(kStopExitStatus),
              "^cannot read config file \".*no_such.toml\": IO_ERROR: .*No such file or directory");

  // A folder exists but cannot be read as a file, so it stops too.
  EXPECT_EXIT(ConfigManager::create(testing::TempDir()), testing::ExitedWithCode(kStopExitStatus),
              "^cannot read config file");

  TempFile bad("[server]\nuser = root\n");
  // Column 8 is where the unquoted value begins: user takes columns 1 to 4 and = sits at column 6.
  EXPECT_EXIT(ConfigManager::create(bad.path()), testing::ExitedWithCode(kStopExitStatus),
              "^invalid config file \".*\": CONFIG_FILE_ERROR: not valid TOML at line 2, column 8: ");

  // The quoted value holds bytes the parser rejects; the expected message is pinned only up to the
  // line.
  TempFile not_utf8("[server]\nuser = \"r\xc3\x28t\"\n");
  EXPECT_EXIT(ConfigManager::create(not_utf8.path()), testing::ExitedWithCode(kStopExitStatus),
              "^invalid config file .*CONFIG_FILE_ERROR: not valid TOML at line 2");
}

}  // namespace
}  // namespace velmora
