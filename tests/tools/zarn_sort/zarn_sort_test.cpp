/*
 * Tests the external CSV sorter end to end: its sort keys against the builders' own key encodings,
 * whole-file sorts that spill into runs and merge passes, error texts, the command line, and how
 * the binary behaves when its starter ends. The fixture gives each test a temporary directory
 * holding a run directory and a builder config whose SST folder lies under tmp, and it captures
 * logs. Its sort() wraps sort_csv_file and checks that no run file is left. Data tests write rows
 * with the project's encoder and sort them with a tiny budget. They compare the result with
 * std::stable_sort under a key that mirrors the wanted order, then hand the output to an SST
 * builder and require that it refuses no row for order. Process tests start the built binary at
 * ZARN_SORT_PATH and judge its exit status, its stderr and the files left behind.
 */
#include "tools/zarn_sort/external_sort.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_type/edge.h"
#include "common/data_type/vertex.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "tools/zarn_direct_load/sst_builder/csv_writer.h"
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"
#include "tools/zarn_direct_load/sst_builder/index_csv.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"
#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"
#include "tools/zarn_sort/csv_rows.h"
#include "tools/zarn_sort/sort_key.h"
#include "tools/zarn_sort/zarn_sort.h"

namespace velmora::zarn_sort {
namespace {

using zarn_direct_load::CsvDialect;
using test_support::capture_logs;
using test_support::list_files;
using test_support::LiveProcess;
using test_support::messages_at;
using test_support::read_file;
using test_support::read_sst;
using zarn_direct_load::testing_util::sst_config;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing_csv::csv_text;
using testing_csv::read_csv;
using testing_csv::Rows;

// Graph id given to both the key encoders and the builders; the two sides must use the same value
// for their key bytes to be comparable.
constexpr uint32_t kGraphId = 7;
// Vertex type id: set in vertex_schema and shifted left by 55 into the vertex id the key test
// builds.
constexpr uint32_t kVertexType = 3;
// Only the low 50 bits of an oid count: kOidMask + 1 masks to 0, and kOidMask + 6 masks to 5.
constexpr uint64_t kOidMask = (uint64_t{1} << 50) - 1;
// Small enough that a few hundred rows make several runs and merge passes.
constexpr uint64_t kTinyBudget = 4096;

// Maps a compare() result of any magnitude to -1, 0 or 1, so string comparisons can be matched
// against three-way results from byte vectors.
int sign(int c) { return (c > 0) - (c < 0); }

// Writes the records with the writer's own encoding.
std::filesystem::path write_csv(const TempDir& dir, const std::string& name, const Rows& rows,
                                CsvDialect dialect = {}) {
  return dir.write(name, csv_text(rows, dialect));
}

// The rows as the sort must leave them: the header, then the data rows
// stably ordered by `key`.
template <class Key>
Rows stably_sorted(Rows rows, Key key) {
  // Sorting from begin() + 1 keeps the header in place, so rows must hold at least the header. The
  // stable sort keeps input order among equal keys, which is the order the sorter must produce.
  std::stable_sort(rows.begin() + 1, rows.end(),
                   [&](const std::vector<std::string>& a, const std::vector<std::string>& b) { return key(a) < key(b); });
  return rows;
}

// A fixed seed makes the shuffled input, and with it the expected order of equal keys, the same on
// every run.
template <class T>
void shuffle(std::vector<T>& v, unsigned seed) {
  std::mt19937 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
}

// Dialect and any other settings stay at their defaults. An empty run_dir is passed by the
// bad-input test.
SortSettings settings_for(SortRule rule, uint64_t memory, const std::filesystem::path& run_dir) {
  SortSettings s;
  s.rule = rule;
  s.memory_bytes = memory;
  s.run_dir = run_dir;
  return s;
}

// Texts that take the dialect's every path: delimiters, quotes, the escape
// byte and line ends inside fields, blanks kept, a multi-byte character.
std::string awkward_text(uint64_t i) {
  // Cycles through six forms by i % 6, so neighbouring rows differ in form. For example, i = 3
  // gives "two\nlines\r\n3" and i = 5 gives an empty field.
  switch (i % 6) {
    case 0: return "plain" + std::to_string(i);
    case 1: return "with, comma " + std::to_string(i);
    case 2: return "say \"hi\" " + std::to_string(i);
    case 3: return "two\nlines\r\n" + std::to_string(i);
    case 4: return " back\\slash, é " + std::to_string(i);
    default: return "";
  }
}

// Each test gets a fresh TempDir, so files and logs do not carry over between tests.
class ZarnSortTest : public ::testing::Test {
 protected:
  // The builder config points at tmp, and the builders write their SST files into its "sst"
  // subfolder.
  std::filesystem::path tmp_dir() const { return dir_.path() / "tmp"; }
  std::filesystem::path sst_folder() const { return tmp_dir() / "sst"; }
  std::filesystem::path run_dir() const { return dir_.path() / "runs"; }
  std::filesystem::path out(const std::string& name) const { return dir_.path() / name; }

  // Sorts `in` into `out` and checks that the run files are gone.
  SortStats sort(const std::filesystem::path& in, const std::filesystem::path& out, SortRule rule,
                 uint64_t memory = kTinyBudget) {
    // The default budget is kTinyBudget, so any sizable input spills into run files.
    Result<SortStats> stats = sort_csv_file(in, out, settings_for(rule, memory, run_dir()));
    EXPECT_TRUE(stats.ok()) << stats.error().to_string();
    // After a successful sort the run directory must hold no files.
    EXPECT_THAT(list_files(run_dir()), IsEmpty());
    // On failure this returns zeroed stats, so the caller's expectations fail instead of reading
    // an error result as a value.
    return stats.ok() ? *stats : SortStats{};
  }

