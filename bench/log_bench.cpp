// Cost of a log statement on the hot path: a TRACE event that no destination
// enables (the per-row case), and an INFO line that the main file destination
// formats and hands to its queue.

#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "common/velmora_log/log.h"
#include "common/velmora_log/logger.h"

namespace {

const velmora_log::LogGuard& guard() {
  static const velmora_log::LogGuard* g = [] {
    std::string dir = "/tmp/velmora_log_bench_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    velmora_log::LogSettings s;
    s.file_path = dir + "/main";
    s.file_name = "bench.log";
    s.audit_path = dir + "/audit";
    s.audit_file_name = "audit.log";
    s.slow_path = dir + "/slow";
    s.slow_file_name = "slow.log";
    s.env_filter = "info";
    s.audit_filter = "audit=info";
    s.enable_file = true;
    auto r = velmora_log::logger::init(s);
    if (!r.ok()) std::abort();
    return new velmora_log::LogGuard(std::move(r).value());
  }();
  return *g;
}

void BM_DisabledTrace(benchmark::State& state) {
  guard();
  uint64_t row = 0;
  for (auto _ : state) {
    VLOG_TRACE("store", "Encoded properties: {}", row);
    ++row;
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_DisabledTrace);

void BM_EnabledFileLine(benchmark::State& state) {
  const velmora_log::LogGuard& g = guard();
  const std::string path = "/data/sorted/person/part-00001.csv";
  uint64_t row = 0;
  for (auto _ : state) {
    VLOG_INFO("tools", "finish building sst, file = {}, time usage = {}", path, "1.5ms").field("row", row);
    ++row;
    // Keep the queue from filling, so the measured line is queued, not dropped.
    if ((row & 0xFFF) == 0) {
      state.PauseTiming();
      (void)velmora_log::logger::flush();
      state.ResumeTiming();
    }
  }
  (void)velmora_log::logger::flush();
  state.counters["dropped"] = static_cast<double>(g.main_writer->dropped_lines());
}
BENCHMARK(BM_EnabledFileLine);

}  // namespace

BENCHMARK_MAIN();
