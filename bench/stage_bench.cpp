// Scaling of the conversion stage with the runtime's worker count, beside two
// controls on the same runtime that share nothing between their tasks: pure
// computation, and copies within a cache-sized buffer per task. A busy
// machine slows all three; a shared lock or queue of the stage slows only the
// stage; when the stage scales like the cache control but not like the
// computation, the limit is the machine's caches and memory.
//
// Input, generated once per process into a temporary folder (removed at
// exit): the sorted-CSV folder S with 8 vertex files of the type "item" and 8
// out-edge files of "item_rates_place", 250,000 rows each (bench_util's rows),
// so the stage starts 16 tasks: 8 vertex SST and 8 edge SST builds. Every
// argument is a worker count; 1 is the single-threaded runtime, where the
// main thread runs the tasks one after the other.
//
// Counters:
//   rows_per_second   CSV rows converted per second of the stage (real time)
//   written_MiB       the size of the SST files one run of the stage writes
//   peak_rss_MiB      the most resident memory the process held beyond what it
//                     held when the benchmark began (Linux peak resident set,
//                     reset through /proc/self/clear_refs)
// The controls' counters are the same with tasks in place of rows.
//
// The speed-up on N workers is rows_per_second of N over that of 1. On a
// shared machine run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true, so that the stage and the
// control see the same load, and compare medians. Run one worker count per
// process for peak_rss_MiB: the allocator keeps freed pages for a while, and
// a later run reuses them unseen.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/task_executor/base_task_executor.h"
#include "common/task_executor/cpu_count.h"
#include "sst_bench_util.h"
#include "tools/zarn_direct_load/conversion_stage.h"
#include "tools/zarn_direct_load/schema.h"

namespace velmora::zarn_direct_load::stage_bench {
namespace {

namespace fs = std::filesystem;
using bench_util::scratch;

constexpr uint32_t kGraphId = 7;
constexpr int kFiles = 8;  // of each kind
constexpr uint64_t kRowsPerFile = 250'000;
constexpr uint64_t kSourcesPerEdgeFile = 500;
constexpr uint64_t kStageRows = 2 * kFiles * kRowsPerFile;
constexpr std::string_view kEdgeFolder = "item_rates_place";

fs::path sorted_dir() { return scratch() / "sorted"; }

// S, written on first use.
void write_inputs() {
  static const bool written = [] {
    fs::create_directories(sorted_dir() / "item");
    fs::create_directories(sorted_dir() / kEdgeFolder / "out");
    for (int i = 0; i < kFiles; ++i) {
      bench_util::write_vertex_csv(sorted_dir() / "item" / fmt::format("part-{}.csv", i), kRowsPerFile);
      bench_util::write_edge_csv(sorted_dir() / kEdgeFolder / "out" / fmt::format("part-{}.csv", i),
                                 kRowsPerFile, kSourcesPerEdgeFile);
    }
    return true;
  }();
  (void)written;
}

Schema stage_schema() {
  common::EdgeSchemaMsg rates = bench_util::edge_schema();
  rates.mutable_vertex_type_pair(0)->set_from_name("item");
  rates.mutable_vertex_type_pair(0)->set_to_name("place");
  return Schema::from_messages({{"item", bench_util::vertex_schema()}}, {rates});
}

ConfigManager stage_config() {
  return bench_util::bench_config(fmt::format(
      "sorted_csv_dir = '{}'\ndo_gen_index = false\nreverse_edge = false\n", sorted_dir().native()));
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when absent.
int64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return 0;
}

// The peak resident set from now on, above the resident set now.
class RssPeak {
 public:
  RssPeak() {
    // "5" resets the peak to the current resident set.
    std::ofstream("/proc/self/clear_refs") << "5";
    base_kib_ = status_kib("VmRSS:");
  }
  double peak_mib() const { return static_cast<double>(status_kib("VmHWM:") - base_kib_) / 1024.0; }