  // The edge test builds four times into the same folder; removing earlier SSTs keeps each file
  // count to one build.
  void clear_sst_folder() const {
    for (const auto& f : list_files(sst_folder())) std::filesystem::remove(f);
  }

  // dir_ is declared before config_, and members initialize in declaration order, so
  // sst_config(tmp_dir()) can already use the directory.
  TempDir dir_;
  ConfigManager config_ = sst_config(tmp_dir());
  // Captures log lines from "tools" at info level and up; tests take() them to look for ERROR
  // messages from the builders.
  std::shared_ptr<test_support::LogCapture> logs_ = capture_logs("tools=info");
};

// For every pair of inputs, the sign of the sort key's string comparison must equal the sign of
// the builder key's byte comparison. std::string compares chars as unsigned, like vector<uint8_t>.
TEST(SortKeyTest, KeysAscendExactlyAsTheBuilderKeys) {
  // Vertex: the sort key against the vertex key of the same oid.
  const uint64_t oids[] = {0, 1, 2, 41, 42, kOidMask, kOidMask + 1, kOidMask + 6, std::numeric_limits<uint64_t>::max()};
  // A vertex rule reading the oid from field 1. Here, and for the edge maker below, the second
  // argument matches the number of fields later passed to make().
  Result<SortKeyMaker> vertex = SortKeyMaker::create({SortOrder::kVertex, 1, false}, 2);
  ASSERT_TRUE(vertex.ok());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> keys;
  for (const uint64_t oid : oids) {
    const std::string text = std::to_string(oid);
    const std::string_view fields[] = {"x", text};
    ASSERT_TRUE(vertex->make(fields).ok());
    // The builder key of the same oid: type << 55 | (oid & kOidMask). Thus kOidMask + 1 gives the
    // same key as oid 0, and that pair must compare equal.
    keys.emplace_back(std::string(vertex->key()),
                      VertexKey((uint64_t{kVertexType} << 55) | (oid & kOidMask)).encode(kGraphId));
  }
  // All 81 ordered pairs, each key against itself included.
  for (const auto& [a, ka] : keys) {
    for (const auto& [b, kb] : keys) EXPECT_EQ(sign(a.compare(b)), ka < kb ? -1 : (ka == kb ? 0 : 1));
  }

  // Edges, both directions, with and without rank: against the edge key and
  // the type-prefix key. combined_rank is formed as the edge builder forms
  // it: the sign, and the low 48 bits of the magnitude.
  const uint64_t src_oids[] = {0, 5, kOidMask + 6};
  const uint64_t dst_oids[] = {1, 7};
  // The ranks cover the 48-bit edges: -(2^48) keeps magnitude 0 after masking, 2^48 + 3 keeps 3,
  // and the int64 extremes test the sign handling.
  const int64_t ranks[] = {0,  1, -1, -2, 5, -(int64_t{1} << 48), (int64_t{1} << 48) + 3,
                           std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  // Four combinations: rankable or not, crossed with out or in direction.
  for (const bool rankable : {false, true}) {
    for (const SortOrder order : {SortOrder::kEdgeOut, SortOrder::kEdgeIn}) {
      SCOPED_TRACE(testing::Message() << "rankable " << rankable << ", in " << (order == SortOrder::kEdgeIn));
      Result<SortKeyMaker> edge = SortKeyMaker::create({order, 0, rankable}, 3);
      ASSERT_TRUE(edge.ok());
      struct Keys {
        std::string sort;
        std::vector<uint8_t> edge, prefix;
      };
      std::vector<Keys> all;
      for (const uint64_t s : src_oids) {
        for (const uint64_t d : dst_oids) {
          for (const int64_t r : ranks) {
            // Without rank only r == 0 is used, which gives 6 edges instead of 3 * 2 * 9 = 54.
            if (!rankable && r != 0) continue;
            const std::string st = std::to_string(s), dt = std::to_string(d), rt = std::to_string(r);
            const std::string_view fields[] = {st, dt, rt};
            ASSERT_TRUE(edge->make(fields).ok());
            const bool in = order == SortOrder::kEdgeIn;
            // The source type is 3 and the destination type is 5, the same pair edge_schema
            // declares.
            const uint64_t src_vid = (uint64_t{3} << 55) | (s & kOidMask);
            const uint64_t dst_vid = (uint64_t{5} << 55) | (d & kOidMask);
            // The magnitude is taken in unsigned arithmetic, so INT64_MIN yields 2^63 with no
            // signed overflow.
            const uint64_t magnitude = r < 0 ? uint64_t{0} - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
            EdgeKey key;
            // For the in direction the destination vertex leads the key and the source follows.
            key.src_vertex_key = VertexKey(in ? dst_vid : src_vid);
            key.dst_vertex_key = VertexKey(in ? src_vid : dst_vid);
            // combined_rank holds the edge type 12 from bit 48, bit 62 for the in direction, bit
            // 63 for a negative rank, and the masked magnitude below. r = -1 sets bit 63 with
            // magnitude 1.
            key.combined_rank = static_cast<int64_t>((uint64_t{12} << 48) | (in ? uint64_t{1} << 62 : 0) |
                                                     (r < 0 ? uint64_t{1} << 63 : 0) | (magnitude & EdgeKey::kRankMask));
            all.push_back({std::string(edge->key()), key.encode(kGraphId, rankable),
                           key.encode_type_prefix(kGraphId, rankable)});
          }
        }
      }
      // One sort key must order exactly like both the full edge key and the type-prefix key, since
      // the builder writes both.
      for (const Keys& a : all) {
        for (const Keys& b : all) {
          const int want = sign(a.sort.compare(b.sort));
          EXPECT_EQ(want, a.edge < b.edge ? -1 : (a.edge == b.edge ? 0 : 1));
          EXPECT_EQ(want, a.prefix < b.prefix ? -1 : (a.prefix == b.prefix ? 0 : 1));
        }
      }
    }
  }
}

// parse_encoded_key turns comma-separated decimal bytes into raw bytes plus a canonical text with
// no blanks and no leading zeros. Up to three digits per piece and blanks beside a comma are
// accepted, so "255 ,007" becomes "255,7". A leading or trailing blank, a fourth digit or a value
// above 255 is refused.
TEST(SortKeyTest, EncodedIndexKeyTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
    const char* canonical;
  };
  const Case cases[] = {
      {"0, 0, 7", true, std::string("\0\0\7", 3), "0,0,7"},  // the encoder's form
      {"0,0,7", true, std::string("\0\0\7", 3), "0,0,7"},    // the sorted form again
      {"255 ,007", true, "\xff\x07", "255,7"},               // blanks on either side, leading zeros
      {"42", true, "*", "42"},
      {"", false, "", ""},        // no number
      {"256", false, "", ""},     // above a byte
      {"0001", false, "", ""},    // four digits
      {"1,,2", false, "", ""},    // empty piece
      {"1, 2 ", false, "", ""},   // trailing blank
      {" 1", false, "", ""},      // leading blank
      {"+1", false, "", ""},      // a sign
      {"1;2", false, "", ""},     // another separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes, canonical;
    EXPECT_EQ(parse_encoded_key(c.text, bytes, canonical), c.ok);
    // The outputs are compared only for accepted texts; after a refusal their contents are not
    // checked.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
      EXPECT_EQ(canonical, c.canonical);
    }
  }
  // index_header(n) names the columns of the sorted index file: with n = 3 it gives two key
  // columns and then "_oid".
  EXPECT_THAT(SortKeyMaker::index_header(1), ::testing::ElementsAre("index_key"));
  EXPECT_THAT(SortKeyMaker::index_header(3), ::testing::ElementsAre("index_key", "index_key_2", "_oid"));
}

// Schema [name (string), note (string), _oid]; the oid is field 2.
common::VertexSchemaMsg vertex_schema() {
  // The schema the vertex builder reads: two string properties, then _oid as uint64 in field 2.
  common::VertexSchemaMsg schema;
  schema.set_vertex_type_id(kVertexType);
  schema.set_data_version(1);
  for (const char* name : {"name", "note", "_oid"}) {
    common::PropertyMsg* p = schema.add_properties();
    p->set_property_name(name);
    p->set_property_type(std::string_view(name) == "_oid" ? "uint64" : "string");
  }
  return schema;
}

// 401 shuffled rows under a 4096-byte budget must spill into more than two runs and need at least
// one merge pass.
TEST_F(ZarnSortTest, VertexFileLargerThanTheBudgetSortsForTheBuilder) {
  Rows rows = {{"name", "note", "_oid"}};
  std::vector<uint64_t> oids;
  for (uint64_t oid = 1; oid <= 400; ++oid) oids.push_back(oid);
  // Masked to 999, above the range 1..400, so its key collides with no other row.
  oids.push_back(kOidMask + 1000);  // sorts as 999 (low 50 bits), no clash
  shuffle(oids, 1);
  // Name and note use awkward_text so that quoting, escapes and line ends must survive being
  // written to run files and merged.
  for (const uint64_t oid : oids) rows.push_back({awkward_text(oid), awkward_text(oid + 1), std::to_string(oid)});
  const std::filesystem::path in = write_csv(dir_, "part-1.csv", rows);

  const SortStats stats = sort(in, out("sorted.csv"), {SortOrder::kVertex, 2, false});
  EXPECT_EQ(stats.rows, oids.size());
  EXPECT_GT(stats.runs, 2u);
  EXPECT_GE(stats.merge_passes, 1u);
  // The bitwise NOT turns the masked oid into a descending key: the row masking to 999 comes
  // first, then 400, 399 and so on down to 1.
  const auto key = [](const std::vector<std::string>& r) { return ~(std::stoull(r[2]) & kOidMask); };
  EXPECT_EQ(read_csv(out("sorted.csv")), stably_sorted(rows, key));

  // In memory it comes out byte for byte the same.
  const SortStats in_memory = sort(in, out("in_memory.csv"), {SortOrder::kVertex, 2, false}, 1 << 20);
  EXPECT_EQ(in_memory.runs, 0u);
  EXPECT_EQ(read_file(out("in_memory.csv")), read_file(out("sorted.csv")));

  // The builder takes every row: no key out of order, one entry per row.
  logs_->take();
  ASSERT_TRUE(zarn_direct_load::VertexCSV::build_sst(out("sorted.csv"), config_, kGraphId, vertex_schema()).ok());
  EXPECT_THAT(messages_at(logs_->take(), "ERROR"), IsEmpty());
  const std::vector<std::filesystem::path> ssts = list_files(sst_folder());
  ASSERT_EQ(ssts.size(), 1u);
  // One entry per row: 401 distinct masked oids give 401 entries.
  EXPECT_EQ(read_sst(ssts[0]).size(), oids.size());
}

TEST_F(ZarnSortTest, EqualKeysKeepTheirInputOrderAndTheBuilderKeepsTheFirst) {
  Rows rows = {{"name", "note", "_oid"}};
  for (int i = 0; i < 300; ++i) {
    // Fifty oids, each six times; 2^50 + 5 is oid 5 to the builder.
    const uint64_t oid = i % 7 == 6 ? (uint64_t{1} << 50) + 5 : static_cast<uint64_t>(i * 37 % 50);
    // The closing bracket keeps "<row 1>" from matching inside "<row 17>", so every name is a
    // distinct substring of its row's value.
    rows.push_back({"<row " + std::to_string(i) + ">", awkward_text(i), std::to_string(oid)});
  }
  const std::filesystem::path in = write_csv(dir_, "dups.csv", rows);
  sort(in, out("sorted.csv"), {SortOrder::kVertex, 2, false});
  const auto key = [](const std::vector<std::string>& r) { return ~(std::stoull(r[2]) & kOidMask); };
  const Rows expected = stably_sorted(rows, key);
  // ASSERT rather than EXPECT, because the walk below pairs SST entries with rows of expected.
  ASSERT_EQ(read_csv(out("sorted.csv")), expected);

  logs_->take();
  ASSERT_TRUE(zarn_direct_load::VertexCSV::build_sst(out("sorted.csv"), config_, kGraphId, vertex_schema()).ok());
  const std::vector<std::string> errors = messages_at(logs_->take(), "ERROR");
  // 300 data rows over 50 distinct masked oids, so the builder refuses 250 repeats.
  EXPECT_EQ(errors.size(), rows.size() - 1 - 50);  // every repeat refused, nothing else
  for (const std::string& e : errors) EXPECT_THAT(e, HasSubstr("Keys must be added in strict ascending order"));
  // The entry of each oid holds the first of its rows in the input.
  const std::vector<std::filesystem::path> ssts = list_files(sst_folder());
  ASSERT_EQ(ssts.size(), 1u);
  const auto entries = read_sst(ssts[0]);
  ASSERT_EQ(entries.size(), 50u);
  size_t e = 0;
  // Skipping every row whose key equals the previous row's leaves the first row of each oid group.
  // Since the SST holds one entry per oid in key order, entry e must carry that row's name.
  for (size_t i = 1; i < expected.size(); ++i) {
    if (i > 1 && key(expected[i]) == key(expected[i - 1])) continue;
    const std::string& name = expected[i][0];
    const std::string value(entries[e].value.begin(), entries[e].value.end());
    EXPECT_THAT(value, HasSubstr(name)) << "oid " << expected[i][2];
    ++e;
  }
}

// Edge type 12 from vertex type 3 to type 5, with one string property; rankable decides whether
// the rank column counts.
common::EdgeSchemaMsg edge_schema(bool rankable) {
  common::EdgeSchemaMsg schema;
  schema.set_edge_type_id(12);
  schema.set_data_version(1);
  schema.set_rankable(rankable);
  common::VertexTypePairMsg* pair = schema.add_vertex_type_pair();
  pair->set_from_id(3);
  pair->set_to_id(5);
  common::PropertyMsg* p = schema.add_properties();
  p->set_property_name("note");
  p->set_property_type("string");
  return schema;
}

TEST_F(ZarnSortTest, EdgeFilesOfBothDirectionsSortForTheBuilder) {
  for (const bool rankable : {false, true}) {
    Rows rows = {{"src", "dst", "note", "rank"}};
    std::vector<std::tuple<uint64_t, uint64_t, int64_t>> edges;
    // 12 sources times 6 destinations give 72 pairs. With ranks 0, 3, -1 and -7 each, that makes
    // 288 edges.
    for (uint64_t s = 0; s < 12; ++s) {
      for (uint64_t d = 0; d < 6; ++d) {
        if (!rankable) {
          edges.emplace_back(s, d, 0);
          continue;
        }
        for (const int64_t r : {int64_t{0}, int64_t{3}, int64_t{-1}, int64_t{-7}}) edges.emplace_back(s, d, r);
      }
    }
    shuffle(edges, 2);
    for (const auto& [s, d, r] : edges) {
      // The rank column is always written, as "0" when there is no rank; the note comes from
      // awkward_text(s + d).
      rows.push_back({std::to_string(s), std::to_string(d), awkward_text(s + d), std::to_string(r)});
    }
    const std::filesystem::path in = write_csv(dir_, "edges.csv", rows);
    // Direction 0 sorts for out-edges and 1 for in-edges; the same value is handed to
    // EdgeCSV::build_sst below.
    for (const uint32_t direction : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "rankable " << rankable << ", direction " << direction);
      const SortOrder order = direction == 0 ? SortOrder::kEdgeOut : SortOrder::kEdgeIn;
      const SortStats stats = sort(in, out("sorted.csv"), {order, 0, rankable});
      EXPECT_GT(stats.runs, 1u);
      // Ranks 3, 0, -1 and -7 map to (1,-3), (1,0), (0,1) and (0,7). That puts -1 and -7 first,
      // then 3, then 0, all under the descending first and second oids.
      const auto key = [&](const std::vector<std::string>& r) {
        const uint64_t first = std::stoull(r[direction == 0 ? 0 : 1]);
        const uint64_t second = std::stoull(r[direction == 0 ? 1 : 0]);
        const int64_t rank = rankable ? std::stoll(r[3]) : 0;
        // Negative ranks first from -1 down, then the largest rank down to 0.
        return std::tuple(~first, ~second, rank < 0 ? 0 : 1, -rank);
      };
      EXPECT_EQ(read_csv(out("sorted.csv")), stably_sorted(rows, key));

      // Earlier iterations built into the same folder, so they are cleared before counting files.
      clear_sst_folder();
      logs_->take();
      ASSERT_TRUE(zarn_direct_load::EdgeCSV::build_sst(out("sorted.csv"), config_, kGraphId, 0,
                                                       edge_schema(rankable), direction)
                      .ok());
      EXPECT_THAT(messages_at(logs_->take(), "ERROR"), IsEmpty());
      const std::vector<std::filesystem::path> ssts = list_files(sst_folder());
      // The test expects two SSTs from one build, each holding an entry for every edge.
      ASSERT_EQ(ssts.size(), 2u);
      for (const auto& sst : ssts) EXPECT_EQ(read_sst(sst).size(), edges.size()) << sst;
    }
  }
}

