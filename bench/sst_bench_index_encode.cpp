// The index row encoders against the CSV reader alone on the same vertex
// file, and the reader against the floor of any reader of those bytes: read()
// in 8 KiB pieces and memchr for the line ends. Joins the sst_bench binary;
// counter rows_per_second: vertex rows per second of the run.
//
// The vertex file (1,000,000 rows, generated once per process into the
// benchmarks' temporary folder): header id,name,age,score,_oid with id an
// int64 (the primary key), name a 12-character string, age an int32 and score
// a double. The primary-key index is over id; the normal index over age and
// name, an int32 and a string, so its key holds a length suffix.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/proto/common.pb.h"
#include "sst_bench_util.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/csv_reader.h"
#include "tools/zarn_direct_load/sst_builder/vertex_index.h"

namespace velmora::zarn_direct_load::bench_index_encode {
namespace {

using bench_util::bench_config;
using bench_util::scratch;

constexpr uint32_t kGraphId = 7;
constexpr uint64_t kRows = 1'000'000;

common::VertexSchemaMsg vertex_schema() {
  common::VertexSchemaMsg schema;
  schema.set_vertex_type_id(3);
  schema.set_vertex_type_name("person");
  schema.set_data_version(1);
  schema.set_key_type("int64");
  auto add = [&](const char* name, const char* type) {
    common::PropertyMsg* p = schema.add_properties();
    p->set_property_name(name);
    p->set_property_type(type);
  };
  add("_oid", "uint64");
  add("id", "int64");
  add("name", "string");
  add("age", "int32");
  add("score", "double");
  return schema;
}

common::IndexSchemaMsg normal_index() {
  common::IndexSchemaMsg index;
  index.set_index_id(4);
  index.set_index_name("idx_age_name");
  index.add_properties()->set_property_name("age");
  index.add_properties()->set_property_name("name");
  return index;
}

const std::filesystem::path& vertex_csv() {
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = scratch() / "index_encode_vertices.csv";
    std::ofstream out(p, std::ios::binary);
    out << "id,name,age,score,_oid\n";
    for (uint64_t i = 0; i < kRows; ++i) {
      const int64_t id = static_cast<int64_t>(i * 7919 % kRows) - static_cast<int64_t>(kRows / 2);
      out << id << ",n" << fmt::format("{:011}", i * 104729 % 100'000'000'000ULL) << ',' << 18 + i % 80 << ','
          << fmt::format("{}.{:02}", i % 1000, i * 37 % 100) << ',' << kRows - i << '\n';
    }
    return p;
  }();
  return path;
}

void report(benchmark::State& state) {
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_CsvReadOnly(benchmark::State& state) {
  const std::filesystem::path& csv = vertex_csv();
  const ConfigManager config = bench_config();
  for (auto _ : state) {
    Result<CsvReader> reader = CodeUtil::build_csv_reader(csv, config);
    if (!reader.ok() || !reader->headers().ok()) {
      state.SkipWithError("cannot read the vertex file");
      break;
    }
    CsvRecord record;
    uint64_t rows = 0;
    for (;;) {
      const Result<bool> more = reader->read_record(record);
      if (!more.ok()) std::abort();
      if (!*more) break;
      benchmark::DoNotOptimize(record[0].data());
      ++rows;
    }
    if (rows != kRows) std::abort();
  }
  report(state);
}
BENCHMARK(BM_CsvReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes read as the CSV reader reads them, 8 KiB at a time, with
// memchr finding every line end: the floor of any reader of the file.
void BM_Read8KiBMemchr(benchmark::State& state) {
  const std::filesystem::path& csv = vertex_csv();
  char buf[8192];
  for (auto _ : state) {
    const int fd = ::open(csv.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    uint64_t lines = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) std::abort();
      if (n == 0) break;
      const char* p = buf;
      const char* const end = buf + n;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    ::close(fd);
    if (lines != kRows + 1) std::abort();
  }
  report(state);
}
BENCHMARK(BM_Read8KiBMemchr)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Encode>
void run_encoder(benchmark::State& state, const common::IndexSchemaMsg& index, Encode encode) {
  const std::filesystem::path& csv = vertex_csv();
  const ConfigManager config = bench_config();
  const common::VertexSchemaMsg schema = vertex_schema();
  for (auto _ : state) {
    const Status s = encode(csv, config, kGraphId, schema, index);
    if (!s.ok()) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
  }
  report(state);
}

void BM_PkIndexEncode(benchmark::State& state) { run_encoder(state, bench_util::pk_index_schema(), VertexCSV::encode_pkoid_index); }
BENCHMARK(BM_PkIndexEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NormalIndexEncode(benchmark::State& state) {
  run_encoder(state, normal_index(), VertexCSV::encode_normal_index);
}
BENCHMARK(BM_NormalIndexEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::zarn_direct_load::bench_index_encode