 private:
  int64_t base_kib_ = 0;
};

// The executor of `state`'s worker count, or nothing after skipping the
// benchmark when this process may not use that many CPUs.
std::optional<BaseTaskExecutor> executor_for(benchmark::State& state) {
  const size_t workers = static_cast<size_t>(state.range(0));
  if (workers > available_cpu_count()) {
    state.SkipWithError(fmt::format("{} workers but {} usable CPUs", workers, available_cpu_count()).c_str());
    return std::nullopt;
  }
  Result<BaseTaskExecutor> executor = BaseTaskExecutor::create(workers, "stage_bench");
  if (!executor.ok()) {
    state.SkipWithError(executor.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(executor).value();
}

// Sets the counters from `units` done per iteration in `elapsed` over all
// iterations.
void report(benchmark::State& state, std::string_view rate_name, uint64_t units,
            std::chrono::duration<double> elapsed, const RssPeak& rss) {
  state.counters[std::string(rate_name)] =
      static_cast<double>(units) * static_cast<double>(state.iterations()) / elapsed.count();
  state.counters["peak_rss_MiB"] = rss.peak_mib();
}

// The worker counts, in real time with the CPU time of the whole process
// beside it: CPU time that grows with the workers is contention, real time
// that does not shrink while CPU time stays is waiting.
void worker_counts(benchmark::internal::Benchmark* b) {
  for (int workers : {1, 2, 4, 8}) b->Arg(workers);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

void BM_ConversionStage(benchmark::State& state) {
  write_inputs();
  const ConfigManager config = stage_config();
  const Schema schema = stage_schema();
  std::optional<BaseTaskExecutor> executor = executor_for(state);
  if (!executor.has_value()) return;
  bench_util::clear_sst_folder();
  const RssPeak rss;
  std::chrono::duration<double> elapsed{0};
  for (auto _ : state) {
    state.PauseTiming();
    bench_util::clear_sst_folder();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const Result<ConversionOutcome> outcome = run_conversion_stage(config, schema, kGraphId, *executor);
    elapsed += std::chrono::steady_clock::now() - start;
    if (!outcome.ok()) {
      state.SkipWithError(outcome.error().to_string().c_str());
      return;
    }
  }
  uint64_t written = 0;
  for (const fs::directory_entry& f : fs::directory_iterator(bench_util::sst_folder()))
    written += f.file_size();
  state.counters["written_MiB"] = static_cast<double>(written) / (1024.0 * 1024.0);
  bench_util::clear_sst_folder();
  report(state, "rows_per_second", kStageRows, elapsed, rss);
}
BENCHMARK(BM_ConversionStage)->Apply(worker_counts);

// As many tasks as the stage starts, each a fixed amount of integer work
// without memory traffic, on the same runtime.
uint64_t compute_task(uint64_t seed) {
  uint64_t x = seed | 1;
  for (int i = 0; i < 120'000'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// Each task copies a buffer of its own as large as a CPU's L2 cache over
// another, again and again: work that lives in the caches, as the builders'
// does, and shares nothing.
uint64_t cache_task(uint64_t seed) {
  std::vector<uint8_t> from(size_t{1} << 20, static_cast<uint8_t>(seed));
  std::vector<uint8_t> to(from.size());
  uint64_t sum = 0;
  for (int round = 0; round < 3000; ++round) {
    std::memcpy(to.data(), from.data(), from.size());
    sum += to[static_cast<size_t>(round) % to.size()];
    std::swap(from, to);
  }
  return sum;
}

// Runs as many tasks of `work` as the stage starts.
void run_control(benchmark::State& state, uint64_t (*work)(uint64_t)) {
  std::optional<BaseTaskExecutor> executor = executor_for(state);
  if (!executor.has_value()) return;
  constexpr uint64_t kTasks = 2 * kFiles;
  const RssPeak rss;
  std::chrono::duration<double> elapsed{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<JoinHandle<uint64_t>> handles;
    for (uint64_t t = 0; t < kTasks; ++t) handles.push_back(executor->spawn([t, work] { return work(t); }));
    for (JoinHandle<uint64_t>& h : handles) {
      Result<uint64_t> r = h.join();
      if (!r.ok()) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(*r);
    }
    elapsed += std::chrono::steady_clock::now() - start;
  }
  report(state, "tasks_per_second", kTasks, elapsed, rss);
}

void BM_ComputeControl(benchmark::State& state) { run_control(state, compute_task); }
BENCHMARK(BM_ComputeControl)->Apply(worker_counts);

void BM_CacheControl(benchmark::State& state) { run_control(state, cache_task); }
BENCHMARK(BM_CacheControl)->Apply(worker_counts);

}  // namespace
}  // namespace velmora::zarn_direct_load::stage_bench

BENCHMARK_MAIN();