// The key bytes as decimal numbers joined by `separator`: ", " in the form
// the index encoders write, "," in the sorted form.
std::string key_text(const std::string& bytes, std::string_view separator) {
  // The uint8_t cast prints bytes above 127 as 128..255 rather than as negatives. With separator
  // ", " the bytes 0 and 7 give "0, 7".
  std::string text;
  for (const char c : bytes) {
    if (!text.empty()) text += separator;
    text += std::to_string(static_cast<uint8_t>(c));
  }
  return text;
}

TEST_F(ZarnSortTest, EncodedIndexFileSortsForTheIndexBuilder) {
  // Keys of several lengths, proper prefixes among them, bytes above 127,
  // every key twice; no header in the encoded form.
  std::vector<std::string> keys;
  for (int i = 0; i < 120; ++i) {
    // Every key starts with the same 8 fixed bytes, followed by 1 to 5 more (i % 5 + 1), so
    // lengths run from 9 to 13.
    std::string key("\0\0\0\7\0\5\0\4", 8);
    // (i * 53 + j * 101) % 256 spreads bytes over 0..255, above 127 included. For example, i = 3
    // and j = 0 gives 159.
    for (int j = 0; j <= i % 5; ++j) key.push_back(static_cast<char>((i * 53 + j * 101) % 256));
    keys.push_back(key);
    // Each key appears twice: 240 rows in all, with equal keys spread by the shuffle.
    keys.push_back(key);
  }
  shuffle(keys, 3);
  Rows encoded;
  // Each record holds the key in the ", " form and its input position as a second column that
  // tells duplicates apart.
  for (size_t i = 0; i < keys.size(); ++i) encoded.push_back({key_text(keys[i], ", "), std::to_string(i)});
  const std::filesystem::path in = write_csv(dir_, "part-1_pk.csv", encoded);

  const SortStats stats = sort(in, out("part-1_pk.csv"), {SortOrder::kIndex, 0, false});
  EXPECT_EQ(stats.rows, keys.size());
  EXPECT_GT(stats.runs, 2u);
  // The input has no header; the sorted output must begin with the one the sorter adds.
  Rows expected = {{"index_key", "_oid"}};
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices stably keeps equal keys in input order, which fixes the order of the second
  // column among duplicates.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::string_view(keys[a]).compare(keys[b]) < 0;  // unsigned bytes, a proper prefix first
  });
  // The expected key column uses the canonical "," form that the sorter writes.
  for (const size_t i : order) expected.push_back({key_text(keys[i], ","), std::to_string(i)});
  EXPECT_EQ(read_csv(out("part-1_pk.csv")), expected);

  logs_->take();
  ASSERT_TRUE(zarn_direct_load::IndexCSV::build_sst_normal(out("part-1_pk.csv"), config_).ok());
  const std::vector<std::string> errors = messages_at(logs_->take(), "ERROR");
  // 240 rows over 120 distinct keys: 120 refusals and 120 entries.
  EXPECT_EQ(errors.size(), keys.size() / 2);  // the second of each pair, refused as a repeat
  const std::vector<std::filesystem::path> ssts = list_files(sst_folder());
  ASSERT_EQ(ssts.size(), 1u);
  EXPECT_EQ(read_sst(ssts[0]).size(), keys.size() / 2);
}

