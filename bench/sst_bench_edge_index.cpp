// Throughput of the edge builder and of the index SST builders against bare
// RocksDB SstFileWriters fed the same entries. Joins the sst_bench binary;
// counter rows_per_second: CSV rows converted per second of the run.
//
// Inputs are generated once per process into a temporary folder of their
// own (removed at exit). Before a raw-writer benchmark runs, the builder's
// files are read back and compared with the raw entries, so both sides write
// the same bytes.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/env.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>

#include "common/data_type/edge.h"
#include "common/data_type/value.h"
#include "common/proto/common.pb.h"
#include "store/kv/utils/code_util.h"
#include "tools/common/config_manager/config_manager.h"
#include "sst_bench_util.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"
#include "tools/zarn_direct_load/sst_builder/index_csv.h"

namespace velmora::zarn_direct_load::bench_edge_index {
namespace {

using bench_util::bench_config;
using bench_util::clear_sst_folder;
using bench_util::scratch;
using bench_util::edge_schema;
using bench_util::Entries;
using bench_util::file_holds;
using bench_util::write_raw_entries;
using bench_util::EdgeRow;
using bench_util::kDstType;
using bench_util::kEdgeType;
using bench_util::kSrcType;
using bench_util::sst_folder;
using bench_util::write_edge_csv;

// The graph id given to every builder call and every encoder call below, so that the raw entries
// and the builders' files agree on it.
constexpr uint32_t kGraphId = 7;
constexpr uint64_t kRows = 1'000'000;
// Each source gets kRows / kSources = 1,000,000 / 1,000 = 1,000 destinations.
constexpr uint64_t kSources = 1000;  // kRows / kSources destinations per source


// Returns the files in the SST folder in sorted path order, so that callers can pair built[0] and
// built[1] with expected entries in a fixed order; with the error_code overload a missing folder
// gives an empty list instead of throwing.
std::vector<std::filesystem::path> sst_files() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(sst_folder(), ec)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  return files;
}

void report(benchmark::State& state) {
  // A rate counter divides its value by the run's time; with UseRealTime that is wall time, so 3
  // iterations of 1,000,000 rows in 1.5 s report 2,000,000 rows per second.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Edge input: bench_util's, 1000 sources with 1000 destinations each.
EdgeRow edge_row(uint64_t i) { return bench_util::edge_row(i, kRows, kSources); }

const std::filesystem::path& edge_csv() {
  // The CSV is written on the first call only; the static keeps its path for every later benchmark
  // in the process.
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = scratch() / "edges.csv";
    write_edge_csv(p, kRows, kSources);
    return p;
  }();
  return path;
}

// The entries of the edge file and of the edge prefix file, encoded here
// without the builder.
struct EdgeEntries {
  // Key and value bytes of the edge SST, one entry per CSV row.
  Entries edges;
  // Key and value bytes of the prefix SST, also one entry per CSV row, so both Entries have the
  // same number of ends.
  Entries prefixes;
};

const EdgeEntries& edge_entries() {
  // Built once on first use and kept for the process, so the encoding cost stays out of every
  // timed loop.
  static const EdgeEntries entries = [] {
    const common::EdgeSchemaMsg schema = edge_schema();
    const kv::NullIndexMap nulls = CodeUtil::generate_null_index_map(schema.properties());
    const ValueType double_type = ValueType::from("double");
    const ValueType int64_type = ValueType::from("int64");
    EdgeEntries e;
    // Cells in the order the edge schema lists them: weight as double, since as int64, note as
    // string.
    std::vector<Value> values(3);
    // Reused for every row; each is cleared before use because the append and encode calls add to
    // its end.
    kv::Bytes key, prefix, record;
    for (uint64_t i = 0; i < kRows; ++i) {
      EdgeRow r = edge_row(i);
      values[0] = std::move(Value::from_string_value(r.weight, double_type)).value();
      values[1] = std::move(Value::from_string_value(r.since, int64_type)).value();
      values[2] = Value::String(r.note);
      const EdgeKey id(VertexKey(kSrcType, r.src), VertexKey(kDstType, r.dst), kEdgeType, false, 0);
      key.clear();
      id.append_encoded(kGraphId, false, key);
      prefix.clear();
      id.append_encoded_type_prefix(kGraphId, false, prefix);
      record.clear();
      if (!kv::encode_value_into(record, 1, values, nulls).ok()) std::abort();
      e.edges.add(key, record);
      // Every prefix entry carries the same value, {0}.
      e.prefixes.add(prefix, {0});
    }
    return e;
  }();
  return entries;
}

void BM_EdgeBuildSst(benchmark::State& state) {
  const std::filesystem::path& csv = edge_csv();
  const ConfigManager config = bench_config();
  const common::EdgeSchemaMsg schema = edge_schema();
  for (auto _ : state) {
    // Clearing is untimed so each build starts on an empty folder without its deletion counted.
    state.PauseTiming();
    clear_sst_folder();
    state.ResumeTiming();
    const Status s = EdgeCSV::build_sst(csv, config, kGraphId, 0, schema, 0);
    if (!s.ok()) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
  }
  // Leaves the folder empty for whichever benchmark runs next.
  clear_sst_folder();
  report(state);
}
BENCHMARK(BM_EdgeBuildSst)->Unit(benchmark::kMillisecond)->UseRealTime();

// Puts the edge entries into two new bare writers, row by row, as the
// builder feeds its two writers.
bool write_raw_edge_entries(const EdgeEntries& entries, const std::string& edge_path, const std::string& prefix_path) {
  rocksdb::EnvOptions env_options;
  rocksdb::Options options;
  rocksdb::SstFileWriter edges(env_options, options);
  rocksdb::EnvOptions prefix_env_options;
  rocksdb::Options prefix_options;
  rocksdb::SstFileWriter prefixes(prefix_env_options, prefix_options);
  // Both writers are opened before any Put; if the edge file fails to open, the prefix file is not
  // opened at all.
  if (!edges.Open(edge_path).ok() || !prefixes.Open(prefix_path).ok()) return false;
  // Entries keep keys and values back to back in one buffer; ends[2k] is where entry k's key ends
  // and ends[2k+1] where its value ends, so entry k spans from the previous value end to
  // ends[2k+1].
  const char* eb = reinterpret_cast<const char*>(entries.edges.bytes.data());
  const char* pb = reinterpret_cast<const char*>(entries.prefixes.bytes.data());
  size_t es = 0;
  size_t ps = 0;
  // Step 2 walks one entry per pass; the prefix ends are read at the same index because both
  // Entries hold one entry per row.
  for (size_t i = 0; i < entries.edges.ends.size(); i += 2) {
    const size_t ek = entries.edges.ends[i], ev = entries.edges.ends[i + 1];
    const size_t pk = entries.prefixes.ends[i], pv = entries.prefixes.ends[i + 1];
    // Example: with es = 0, ek = 40, ev = 65, the key is bytes 0 to 40 and the value bytes 40 to
    // 65; the next entry then starts at 65.
    if (!edges.Put(rocksdb::Slice(eb + es, ek - es), rocksdb::Slice(eb + ek, ev - ek)).ok()) return false;
    if (!prefixes.Put(rocksdb::Slice(pb + ps, pk - ps), rocksdb::Slice(pb + pk, pv - pk)).ok()) return false;
    es = ev;
    ps = pv;
  }
  return edges.Finish().ok() && prefixes.Finish().ok();
}

void BM_EdgeRawWriter(benchmark::State& state) {
  const EdgeEntries& entries = edge_entries();
  // The folder is cleared first so that sst_files() sees only what this build wrote.
  clear_sst_folder();
  if (!EdgeCSV::build_sst(edge_csv(), bench_config(), kGraphId, 0, edge_schema(), 0).ok()) {
    state.SkipWithError("the edge builder failed");
    return;
  }
  const std::vector<std::filesystem::path> built = sst_files();
  // The check runs once, untimed, before the loop; a mismatch skips the benchmark rather than
  // timing writers that produce different files.
  if (built.size() != 2 || !file_holds(built[0], entries.edges) || !file_holds(built[1], entries.prefixes)) {
    state.SkipWithError("the builder's files differ from the raw entries");
    return;
  }
  // The builder's files are removed and the folder made again, since the raw writers open their
  // files directly inside it.
  clear_sst_folder();
  std::filesystem::create_directories(sst_folder());
  const std::string edge_path = (sst_folder() / "raw_edge.sst").native();
  const std::string prefix_path = (sst_folder() / "raw_edge_prefix.sst").native();
  for (auto _ : state) {
    if (!write_raw_edge_entries(entries, edge_path, prefix_path)) {
      state.SkipWithError("the raw writers failed");
      break;
    }
  }
  clear_sst_folder();
  report(state);
}
BENCHMARK(BM_EdgeRawWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pair above, timed back to back (bench_util::paired_ratio).
void BM_EdgePairedRatio(benchmark::State& state) {
  const EdgeEntries& entries = edge_entries();
  const std::filesystem::path& csv = edge_csv();
  const ConfigManager config = bench_config();
  const common::EdgeSchemaMsg schema = edge_schema();
  const std::string edge_path = (sst_folder() / "raw_edge.sst").native();
  const std::string prefix_path = (sst_folder() / "raw_edge_prefix.sst").native();
  bench_util::paired_ratio(
      state, [&] { return EdgeCSV::build_sst(csv, config, kGraphId, 0, schema, 0).ok(); },
      [&] { return write_raw_edge_entries(entries, edge_path, prefix_path); });
}
BENCHMARK(BM_EdgePairedRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

// Index input
// -----------
// A sorted primary-key index file (graph 7, index 3, vertex type 3): Int64
// keys from -500,000 upwards, so the key bytes ascend, each with its _oid.
kv::Bytes index_key(int64_t id) {
  Value v = Value::Int64(id);
  // Key of the primary-key index 3 of graph 7, from one Int64 value; an encoding failure aborts,
  // as the input would be unusable.
  Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 7, 3, std::span(&v, 1));
  if (!key.ok()) std::abort();
  return std::move(key).value();
}

// Maps row i to i − 500,000: row 0 gives −500,000 and row 999,999 gives 499,999, one id per row in
// rising order.
int64_t index_id(uint64_t i) { return static_cast<int64_t>(i) - static_cast<int64_t>(kRows / 2); }
// Since 7 and 1,000,000 share no factor, every oid from 1 to 1,000,000 appears exactly once: row 0
// gives 1, row 1 gives 8, row 142,858 gives 7.
uint64_t index_oid(uint64_t i) { return i * 7 % kRows + 1; }

const std::filesystem::path& index_csv() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = scratch() / "pk_sorted.csv";
    std::ofstream out(p, std::ios::binary);
    out << "index_key,_oid\n";
    std::string text;
    for (uint64_t i = 0; i < kRows; ++i) {
      const kv::Bytes key = index_key(index_id(i));
      // Each key is written as its bytes, comma separated, inside one quoted field, followed by
      // the row's oid.
      text.assign(1, '"');
      for (size_t b = 0; b < key.size(); ++b) text += fmt::format("{}{}", b ? "," : "", key[b]);
      out << text << "\"," << index_oid(i) << '\n';
    }
    return p;
  }();
  return path;
}

