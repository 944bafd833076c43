#include "tools/zarn_direct_load/sst_builder/index_csv.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_type/value.h"
#include "common/util/process_stop.h"
#include "common/util/text.h"
#include "scripts/run_script.h"
#include "store/kv/utils/code_util.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"
#include "tools/zarn_direct_load/sst_builder/vertex_index.h"

namespace velmora::zarn_direct_load {
namespace {

constexpr uint32_t kVertexType = 3;
constexpr uint64_t kTypeBits = uint64_t{kVertexType} << 55;

using namespace test_support;
using testing_util::kGraphId;
using ::testing::ElementsAre, ::testing::HasSubstr, ::testing::MatchesRegex;

// The key of the worked example: graph 7, primary-key index 3, Int64 42.
const kv::Bytes kExampleKey = {0, 0, 0, 7, 0, 7, 0, 3, 128, 0, 0, 0, 0, 0, 0, 42};
constexpr std::string_view kExampleKeyText = "0,0,0,7,0,7,0,3,128,0,0,0,0,0,0,42";

kv::Bytes complemented_vid(uint64_t vid) {
  kv::Bytes out;
  put_fixed64_be(out, ~vid);
  return out;
}

common::VertexSchemaMsg vertex_schema() {
  common::VertexSchemaMsg schema =
      test_support::vertex_schema(kVertexType, "person", {{"_oid", "uint64"}, {"id", "int64"}, {"name", "string"}});
  schema.set_key_type("int64");
  return schema;
}

class IndexCsvTest : public ::testing::Test {
 protected:
  std::filesystem::path tmp_dir() const { return dir_.path() / "tmp"; }
  std::filesystem::path sst_folder() const { return tmp_dir() / "sst"; }
  std::filesystem::path csv(std::string_view bytes) const { return dir_.write("sorted.csv", bytes); }

  Status pkoid(const std::filesystem::path& path) {
    return IndexCSV::build_sst_pkoid(path, config_, vertex_schema(), index_schema("pk", 3, {"id"}, true));
  }
  Status normal(const std::filesystem::path& path) { return IndexCSV::build_sst_normal(path, config_); }

  std::vector<SstEntry> only_sst() const {
    const std::vector<std::filesystem::path> files = list_files(sst_folder());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    return read_sst(files[0]);
  }
  void clear_sst_folder() const {
    for (const auto& f : list_files(sst_folder())) std::filesystem::remove(f);
  }