TEST_F(ZarnSortTest, EmptyAndHeaderOnlyFiles) {
  const SortRule vertex{SortOrder::kVertex, 1, false};
  // An empty vertex input gives an empty output, and a header-only input gives back the header
  // with its CRLF ending turned into LF.
  sort(dir_.write("empty.csv", ""), out("empty_sorted.csv"), vertex);
  EXPECT_EQ(read_file(out("empty_sorted.csv")), "");
  sort(dir_.write("header.csv", "name,_oid\r\n"), out("header_sorted.csv"), vertex);
  EXPECT_EQ(read_file(out("header_sorted.csv")), "name,_oid\n");

  // An encoded index file without records gives no sorted file.
  const SortStats stats = sort(dir_.write("empty_idx.csv", ""), out("idx_sorted.csv"), {SortOrder::kIndex, 0, false});
  EXPECT_FALSE(stats.output_written);
  EXPECT_FALSE(std::filesystem::exists(out("idx_sorted.csv")));
  EXPECT_FALSE(std::filesystem::exists(run_dir()));
}

TEST_F(ZarnSortTest, BadInputNamesFileAndLineAndLeavesNothing) {
  struct Case {
    const char* name;
    const char* text;
    SortRule rule;
    const char* message;  // after the quoted path
  };
  const Case cases[] = {
      {"oid not a number", "a,_oid\nx,1\ny,z\n", {SortOrder::kVertex, 1, false},
       ", line 3: field 1 (oid) \"z\" is not an unsigned 64-bit decimal number (Fail to parse int: invalid digit "
       "found in string)"},
      {"negative source oid", "s,d\n-1,2\n", {SortOrder::kEdgeOut, 0, false},
       ", line 2: field 0 (source oid) \"-1\" is not an unsigned 64-bit decimal number"},
      {"rank not a number", "s,d,r\n1,2,x\n", {SortOrder::kEdgeIn, 0, true},
       ", line 2: field 2 (rank) \"x\" is not a signed 64-bit decimal number"},
      {"record with another field count", "a,_oid\nx,1\ny\n", {SortOrder::kVertex, 1, false},
       ": CSV error: record 2 (line: 3, byte: 11): found record with 1 fields, but the previous record has 2 "
       "fields"},
      {"oid field beyond the header", "a,b\nx,1\n", {SortOrder::kVertex, 2, false},
       ": the header has 2 fields, but the vertex oid is read from field 2 (0-based)"},
      {"edge header of one field", "s\n1\n", {SortOrder::kEdgeOut, 0, false}, ": the header has 1 fields"},
      {"bad key text in the first record", "\"1, x\",5\n", {SortOrder::kIndex, 0, false},
       ", line 1: key field 0 \"1, x\" is not a list of decimal byte values"},
      {"bad second key field", "\"1, 2\",\"3\",5\n\"1, 2\",\"300\",6\n", {SortOrder::kIndex, 0, false},
       ", line 2: key field 1 \"300\" is not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so the listing below sees only this case's input.
    const TempDir dir;
    const std::filesystem::path in = dir.write("in.csv", c.text);
    // The output path lies inside the same directory, so any failure that left output or temporary
    // files would show up in the listing.
    Result<SortStats> stats = sort_csv_file(in, dir.path() / "out.csv", settings_for(c.rule, kTinyBudget, {}));
    ASSERT_FALSE(stats.ok());
    // Every message starts with the quoted input path, followed by the case's text.
    EXPECT_THAT(stats.error().message(), ::testing::StartsWith("\"" + in.native() + "\"" + c.message));
    // Neither the output nor a temporary or run file is left beside the input.
    EXPECT_THAT(list_files(dir.path()), ::testing::ElementsAre(in));
  }

  // A missing input fails as IoError, carrying the system's error text after the quoted path.
  Result<SortStats> missing = sort_csv_file(out("missing.csv"), out("x.csv"), settings_for({}, kTinyBudget, {}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorCode::Kind::IoError);
  EXPECT_THAT(missing.error().message(), HasSubstr("missing.csv\": No such file or directory"));
}

TEST_F(ZarnSortTest, OtherDialectAndAnExistingOutputIsReplaced) {
  // Delimiter |, quote ', escape \: the escaped quote reads as a quote and
  // is written back doubled.
  const CsvDialect dialect{'|', '\'', '\\'};
  // 'a|b' hides the delimiter inside quotes, and 'x\'y' uses the escape byte before a quote.
  const std::filesystem::path in = dir_.write("in.csv", "name|_oid\n'a|b'|1\n'x\\'y'|3\nplain|2\n");
  dir_.write("sorted.csv", "old content");
  SortSettings s = settings_for({SortOrder::kVertex, 1, false}, kTinyBudget, run_dir());
  s.dialect = dialect;
  ASSERT_TRUE(sort_csv_file(in, out("sorted.csv"), s).ok());
  // Rows come out by descending oid, 3, 2 and then 1. The escaped quote is written as a doubled
  // quote, and 'a|b' stays quoted.
  EXPECT_EQ(read_file(out("sorted.csv")), "name|_oid\n'x''y'|3\nplain|2\n'a|b'|1\n");
  EXPECT_EQ(read_csv(out("sorted.csv"), dialect), (Rows{{"name", "_oid"}, {"x'y", "3"}, {"plain", "2"}, {"a|b", "1"}}));
  // The mode of any new file, not that of a private temporary one.
  ASSERT_TRUE(zarn_direct_load::CsvWriter::create(out("fresh.csv"), dialect).ok());
  EXPECT_EQ(std::filesystem::status(out("sorted.csv")).permissions(),
            std::filesystem::status(out("fresh.csv")).permissions());
}

// The command line, run in-process.
int run_cli(std::vector<std::string> args) {
  // The program name goes in argv[0]; the argv pointers point into args, which lives until run
  // returns.
  args.insert(args.begin(), "zarn_sort");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return run(static_cast<int>(argv.size()), argv.data());
}

TEST_F(ZarnSortTest, CommandLine) {
  const std::filesystem::path in = dir_.write("in.csv", "a;_oid\nx;1\ny;2\n");
  ::testing::internal::CaptureStdout();
  // A budget of 100000 bytes holds both rows, so the summary reports 0 runs.
  EXPECT_EQ(run_cli({"--order", "vertex", "--oid-column", "1", "--delimiter", ";", "--memory-bytes", "100000",
                     "--run-dir", run_dir().native(), "--", in.native(), out("out.csv").native()}),
            0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("2 rows, 0 runs, 0 merge passes\n"));
  // The output keeps the ';' delimiter and is ordered by descending oid, 2 before 1.
  EXPECT_EQ(read_file(out("out.csv")), "a;_oid\ny;2\nx;1\n");

  struct Usage {
    std::vector<std::string> args;
    const char* message;
  };
  // Each of these usage errors must exit with status 2 and print its message to stderr.
  const Usage usages[] = {
      {{"--order", "vertices", in.native(), "o.csv"}, "--order must be vertex, edge-out, edge-in or index"},
      {{"--order", "vertex", in.native(), "o.csv"}, "a vertex sort needs --oid-column"},
      {{"--order", "index", "--delimiter", "||", in.native(), "o.csv"}, "each take exactly one byte"},
      {{"--order", "index", "--quote", ",", in.native(), "o.csv"},
       "zarn_sort: --delimiter and --quote give the same byte ','; the delimiter must differ from the quote and "
       "the escape"},
      {{"--order", "index", "--escape", "\n", in.native(), "o.csv"},
       "zarn_sort: --escape is a line end (LF), which cannot also escape bytes in quoted fields"},
      // What a NUL byte becomes as an argument.
      {{"--order", "index", "--quote", "", in.native(), "o.csv"},
       "zarn_sort: --quote is empty; it takes exactly one byte, which cannot be NUL: no program argument can hold a "
       "NUL byte"},
      {{"--order", "index", in.native()}, "output is required"},
  };
  for (const Usage& u : usages) {
    SCOPED_TRACE(u.message);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_cli(u.args), 2);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(u.message));
  }

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_cli({"--order", "vertex", "--oid-column", "0", in.native(), out("bad.csv").native()}), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("zarn_sort: \"" + in.native() + "\", line 2:"));
}