const Entries& index_entries() {
  static const Entries entries = [] {
    Entries e;
    kv::Bytes value;
    for (uint64_t i = 0; i < kRows; ++i) {
      value.clear();
      // The value the pk-oid builder is expected to store: the complemented vid of vertex type 3
      // and the row's oid, written big-endian.
      put_fixed64_be(value, ~VertexKey(3, index_oid(i)).vid);
      e.add(index_key(index_id(i)), value);
    }
    return e;
  }();
  return entries;
}

common::VertexSchemaMsg index_vertex_schema() {
  common::VertexSchemaMsg schema;
  // Only the vertex type id is set; it matches the type 3 that index_entries uses for the vids it
  // expects.
  schema.set_vertex_type_id(3);
  return schema;
}

void BM_IndexBuildSst(benchmark::State& state) {
  const std::filesystem::path& csv = index_csv();
  const ConfigManager config = bench_config();
  const common::VertexSchemaMsg vertex_schema = index_vertex_schema();
  const common::IndexSchemaMsg index_schema = bench_util::pk_index_schema();
  for (auto _ : state) {
    state.PauseTiming();
    clear_sst_folder();
    state.ResumeTiming();
    const Status s = IndexCSV::build_sst_pkoid(csv, config, vertex_schema, index_schema);
    if (!s.ok()) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
  }
  clear_sst_folder();
  report(state);
}
BENCHMARK(BM_IndexBuildSst)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw writer of an index builder's entries: checks first that the
// builder's file holds exactly them, then puts them as they are.
template <class Build>
void index_raw_writer(benchmark::State& state, const Entries& entries, Build build, const char* file_name) {
  // Cleared before the build so the single-file check below counts only this build's output.
  clear_sst_folder();
  if (!build().ok()) {
    state.SkipWithError("the index builder failed");
    return;
  }
  const std::vector<std::filesystem::path> built = sst_files();
  // Exactly one SST file must come out, holding exactly the expected entries, before any raw write
  // is timed.
  if (built.size() != 1 || !file_holds(built[0], entries)) {
    state.SkipWithError("the builder's file differs from the raw entries");
    return;
  }
  clear_sst_folder();
  std::filesystem::create_directories(sst_folder());
  const std::string path = (sst_folder() / file_name).native();
  // Every iteration opens the same path again; write_raw_entries is given no cleanup between
  // iterations.
  for (auto _ : state) {
    if (!write_raw_entries(entries, path)) {
      state.SkipWithError("the raw writer failed");
      break;
    }
  }
  clear_sst_folder();
  report(state);
}

