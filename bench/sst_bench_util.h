#pragma once

// Scratch space, configuration and generated inputs shared by the benchmarks
// of the SST builders and of the conversion stage.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/env.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>

#include "common/proto/common.pb.h"
#include "tools/common/config_manager/config_manager.h"

namespace velmora::zarn_direct_load::bench_util {

// The benchmarks' scratch folder, removed when the process ends.
inline const std::filesystem::path& scratch() {
  static const struct Scratch {
    std::filesystem::path path;
    Scratch() {
      path = std::filesystem::temp_directory_path() / fmt::format("velmora_sst_bench_{}", ::getpid());
      std::filesystem::remove_all(path);
      std::filesystem::create_directories(path);
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);  // best effort at exit
    }
  } s;
  return s.path;
}

// The comma dialect and import_tmp_dir in the scratch folder; `extra_import`
// holds further lines of the [import] section.
inline ConfigManager bench_config(std::string_view extra_import = {}) {
  Result<ConfigManager> config = ConfigManager::from_toml_text(
      fmt::format("[import]\ncsv_delimiter = \",\"\ncsv_quote = '\"'\ncsv_escape = '\\'\ntmp_dir = '{}'\n{}",
                  (scratch() / "tmp").native(), extra_import));
  if (!config.ok()) std::abort();
  return std::move(config).value();
}

inline std::filesystem::path sst_folder() { return scratch() / "tmp" / "sst"; }

inline void clear_sst_folder() {
  std::error_code ec;
  std::filesystem::remove_all(sst_folder(), ec);
}

// Keys and values back to back in one buffer.
struct Entries {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;  // end of each key, then end of its value

  void add(const std::vector<uint8_t>& key, const std::vector<uint8_t>& value) {
    bytes.insert(bytes.end(), key.begin(), key.end());
    ends.push_back(bytes.size());
    bytes.insert(bytes.end(), value.begin(), value.end());
    ends.push_back(bytes.size());
  }
};

// Whether the SST file at `path` holds exactly `entries`.
inline bool file_holds(const std::filesystem::path& path, const Entries& entries) {
  rocksdb::Options options;
  rocksdb::SstFileReader reader(options);
  if (!reader.Open(path.native()).ok()) return false;
  std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
  const std::string_view all(reinterpret_cast<const char*>(entries.bytes.data()), entries.bytes.size());
  size_t start = 0;
  size_t i = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next(), i += 2) {
    if (i >= entries.ends.size()) return false;
    if (it->key().ToStringView() != all.substr(start, entries.ends[i] - start)) return false;
    if (it->value().ToStringView() != all.substr(entries.ends[i], entries.ends[i + 1] - entries.ends[i])) {
      return false;
    }
    start = entries.ends[i + 1];
  }
  return it->status().ok() && i == entries.ends.size();
}

// Puts every entry, in order, into a new bare writer at `path`.
inline bool write_raw_entries(const Entries& entries, const std::string& path) {
  rocksdb::EnvOptions env_options;
  rocksdb::Options options;
  rocksdb::SstFileWriter writer(env_options, options);
  if (!writer.Open(path).ok()) return false;
  const char* base = reinterpret_cast<const char*>(entries.bytes.data());
  size_t start = 0;
  for (size_t i = 0; i < entries.ends.size(); i += 2) {
    const size_t key_end = entries.ends[i];
    const size_t value_end = entries.ends[i + 1];
    if (!writer.Put(rocksdb::Slice(base + start, key_end - start), rocksdb::Slice(base + key_end, value_end - key_end))
             .ok()) {
      return false;
    }
    start = value_end;
  }
  return writer.Finish().ok();
}

// A builder and its raw writer timed back to back in every iteration, which
// one first alternating: counter raw_over_build is the median over the
// iterations of the raw writer's time over the builder's. On a machine whose
// speed drifts from one repetition to the next (a shared host), the two runs
// of one iteration still see the same machine. `build` and `raw` return
// false on failure; the SST folder is cleared before each of them, untimed.
template <class Build, class Raw>
void paired_ratio(benchmark::State& state, Build build, Raw raw) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  bool build_first = true;
  for (auto _ : state) {
    double build_seconds = 0;
    double raw_seconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool building = (turn == 0) == build_first;
      state.PauseTiming();
      clear_sst_folder();
      std::filesystem::create_directories(sst_folder());
      state.ResumeTiming();
      const Clock::time_point start = Clock::now();
      if (!(building ? build() : raw())) {
        state.SkipWithError(building ? "the builder failed" : "the raw writer failed");
        return;
      }
      (building ? build_seconds : raw_seconds) = std::chrono::duration<double>(Clock::now() - start).count();
    }
    build_first = !build_first;
    ratios.push_back(raw_seconds / build_seconds);
  }
  clear_sst_folder();
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  state.counters["raw_over_build"] = n == 0 ? 0.0 : n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

// The primary-key index "pk_id" (index 3) over the property "id", the index
// of the benchmarks' pk index files and of the row encoder's.
inline common::IndexSchemaMsg pk_index_schema() {
  common::IndexSchemaMsg index;
  index.set_index_id(3);
  index.set_index_name("pk_id");
  index.set_is_primary_key(true);
  index.add_properties()->set_property_name("id");
  return index;
}