// Only plain decimal digits with a value from 1 to 2147483647 count, leading zeros allowed. Signs,
// blanks, trailing text, zero and overflow give nullopt.
TEST(StarterPidTest, OnlyThePlainDigitsOfAPidNameTheStarter) {
  const std::optional<pid_t> none;
  const std::pair<std::string_view, std::optional<pid_t>> cases[] = {
      {"1", 1},    {"4321", 4321}, {"007", 7},  {"2147483647", 2147483647},
      {"", none},  {"0", none},    {"-5", none}, {"+5", none},
      {" 5", none}, {"5 ", none},  {"5x", none}, {"2147483648", none},
      {"99999999999999999999999", none},
  };
  for (const auto& [value, pid] : cases) {
    EXPECT_EQ(starter_pid(value), pid) << value;
  }
}

// The program itself: before any work it settles whether it ends with its
// starter (kEndWithParentVariable). Told a pid that is neither its parent nor
// a forebear, the starter is already gone, or never was its starter: it ends
// at once, saying which, and makes nothing.
TEST_F(ZarnSortTest, ToldByAStarterThatIsGoneItEndsBeforeAnyWork) {
  const std::filesystem::path in = dir_.write("in.csv", "a,_oid\nx,1\ny,2\n");
  const std::string gone = std::to_string(test_support::pid_of_an_ended_process());
  const std::string parent = std::to_string(::getpid());
  // A live process that is not among the sort's forebears, so naming it must be refused.
  const LiveProcess sibling;
  ASSERT_GT(sibling.pid(), 0);
  const std::string stranger = std::to_string(sibling.pid());
  struct Case {
    std::string value;
    int status;
    std::string err;
    bool through_wrapper = false;  // [sort] sorter_path a shell that starts zarn_sort as its child
  };
  // The refusal first: nothing must be there after it.
  const Case cases[] = {
      {gone, 1, "zarn_sort: the process that started it (pid " + gone + ") has ended\n"},
      {stranger, 1, "zarn_sort: the process named in ZARN_END_WITH_PARENT (pid " + stranger +
                        ") is not among its forebears\n"},
      {parent, 0, ""},
      {"+" + parent, 0,
       "zarn_sort: ZARN_END_WITH_PARENT \"+" + parent +
           "\" names no process id, so it runs on whatever becomes of its starter\n"},
      {parent, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + (c.through_wrapper ? " behind a wrapper" : ""));
    // Removing the output first stops a file left by an earlier case from passing or failing this
    // one.
    std::filesystem::remove(out("out.csv"));
    std::vector<std::string> argv = {"env", "ZARN_END_WITH_PARENT=" + c.value};
    // The shell runs the sort as its child and exits with the sort's status. The trailing exit
    // keeps the sort from being the shell's final command, so the shell stays in between and the
    // named pid becomes a grandparent.
    if (c.through_wrapper) argv.insert(argv.end(), {"sh", "-c", "\"$@\"; exit $?", "sh"});
    argv.insert(argv.end(), {ZARN_SORT_PATH, "--order", "vertex", "--oid-column", "1", "--run-dir",
                             run_dir().native(), "--", in.native(), out("out.csv").native()});
    const pid_t pid = test_support::start_process(argv, dir_.path(), out("stdout.txt"), out("stderr.txt"));
    ASSERT_GT(pid, 0);
    // An empty result means the process outlived the deadline.
    const std::optional<int> status = test_support::wait_within_deadline(pid);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(read_file(out("stderr.txt")), c.err);
    // A refusal must leave no stdout, no output file and no run directory.
    if (c.status == 0) {
      EXPECT_EQ(read_file(out("out.csv")), "a,_oid\ny,2\nx,1\n");
    } else {
      EXPECT_EQ(read_file(out("stdout.txt")), "");
      EXPECT_FALSE(std::filesystem::exists(out("out.csv")));
      EXPECT_FALSE(std::filesystem::exists(run_dir()));
    }
  }
}