  TempDir dir_;
  ConfigManager config_ = testing_util::sst_config(tmp_dir());
  std::shared_ptr<test_support::LogCapture> logs_ = capture_logs("tools=trace");
};

TEST_F(IndexCsvTest, WorkedExampleForBothKinds) {
  // The header holds a key text too; it never becomes an entry.
  const std::string header = "\"0,0,0,7,0,7,0,3,0\",1\n";
  const std::filesystem::path path = csv(header + "\"" + std::string(kExampleKeyText) + "\",42\n");
  ASSERT_TRUE(pkoid(path).ok());
  EXPECT_THAT(only_sst(), ElementsAre(SstEntry{kExampleKey, {0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD5}}));

  const std::vector<std::string> lines = logs_->take();
  const std::string quoted = text::quoted(path.native());
  const std::vector<std::string> info = messages_at(lines, "INFO");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "start processing csv file " + quoted);
  EXPECT_EQ(info[1], "csv file " + quoted +
                         ": 1 rows read, 1 written, 0 skipped (0 csv parse errors, 0 bad key texts, 0 keys out of "
                         "order)");
  const std::string sst_name = list_files(sst_folder()).at(0).filename().string();
  EXPECT_THAT(sst_name, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sst"));
  EXPECT_THAT(info[2], MatchesRegex("finished processing csv file .*, generated sst file \"" + sst_name +
                                    "\", time usage = [0-9.]+(s|ms|µs|ns)"));
  EXPECT_THAT(messages_at(lines, "DEBUG"),
              ElementsAre(HasSubstr("given index schema = IndexSchemaMsg { index_id: 3, index_name: \"pk\",")));
  EXPECT_THAT(messages_at(lines, "TRACE"),
              ElementsAre("find record CsvRecord([\"" + std::string(kExampleKeyText) + "\", \"42\"])"));

  // The same key text as the only field of a normal-index file: value 00.
  clear_sst_folder();
  ASSERT_TRUE(normal(csv("index_key\n\"" + std::string(kExampleKeyText) + "\"\n")).ok());
  EXPECT_THAT(only_sst(), ElementsAre(SstEntry{kExampleKey, {0}}));
  EXPECT_TRUE(messages_at(logs_->take(), "DEBUG").empty());
}

TEST_F(IndexCsvTest, OidIsTheLastFieldAndOnlyItsLowFiftyBitsCount) {
  // A primary key over two properties: two key fields, then the _oid. The
  // entry's key is the first field. 2^50 gives the vid of _oid 0.
  ASSERT_TRUE(pkoid(csv("k1,k2,_oid\n\"1,2\",\"3,4\",1125899906842624\n\"1,3\",\"0\",5\n")).ok());
  EXPECT_THAT(only_sst(), ElementsAre(SstEntry{{1, 2}, complemented_vid(kTypeBits | 0)},
                                      SstEntry{{1, 3}, complemented_vid(kTypeBits | 5)}));
}

TEST_F(IndexCsvTest, OidTextsOfEveryLength) {
  // Short plain digit runs take a quicker road than the rest; both must give
  // the number's value.
  struct Case {
    const char* text;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"42", 42},
      {"907", 907},
      {"1234", 1234},
      {"56789", 56789},
      {"100000", 100000},
      {"7654321", 7654321},
      {"12345678", 12345678},
      {"99999999", 99999999},
      {"00000001", 1},
      {"123456789", 123456789},
      {"+5", 5},
      {"+12345678", 12345678},
      {"1125899906842623", (uint64_t{1} << 50) - 1},
      {"18446744073709551615", ~uint64_t{0}},
  };
  std::string input = "k,_oid\n";
  std::vector<SstEntry> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    input += fmt::format("{},{}\n", i, cases[i].text);
    const uint64_t low = cases[i].value & ((uint64_t{1} << 50) - 1);
    expected.push_back(SstEntry{{static_cast<uint8_t>(i)}, complemented_vid(kTypeBits | low)});
  }
  ASSERT_TRUE(pkoid(csv(input)).ok());
  EXPECT_EQ(only_sst(), expected);
}

TEST_F(IndexCsvTest, KeyTextForms) {
  struct Case {
    const char* text;
    bool ok;
    kv::Bytes bytes;
  };
  const Case cases[] = {
      {"+1,2", true, {1, 2}},
      {"0", true, {0}},
      {"255,000,007", true, {255, 0, 7}},
      {"", false, {}},          // no number
      {"1,,2", false, {}},      // empty piece
      {"1, 2", false, {}},      // a blank
      {"256", false, {}},       // above a byte
      {"99999999999", false, {}},  // long enough to wrap a 32-bit number
      {"-1", false, {}},        // a sign other than "+"
      {"+", false, {}},         // "+" without digits
      {"1,", false, {}},        // trailing comma
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kv::Bytes out = {9, 9};
    EXPECT_EQ(IndexCSV::parse_key_text(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    }
  }

  // In a file, a bad key text skips its row only.
  ASSERT_TRUE(normal(csv("k\n\"1,2\"\n\"1, 3\"\n\"1,4\"\n")).ok());
  EXPECT_THAT(only_sst(), ElementsAre(SstEntry{{1, 2}, {0}}, SstEntry{{1, 4}, {0}}));
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"),
              ElementsAre("index key text \"1, 3\" is not a list of byte values, record: CsvRecord([\"1, 3\"])"));
}

