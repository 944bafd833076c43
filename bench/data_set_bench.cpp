// Decoding of a result document into a DataSet of typed values, beside
// msgpack-cxx's generic unpack of the same bytes into its object tree.
//
// The document: 100,000 rows of five cells each, an Int64, a String, a
// Double, a Vertex with two properties and a Vector of three Int64, in the
// form the server writes (records as arrays, values as one-entry maps keyed
// by the variant name).

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "common/data_type/data_set.h"

namespace {

constexpr int kRows = 100'000;

void pack_tagged_key(msgpack::packer<msgpack::sbuffer>& pk, std::string_view variant) {
  pk.pack_map(1);
  pk.pack_str(static_cast<uint32_t>(variant.size()));
  pk.pack_str_body(variant.data(), static_cast<uint32_t>(variant.size()));
}

void pack_text(msgpack::packer<msgpack::sbuffer>& pk, std::string_view text) {
  pk.pack_str(static_cast<uint32_t>(text.size()));
  pk.pack_str_body(text.data(), static_cast<uint32_t>(text.size()));
}

std::string make_document() {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(&buf);
  pk.pack_array(2);
  pk.pack_array(5);
  for (const char* name : {"id", "name", "score", "person", "tags"}) pack_text(pk, name);
  pk.pack_array(kRows);
  char text[32];
  for (int i = 0; i < kRows; ++i) {
    pk.pack_array(2);
    pk.pack_array(5);
    pack_tagged_key(pk, "Int64");
    pk.pack_int64(int64_t{1} << 40 | i);
    pack_tagged_key(pk, "String");
    const int n = std::snprintf(text, sizeof(text), "person-%08d", i);
    pack_text(pk, std::string_view(text, static_cast<size_t>(n)));
    pack_tagged_key(pk, "Double");
    pk.pack_double(i * 0.25 + 0.1);
    pack_tagged_key(pk, "Vertex");
    pk.pack_array(2);
    pk.pack_uint64((uint64_t{3} << 55) | static_cast<uint64_t>(i));
    pk.pack_array(2);
    pack_tagged_key(pk, "Int32");
    pk.pack_int32(i % 100);
    pack_tagged_key(pk, "String");
    pack_text(pk, "Amsterdam");
    pack_tagged_key(pk, "Vector");
    pk.pack_array(3);
    for (int k = 0; k < 3; ++k) {
      pack_tagged_key(pk, "Int64");
      pk.pack_int64(i + k);
    }
    pk.pack_int32(0);
  }
  return std::string(buf.data(), buf.size());
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

void BM_DataSetDecode(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // The decoder takes its bytes over; the copy is not part of the work.
    state.PauseTiming();
    std::string bytes = doc;
    state.ResumeTiming();
    velmora::Result<velmora::DataSet> data_set = velmora::DataSet::new_from_rmp_msg(std::move(bytes));
    if (!data_set.ok() || data_set->rows.size() != kRows) {
      state.SkipWithError("the document did not decode");
      break;
    }
    benchmark::DoNotOptimize(data_set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_DataSetDecode)->Unit(benchmark::kMillisecond);

void BM_MsgpackCxxUnpack(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    msgpack::object_handle handle = msgpack::unpack(doc.data(), doc.size());
    benchmark::DoNotOptimize(handle.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_MsgpackCxxUnpack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