void BM_IndexRawWriter(benchmark::State& state) {
  index_raw_writer(
      state, index_entries(),
      [] { return IndexCSV::build_sst_pkoid(index_csv(), bench_config(), index_vertex_schema(), bench_util::pk_index_schema()); },
      "raw_index.sst");
}
BENCHMARK(BM_IndexRawWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pair above, timed back to back (bench_util::paired_ratio).
void BM_IndexPairedRatio(benchmark::State& state) {
  const Entries& entries = index_entries();
  const std::filesystem::path& csv = index_csv();
  const ConfigManager config = bench_config();
  const common::VertexSchemaMsg vertex_schema = index_vertex_schema();
  const common::IndexSchemaMsg index_schema = bench_util::pk_index_schema();
  const std::string path = (sst_folder() / "raw_index.sst").native();
  bench_util::paired_ratio(
      state, [&] { return IndexCSV::build_sst_pkoid(csv, config, vertex_schema, index_schema).ok(); },
      [&] { return write_raw_entries(entries, path); });
}
BENCHMARK(BM_IndexPairedRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

// Normal index input
// ------------------
// A sorted normal index file (graph 7, index 4, vertex type 3) over one int32
// property: 10,000 values from -5,000 upwards, 100 vertices each, every key
// ended by its vertex's complemented vid, so the key bytes ascend.
kv::Bytes normal_index_key(uint64_t i) {
  // Rows 0 to 99 share value −5,000, rows 100 to 199 value −4,999, up to row 999,999 with 4,999:
  // 10,000 values of 100 rows each.
  Value v = Value::Int32(static_cast<int32_t>(i / 100) - 5000);
  Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 5, 4, std::span(&v, 1));
  if (!key.ok()) std::abort();
  // Within one value the oids fall, so the complemented vids rise.
  put_fixed64_be(*key, ~VertexKey(3, kRows - i).vid);
  return std::move(key).value();
}

const std::filesystem::path& normal_index_csv() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = scratch() / "normal_sorted.csv";
    std::ofstream out(p, std::ios::binary);
    // Only the key column: a normal index row carries no oid of its own, the vid already ending
    // the key.
    out << "index_key\n";
    std::string text;
    for (uint64_t i = 0; i < kRows; ++i) {
      const kv::Bytes key = normal_index_key(i);
      text.assign(1, '"');
      for (size_t b = 0; b < key.size(); ++b) text += fmt::format("{}{}", b ? "," : "", key[b]);
      out << text << "\"\n";
    }
    return p;
  }();
  return path;
}