// The key text grammar read one byte at a time, with nothing kept from one
// text to the next: what the reader of a file's key texts, which takes the
// numbers a text shares with the one before from that key, must answer.
bool reference_key_text(std::string_view text, kv::Bytes& out) {
  out.clear();
  size_t i = 0;
  for (;;) {
    if (i < text.size() && text[i] == '+') ++i;
    const size_t first_digit = i;
    unsigned number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      if (number > 255) return false;
    }
    if (i == first_digit) return false;
    out.push_back(static_cast<uint8_t>(number));
    if (i == text.size()) return true;
    if (text[i++] != ',') return false;
  }
}

TEST(KeyTextReaderTest, AgreesWithTheGrammarOnSequencesOfTexts) {
  // Sequences of related texts, as a sorted file holds: each a variation of
  // the one before (a number changed, added or dropped at some place, a
  // piece broken), and now and then one of its own.
  const std::string broken[] = {"", ",", "+", "256", "999", "-1", " ", "1,,2", "0001", "+7", "a", "/", ":", "\x80"};
  uint64_t state = 42;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  };
  IndexCSV::KeyTextReader reader;
  std::vector<std::string> pieces = {"0", "0", "0", "7"};
  size_t accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    const uint32_t what = next() % 10;
    const size_t at = pieces.empty() ? 0 : next() % pieces.size();
    if (what < 4 && !pieces.empty()) {
      pieces[at] = std::to_string(next() % 256);
    } else if (what < 6) {
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at), std::to_string(next() % 256));
    } else if (what < 7 && !pieces.empty()) {
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (what < 8 && !pieces.empty()) {
      pieces[at] = broken[next() % std::size(broken)];
    } else if (what < 9) {
      pieces.assign(1 + next() % 20, "");
      for (std::string& p : pieces) p = std::to_string(next() % 256);
    } else if (!pieces.empty()) {
      pieces[at] += std::to_string(next() % 10);  // one digit more
    }
    if (pieces.size() > 40) pieces.resize(16);
    std::string text;
    for (size_t k = 0; k < pieces.size(); ++k) text += (k ? "," : "") + pieces[k];
    SCOPED_TRACE(text::quoted(text));
    kv::Bytes want;
    const bool want_ok = reference_key_text(text, want);
    ASSERT_EQ(reader.read(text), want_ok);
    kv::Bytes alone = {9, 9};
    ASSERT_EQ(IndexCSV::parse_key_text(text, alone), want_ok);
    if (want_ok) {
      ASSERT_EQ(kv::Bytes(reader.key().begin(), reader.key().end()), want);
      ASSERT_EQ(alone, want);
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 5000u);  // mostly valid texts, so that the reuse is exercised
}

TEST_F(IndexCsvTest, RepeatedKeyIsLoggedAndTheRowsAfterItAreWritten) {
  const std::string refusal = "Invalid argument: Keys must be added in strict ascending order.";
  ASSERT_TRUE(pkoid(csv("k,_oid\n\"1,2\",9\n\"1,2\",8\n\"1,3\",7\n")).ok());
  EXPECT_THAT(only_sst(), ElementsAre(SstEntry{{1, 2}, complemented_vid(kTypeBits | 9)},
                                      SstEntry{{1, 3}, complemented_vid(kTypeBits | 7)}));
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"),
              ElementsAre("sst writer put vertex_kv error: " + refusal +
                          ",\nrecord: CsvRecord([\"1,2\", \"8\"])\nkey: [1, 2], val: " +
                          text::byte_list(complemented_vid(kTypeBits | 8))));

  clear_sst_folder();
  ASSERT_TRUE(normal(csv("k\n\"1,2\"\n\"1,1\"\n\"1,3\"\n")).ok());
  EXPECT_THAT(only_sst(), ElementsAre(SstEntry{{1, 2}, {0}}, SstEntry{{1, 3}, {0}}));
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"),
              ElementsAre("sst writer put vertex_kv error: " + refusal + ",\nrecord: CsvRecord([\"1,1\"])\nkey: [1, 1]"));
}