// A wrapper that runs zarn_sort in a pid namespace of its own hides the
// starter: the parent reads as pid 0. That is no ask, said in one line, and
// the sort runs to its end.
TEST_F(ZarnSortTest, AStarterOutsideThePidNamespaceIsNoAsk) {
  // True only when the process started, ended within the deadline and exited normally with status
  // 0.
  const auto runs = [&](std::vector<std::string> argv) {
    const pid_t pid = test_support::start_process(argv, dir_.path(), out("stdout.txt"), out("stderr.txt"));
    const std::optional<int> status = pid > 0 ? test_support::wait_within_deadline(pid) : std::nullopt;
    return status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  };
  const std::vector<std::string> unshare =
      test_support::own_pid_namespace_command(dir_.path(), out("probe.txt"));
  // An empty command means a separate pid namespace cannot be made here, so the test is skipped
  // rather than failed.
  if (unshare.empty()) GTEST_SKIP() << "this machine lets no process start another in a pid namespace of its own";

  const std::filesystem::path in = dir_.write("in.csv", "a,_oid\nx,1\ny,2\n");
  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> argv = {"env", "ZARN_END_WITH_PARENT=" + parent};
  argv.insert(argv.end(), unshare.begin(), unshare.end());
  argv.insert(argv.end(), {ZARN_SORT_PATH, "--order", "vertex", "--oid-column", "1", "--run-dir",
                           run_dir().native(), "--", in.native(), out("out.csv").native()});
  EXPECT_TRUE(runs(argv)) << read_file(out("stderr.txt"));
  EXPECT_EQ(read_file(out("stderr.txt")),
            "zarn_sort: the process named in ZARN_END_WITH_PARENT (pid " + parent +
                ") cannot be seen, since its parent lies outside its pid namespace, so it runs on whatever becomes "
                "of its starter\n");
  EXPECT_EQ(read_file(out("out.csv")), "a,_oid\ny,2\nx,1\n");
}