inline void add_property(google::protobuf::RepeatedPtrField<common::PropertyMsg>& properties,
                         const char* name, const char* type, bool nullable) {
  common::PropertyMsg* p = properties.Add();
  p->set_property_name(name);
  p->set_property_type(type);
  p->set_nullable(nullable);
}

// Vertex input
// ------------
// Schema [_oid, code (12-character string), count (int32, nullable), score
// (double), day (date), note (20-character string)]; every tenth count is
// empty. The CSV header lists the properties with _oid last, where the
// builder reads the oid (field N-1), and the rows come by decreasing oid, the
// order the builder needs.
inline common::VertexSchemaMsg vertex_schema() {
  common::VertexSchemaMsg schema;
  schema.set_vertex_type_id(3);
  schema.set_vertex_type_name("item");
  schema.set_data_version(1);
  auto add = [&](const char* name, const char* type, bool nullable) {
    add_property(*schema.mutable_properties(), name, type, nullable);
  };
  add("_oid", "uint64", false);
  add("code", "string", false);
  add("count", "int32", true);
  add("score", "double", false);
  add("day", "date", false);
  add("note", "string", false);
  return schema;
}

// The cells of row `i` (0-based) of `rows`, in header order.
struct VertexRow {
  std::string code, count, score, day, note, oid;
};

inline VertexRow vertex_row(uint64_t i, uint64_t rows) {
  VertexRow r;
  const uint64_t oid = rows - i;
  r.code = fmt::format("C{:011}", oid * 7919 % 100000000000ULL);
  r.count =
      i % 10 == 9 ? "" : fmt::format("{}", static_cast<int32_t>(oid * 2654435761ULL % 2000000) - 1000000);
  r.score = fmt::format("{}.{:03}", oid % 100000, oid * 37 % 1000);
  r.day = fmt::format("20{:02}-{:02}-{:02}", 10 + oid % 15, 1 + oid % 12, 1 + oid % 28);
  r.note = fmt::format("note-{:015}", oid * 104729 % 1000000000000000ULL);
  r.oid = fmt::format("{}", oid);
  return r;
}

// Writes the sorted vertex CSV of `rows` rows to `path`.
inline void write_vertex_csv(const std::filesystem::path& path, uint64_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "code,count,score,day,note,_oid\n";
  for (uint64_t i = 0; i < rows; ++i) {
    const VertexRow r = vertex_row(i, rows);
    out << r.code << ',' << r.count << ',' << r.score << ',' << r.day << ',' << r.note << ',' << r.oid
        << '\n';
  }
}

// Edge input
// ----------
// Edge type 12 from vertex type 3 to 5, properties [weight (double), since
// (int64, nullable), note (16-character string)], every tenth since empty.
// `sources` sources by decreasing oid, each with rows / sources destinations
// by decreasing oid: the order of the out-edge keys.
inline constexpr uint32_t kSrcType = 3;
inline constexpr uint32_t kDstType = 5;
inline constexpr uint32_t kEdgeType = 12;

inline common::EdgeSchemaMsg edge_schema() {
  common::EdgeSchemaMsg schema;
  schema.set_edge_type_id(kEdgeType);
  schema.set_edge_type_name("rates");
  schema.set_data_version(1);
  common::VertexTypePairMsg* pair = schema.add_vertex_type_pair();
  pair->set_from_id(kSrcType);
  pair->set_to_id(kDstType);
  auto add = [&](const char* name, const char* type, bool nullable) {
    add_property(*schema.mutable_properties(), name, type, nullable);
  };
  add("weight", "double", false);
  add("since", "int64", true);
  add("note", "string", false);
  return schema;
}

struct EdgeRow {
  uint64_t src, dst;
  std::string weight, since, note;
};

// Row `i` (0-based) of `rows`.
inline EdgeRow edge_row(uint64_t i, uint64_t rows, uint64_t sources) {
  const uint64_t per_source = rows / sources;
  EdgeRow r;
  r.src = sources - i / per_source;
  r.dst = per_source - i % per_source;
  r.weight = fmt::format("{}.{:02}", i % 1000, i * 37 % 100);
  r.since =
      i % 10 == 9 ? "" : fmt::format("{}", 1'500'000'000 + static_cast<int64_t>(i * 7919 % 100'000'000));
  r.note = fmt::format("n{:015}", i * 104729 % 1'000'000'000'000'000ULL);
  return r;
}

// Writes the sorted out-edge CSV of `rows` rows to `path`.
inline void write_edge_csv(const std::filesystem::path& path, uint64_t rows, uint64_t sources) {
  std::ofstream out(path, std::ios::binary);
  out << "src,dst,weight,since,note\n";
  for (uint64_t i = 0; i < rows; ++i) {
    const EdgeRow r = edge_row(i, rows, sources);
    out << r.src << ',' << r.dst << ',' << r.weight << ',' << r.since << ',' << r.note << '\n';
  }
}

}  // namespace velmora::zarn_direct_load::bench_util