TEST_F(IndexCsvTest, HeaderOnlyLeavesNoFileAndSucceeds) {
  const std::filesystem::path path = csv("index_key,_oid\n");
  ASSERT_TRUE(pkoid(path).ok());
  EXPECT_TRUE(std::filesystem::is_directory(sst_folder()));
  EXPECT_TRUE(list_files(sst_folder()).empty());
  EXPECT_THAT(messages_at(logs_->take(), "INFO"),
              ::testing::Contains(MatchesRegex("csv file " + text::quoted(path.native()) +
                                               " produced no entries, so no sst file is kept \\(time usage = .*\\)")));
}

TEST_F(IndexCsvTest, InputThatCannotBeConvertedLeavesNoFile) {
  // A primary-key record needs a key and an _oid.
  const std::filesystem::path one_column = csv("k\n\"1,2\"\n");
  Status s = pkoid(one_column);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrorCode::SchemaNotMatch("sorted index file " + text::quoted(one_column.native()) +
                                                 " has 1 header columns, but a primary-key index record needs at "
                                                 "least 2"));
  EXPECT_TRUE(list_files(sst_folder()).empty());

  const std::filesystem::path missing = dir_.path() / "missing.csv";
  s = normal(missing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrorCode::IoError(text::quoted(missing.native())));
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"), ::testing::Contains(text::quoted(missing.native()) + " not exist!"));
}

class IndexCsvDeathTest : public IndexCsvTest {};

TEST_F(IndexCsvDeathTest, OidThatIsNotAnUnsignedNumberStopsTheProcess) {
  EXPECT_EXIT((void)pkoid(csv("k,_oid\n\"1,2\",x\n")), ::testing::ExitedWithCode(kStopExitStatus),
              "vertex oid should be able to parsed into type u64: Fail to parse int: invalid digit found in string");
  EXPECT_TRUE(list_files(sst_folder()).empty());
}

// Vertex CSV -> encoded index file -> the index sort script -> index SST
// file, read back and compared with the index key encoder.
class IndexEndToEndTest : public IndexCsvTest {
 protected:
  // Runs index.py, which sorts every encoded index folder of the tmp folder
  // into <dir>/sorted/indexes/<name>, where the driver looks for them, and
  // returns the folder of `index_name` and the script's outcome.
  std::filesystem::path sort(const char* index_name, int expected_status = 0) const {
    const std::filesystem::path config = dir_.write(
        "tools_config.toml", "[import]\ncsv_delimiter = ','\ncsv_quote = '\"'\ncsv_escape = '\\'\ntmp_dir = '" +
                                 tmp_dir().native() + "'\nsorted_csv_dir = '" + (dir_.path() / "sorted").native() +
                                 "'\n[sort]\nsorter_path = '" + ZARN_SORT_PATH + "'\n");
    const testing_scripts::ProcessResult r = testing_scripts::run_script("index.py", {config.native()}, dir_.path());
    EXPECT_EQ(r.status, expected_status) << r.err;
    return dir_.path() / "sorted" / "indexes" / index_name;
  }

  // Entries in input order, stably sorted by key with repeats dropped: the
  // first of equal keys stays, as the builder keeps it.
  static std::vector<SstEntry> sorted_unique(std::vector<SstEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const SstEntry& a, const SstEntry& b) { return a.key < b.key; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const SstEntry& a, const SstEntry& b) { return a.key == b.key; }),
                  entries.end());
    return entries;
  }

  // Ids across zero and names of several lengths, so that the byte order
  // differs from the file order; ids 7 repeat.
  struct Row {
    uint64_t oid;
    int64_t id;
    const char* name;
  };
  static constexpr Row kRows[] = {
      {9, 7, "bob"}, {8, -3, "ab"}, {7, 100, "a"}, {6, 0, "abc"}, {5, -100, ""}, {4, 7, "b,\"q\""}, {3, 1, "ab"},
  };

  std::filesystem::path vertex_csv() const {
    std::string text = "_oid,id,name\n";
    for (const Row& r : kRows) {
      std::string name = r.name;
      // The quoted form of the CSV dialect, for the name with a comma.
      if (name.find(',') != std::string::npos) {
        std::string q = "\"";
        for (char ch : name) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        name = q + "\"";
      }
      text += std::to_string(r.oid) + "," + std::to_string(r.id) + "," + name + "\n";
    }
    return dir_.write("part-1.sorted.csv", text);
  }
};