// zarn_sort started by a shell that ends while it sorts: it is held in its
// first read of a named pipe, which it opens after its start, and released
// once the shell is gone. Run by hand nobody tells it, and it sorts to its
// end; told the shell's pid, it ends with the shell, also when a wrapper
// ([sort] sorter_path) that does not end with the shell stands between.
TEST_F(ZarnSortTest, OutlivesTheShellThatStartedItUnlessTold) {
  struct Case {
    const char* what;
    const char* env;  // in front of the sort in the shell
    bool finishes;
    bool wrapped = false;  // started by a shell that waits for it, which the pid file names
  };
  const Case cases[] = {
      {"not told", "", true},
      {"told the shell's pid", "ZARN_END_WITH_PARENT=$$ ", false},
      {"told the shell's pid, behind a wrapper", "ZARN_END_WITH_PARENT=$$ ", false, true},
  };
  const std::filesystem::path feed = out("feed");
  // The sort reads its input from this FIFO and blocks there until a writer appears, which gives
  // the test time to kill the shell.
  ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
  const std::filesystem::path pid_file = out("sort.pid");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(pid_file);
    std::filesystem::remove(out("sorted.csv"));
    // Runs the preceding command in the background, writes its pid ($!) to the pid file, and waits
    // for it.
    const std::string record = "& echo $! > " + pid_file.native() + "; wait";
    // The outer shell expands $$ in env to its own pid. In the wrapped form an inner sh starts the
    // sort and records its pid, while the outer shell only waits, so the pid file names the sort
    // itself in every case.
    const std::string shell = std::string(c.env) +
                              (c.wrapped ? "sh -c '\"$@\" " + record + " $!' sh \"$@\" & wait; :"
                                         : "\"$@\" " + record + "; :");
    const pid_t started = test_support::start_process(
        {"sh", "-c", shell, "sh", ZARN_SORT_PATH, "--order", "vertex", "--oid-column", "1", "--run-dir",
         run_dir().native(), "--", feed.native(), out("sorted.csv").native()},
        dir_.path(), out("stdout.txt"), out("stderr.txt"));
    ASSERT_GT(started, 0);
    // Opens the write end of the FIFO once the sort has opened it for reading; a negative value
    // means that never happened.
    int writer = test_support::open_fifo_once_read(feed);
    const pid_t sort = test_support::read_pid_file(pid_file);
    // If the sort never started, the shell is killed and reaped before failing, so nothing is left
    // running.
    if (writer < 0 || sort == 0) {
      ::kill(started, SIGKILL);
      (void)test_support::wait_within_deadline(started);
      FAIL() << "the sort never started: " << read_file(out("stderr.txt"));
    }
    ::kill(started, SIGKILL);
    ASSERT_TRUE(test_support::wait_within_deadline(started).has_value());

    if (c.finishes) {
      // A failed write means the reader is already gone, so the sort ended before its input came.
      EXPECT_TRUE(test_support::write_ignoring_sigpipe(writer, "name,_oid\na,1\nb,3\nc,2\n")) << "the sort ended";
      ::close(writer);
      writer = -1;
    }
    // Every case must end within the deadline: the untold sort after reading EOF, the told one by
    // itself after its starter ended.
    EXPECT_TRUE(test_support::process_ends_within(sort, test_support::kProcessDeadline)) << "the sort lives on";
    // In the told cases the write end stays open until here, so the sort cannot have ended because
    // of EOF on the pipe.
    if (writer >= 0) ::close(writer);
    if (c.finishes) {
      // The line comes only when it ends with 0.
      EXPECT_THAT(read_file(out("stdout.txt")), HasSubstr("3 rows"));
      // The three rows come out by descending oid: 3, 2, 1.
      EXPECT_EQ(read_file(out("sorted.csv")), "name,_oid\nb,3\nc,2\na,1\n");
    } else {
      EXPECT_EQ(read_file(out("stdout.txt")), "");
      EXPECT_FALSE(std::filesystem::exists(out("sorted.csv")));
    }
    if (c.wrapped) {
      // The wrapper may say how its child ended ("Terminated"); the sort says nothing.
      EXPECT_THAT(read_file(out("stderr.txt")), ::testing::Not(HasSubstr("zarn_sort")));
    } else {
      EXPECT_EQ(read_file(out("stderr.txt")), "");
    }
    // Kills a sort that is still alive, so it cannot hold the FIFO open into the next case.
    if (!test_support::process_ended(sort)) ::kill(sort, SIGKILL);
  }
}

}  // namespace
}  // namespace velmora::zarn_sort
