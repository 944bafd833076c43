// Per-row cost of the storage codec: one property record of a typical vertex
// row and one two-value index key, each into a buffer reused across rows as
// the SST builders do.

#include <benchmark/benchmark.h>

#include <vector>

#include "store/kv/utils/code_util.h"

namespace velmora::kv {
namespace {

// vid, name, age, score, city, active, birthday, bio: three nullable columns,
// one of them empty.
std::vector<Value> typical_row() {
  return {
      Value::UInt64(0x018000000000002AULL),
      Value::String("Alice Johnson"),
      Value::Int32(34),
      Value::Double(87.25),
      Value::String("Springfield"),
      Value::Boolean(true),
      Value::Date(1709596800),
      Value::None(),
  };
}

NullIndexMap typical_nullable() { return NullIndexMap{{2, 0}, {3, 1}, {7, 2}}; }

void BM_EncodeValueTypicalRow(benchmark::State& state) {
  const std::vector<Value> row = typical_row();
  const NullIndexMap nullable = typical_nullable();
  Bytes out;
  for (auto _ : state) {
    out.clear();
    Status s = encode_value_into(out, 3, row, nullable);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeValueTypicalRow);

// The convenience form, which allocates its record every row.
void BM_EncodeValueTypicalRowOwnBuffer(benchmark::State& state) {
  const std::vector<Value> row = typical_row();
  const NullIndexMap nullable = typical_nullable();
  for (auto _ : state) {
    auto r = encode_value(3, row, nullable);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncodeValueTypicalRowOwnBuffer);

void BM_IndexKeyTwoValues(benchmark::State& state) {
  const std::vector<Value> values = {Value::String("Springfield"), Value::Int64(34)};
  Bytes out;
  for (auto _ : state) {
    out.clear();
    Status s = encode_unique_index_scan_prefix_into(out, 7, 0, 5, 4, values);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_IndexKeyTwoValues);

}  // namespace
}  // namespace velmora::kv

BENCHMARK_MAIN();