TEST_F(IndexEndToEndTest, PrimaryKeyIndex) {
  const common::IndexSchemaMsg index = index_schema("pk_id", 3, {"id"}, true);
  ASSERT_TRUE(VertexCSV::encode_pkoid_index(vertex_csv(), config_, kGraphId, vertex_schema(), index).ok());
  const std::filesystem::path sorted = sort("pk_id");
  ASSERT_THAT(list_files(sorted), ElementsAre(sorted / "part-1_pk_id.csv"));
  EXPECT_EQ(read_file(sorted / "part-1_pk_id.csv").substr(0, 15), "index_key,_oid\n");
  logs_->take();
  ASSERT_TRUE(IndexCSV::build_sst_pkoid(sorted / "part-1_pk_id.csv", config_, vertex_schema(), index).ok());

  std::vector<SstEntry> expected;
  for (const Row& r : kRows) {
    Value id = Value::Int64(r.id);
    Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 7, 3, std::span(&id, 1));
    ASSERT_TRUE(key.ok());
    expected.push_back({*key, complemented_vid(kTypeBits | r.oid)});
  }
  EXPECT_EQ(only_sst(), sorted_unique(expected));
  // The second vertex with id 7 is refused; the first one stays.
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"),
              ElementsAre(HasSubstr("sst writer put vertex_kv error: Invalid argument: Keys must be added in strict "
                                    "ascending order.,\nrecord: CsvRecord([\"0,0,0,7,0,7,0,3,128,0,0,0,0,0,0,7\", "
                                    "\"4\"])")));
}

TEST_F(IndexEndToEndTest, NormalIndex) {
  const common::IndexSchemaMsg index = index_schema("idx_name", 4, {"name"}, false);
  ASSERT_TRUE(VertexCSV::encode_normal_index(vertex_csv(), config_, kGraphId, vertex_schema(), index).ok());
  const std::filesystem::path sorted = sort("idx_name");
  ASSERT_THAT(list_files(sorted), ElementsAre(sorted / "part-1_idx_name.csv"));
  logs_->take();
  ASSERT_TRUE(IndexCSV::build_sst_normal(sorted / "part-1_idx_name.csv", config_).ok());

  std::vector<SstEntry> expected;
  for (const Row& r : kRows) {
    Value name = Value::String(r.name);
    Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 5, 4, std::span(&name, 1));
    ASSERT_TRUE(key.ok());
    put_fixed64_be(*key, ~(kTypeBits | r.oid));
    expected.push_back({*key, {0}});
  }
  // Equal names of different vertices are distinct keys: nothing is dropped.
  ASSERT_EQ(sorted_unique(expected).size(), std::size(kRows));
  EXPECT_EQ(only_sst(), sorted_unique(expected));
  EXPECT_TRUE(messages_at(logs_->take(), "ERROR").empty());
}

TEST_F(IndexEndToEndTest, SortScriptRefusesABadKeyAndLeavesNoOutput) {
  std::filesystem::create_directories(tmp_dir() / "indexes" / "bad");
  dir_.write("tmp/indexes/bad/p_bad.csv", "\"1, 2\"\n\"1, 256\"\n");
  const std::filesystem::path sorted = sort("bad", 1);
  EXPECT_FALSE(std::filesystem::exists(sorted));
  EXPECT_THAT(list_files(sorted.parent_path()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmora::zarn_direct_load