const Entries& normal_index_entries() {
  static const Entries entries = [] {
    Entries e;
    // Every normal index entry is its key with the value {0}.
    for (uint64_t i = 0; i < kRows; ++i) e.add(normal_index_key(i), {0});
    return e;
  }();
  return entries;
}

void BM_NormalIndexBuildSst(benchmark::State& state) {
  const std::filesystem::path& csv = normal_index_csv();
  const ConfigManager config = bench_config();
  for (auto _ : state) {
    state.PauseTiming();
    clear_sst_folder();
    state.ResumeTiming();
    // Unlike the pk-oid builder, the normal builder takes neither the vertex schema nor the index
    // schema, only the file and the configuration.
    const Status s = IndexCSV::build_sst_normal(csv, config);
    if (!s.ok()) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
  }
  clear_sst_folder();
  report(state);
}
BENCHMARK(BM_NormalIndexBuildSst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NormalIndexRawWriter(benchmark::State& state) {
  index_raw_writer(
      state, normal_index_entries(), [] { return IndexCSV::build_sst_normal(normal_index_csv(), bench_config()); },
      "raw_normal_index.sst");
}
BENCHMARK(BM_NormalIndexRawWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pair above, timed back to back (bench_util::paired_ratio).
void BM_NormalIndexPairedRatio(benchmark::State& state) {
  const Entries& entries = normal_index_entries();
  const std::filesystem::path& csv = normal_index_csv();
  const ConfigManager config = bench_config();
  const std::string path = (sst_folder() / "raw_normal_index.sst").native();
  // The builder and the raw writer are handed to paired_ratio as lambdas that each report success
  // as a bool.
  bench_util::paired_ratio(
      state, [&] { return IndexCSV::build_sst_normal(csv, config).ok(); }, [&] { return write_raw_entries(entries, path); });
}
BENCHMARK(BM_NormalIndexPairedRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::zarn_direct_load::bench_edge_index
