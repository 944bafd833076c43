// Throughput of the SST builders against a bare RocksDB SstFileWriter fed the
// same entries, and the builders' heap use while they run.
//
// Every input is generated once per process into a temporary folder (removed
// at exit) and shared by the benchmarks that read it. Counters:
//   rows_per_second  rows put into the SST file per second of the run
//   peak_heap_MiB    the most heap the benchmarked call held at once beyond
//                    what was live when it started, over all iterations
//                    (operator new of this binary; RocksDB allocates through
//                    it too)
//   allocs_per_row   heap allocations per row, per iteration

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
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

#include "common/data_type/value.h"
#include "common/data_type/vertex.h"
#include "common/proto/common.pb.h"
#include "store/kv/utils/code_util.h"
#include "tools/common/config_manager/config_manager.h"
#include "sst_bench_util.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"

// Heap accounting for the whole binary.
namespace heap {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<uint64_t> g_allocs{0};

void note_alloc(void* p) {
  const int64_t now =
      g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(p));
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void* allocate_aligned(size_t size, std::align_val_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<size_t>(align)), size == 0 ? 1 : size) != 0) {
    throw std::bad_alloc();
  }
  note_alloc(p);
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

// Measures one region: the peak of live heap above the level at its start.
class Region {
 public:
  Region() : base_(g_live.load()), allocs_(g_allocs.load()) { g_peak.store(base_); }
  int64_t peak_bytes() const { return g_peak.load() - base_; }
  uint64_t allocs() const { return g_allocs.load() - allocs_; }

 private:
  int64_t base_;
  uint64_t allocs_;
};

}  // namespace heap

void* operator new(size_t size) { return heap::allocate(size); }
void* operator new[](size_t size) { return heap::allocate(size); }
void* operator new(size_t size, std::align_val_t align) { return heap::allocate_aligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return heap::allocate_aligned(size, align); }
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, size_t) noexcept { heap::release(p); }
void operator delete[](void* p, size_t) noexcept { heap::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { heap::release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { heap::release(p); }

namespace velmora::zarn_direct_load::bench {
namespace {

using bench_util::bench_config;
using bench_util::clear_sst_folder;
using bench_util::scratch;
using bench_util::sst_folder;
using bench_util::vertex_row;
using bench_util::vertex_schema;
using bench_util::VertexRow;
using bench_util::write_vertex_csv;

constexpr uint32_t kGraphId = 7;

// The sorted vertex CSV of `rows` rows, written on first use.
const std::filesystem::path& vertex_csv(uint64_t rows) {
  static std::map<uint64_t, std::filesystem::path> files;
  auto it = files.find(rows);
  if (it != files.end()) return it->second;
  const std::filesystem::path path = scratch() / fmt::format("vertex_{}.csv", rows);
  write_vertex_csv(path, rows);
  return files.emplace(rows, path).first->second;
}

// The keys and property records the builder should give for vertex_csv(rows),
// encoded here without the builder, back to back in one buffer.
using EncodedEntries = bench_util::Entries;

const EncodedEntries& vertex_entries(uint64_t rows) {
  static std::map<uint64_t, EncodedEntries> cache;
  auto it = cache.find(rows);
  if (it != cache.end()) return it->second;
  const common::VertexSchemaMsg schema = vertex_schema();
  const kv::NullIndexMap nulls = CodeUtil::generate_null_index_map(schema.properties());
  const ValueType int32_type = ValueType::from("int32");
  const ValueType double_type = ValueType::from("double");
  const ValueType date_type = ValueType::from("date");
  EncodedEntries e;
  e.ends.reserve(2 * rows);
  std::vector<Value> values(6);
  for (uint64_t i = 0; i < rows; ++i) {
    VertexRow r = vertex_row(i, rows);
    const uint64_t vid = VertexKey(3, std::stoull(r.oid)).vid;
    values[0] = Value::UInt64(vid);
    values[1] = Value::String(r.code);
    values[2] = std::move(Value::from_string_value(r.count, int32_type)).value();
    values[3] = std::move(Value::from_string_value(r.score, double_type)).value();
    values[4] = std::move(Value::from_string_value(r.day, date_type)).value();
    values[5] = Value::String(r.note);
    VertexKey(vid).append_encoded(kGraphId, e.bytes);
    e.ends.push_back(e.bytes.size());
    if (!kv::encode_value_into(e.bytes, 1, values, nulls).ok()) std::abort();
    e.ends.push_back(e.bytes.size());
  }
  return cache.emplace(rows, std::move(e)).first->second;
}

// Whether the builder's file for vertex_csv(rows), read back with RocksDB,
// holds exactly vertex_entries(rows): the two benchmarks then write the same
// entries.
bool builder_matches_raw_entries(uint64_t rows) {
  clear_sst_folder();
  if (!VertexCSV::build_sst(vertex_csv(rows), bench_config(), kGraphId, vertex_schema()).ok()) return false;
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(sst_folder())) files.push_back(f.path());
  if (files.size() != 1) return false;
  const bool same = bench_util::file_holds(files[0], vertex_entries(rows));
  clear_sst_folder();
  return same;
}

void report(benchmark::State& state, uint64_t rows, int64_t peak_bytes, uint64_t allocs) {
  const double total_rows = static_cast<double>(rows) * static_cast<double>(state.iterations());
  state.counters["rows_per_second"] = benchmark::Counter(total_rows, benchmark::Counter::kIsRate);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_bytes) / (1024.0 * 1024.0);
  state.counters["allocs_per_row"] = static_cast<double>(allocs) / total_rows;
}

void BM_VertexBuildSst(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0));
  const std::filesystem::path& csv = vertex_csv(rows);
  const ConfigManager config = bench_config();
  const common::VertexSchemaMsg schema = vertex_schema();
  int64_t peak = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_sst_folder();
    state.ResumeTiming();
    const heap::Region region;
    const Status s = VertexCSV::build_sst(csv, config, kGraphId, schema);
    peak = std::max(peak, region.peak_bytes());
    allocs += region.allocs();
    if (!s.ok()) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
  }
  clear_sst_folder();
  report(state, rows, peak, allocs);
}
BENCHMARK(BM_VertexBuildSst)->Arg(1'000'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VertexRawWriter(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0));
  const EncodedEntries& entries = vertex_entries(rows);
  if (!builder_matches_raw_entries(rows)) {
    state.SkipWithError("the builder's file differs from the raw entries");
    return;
  }
  std::filesystem::create_directories(sst_folder());
  const std::string path = (sst_folder() / "raw.sst").native();
  int64_t peak = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const heap::Region region;
    if (!bench_util::write_raw_entries(entries, path)) {
      state.SkipWithError("the raw writer failed");
      break;
    }
    peak = std::max(peak, region.peak_bytes());
    allocs += region.allocs();
  }
  clear_sst_folder();
  report(state, rows, peak, allocs);
}
BENCHMARK(BM_VertexRawWriter)->Arg(1'000'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pair above, timed back to back (bench_util::paired_ratio).
void BM_VertexPairedRatio(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0));
  const std::filesystem::path& csv = vertex_csv(rows);
  const EncodedEntries& entries = vertex_entries(rows);
  const ConfigManager config = bench_config();
  const common::VertexSchemaMsg schema = vertex_schema();
  const std::string path = (sst_folder() / "raw.sst").native();
  bench_util::paired_ratio(
      state, [&] { return VertexCSV::build_sst(csv, config, kGraphId, schema).ok(); },
      [&] { return bench_util::write_raw_entries(entries, path); });
}
BENCHMARK(BM_VertexPairedRatio)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::zarn_direct_load::bench

BENCHMARK_MAIN();
