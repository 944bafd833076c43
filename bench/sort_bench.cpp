// Throughput of the sort scripts (main.py, index.py) and of the sorter they
// run, beside the SST builders on the same files.
//
// Inputs are generated once per process, in random key order, into the
// scratch folder of sst_bench_util.h (removed at exit). The scripts run as
// the loader runs them: "python <script> <config>", the configuration naming
// a layout in the scratch folder. Counters:
//   rows_per_second  rows sorted (or converted) per second of the run
//   max_rss_MiB      the largest resident set of the child process and of
//                    the processes it waited for (the sorter under the
//                    script), over all iterations
//   budget_MiB       the memory budget given to the sort

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/proto/common.pb.h"
#include "sst_bench_util.h"
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"
#include "tools/zarn_direct_load/sst_builder/index_csv.h"
#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"

namespace velmora::zarn_direct_load::sort_bench {
namespace {

using bench_util::bench_config;
using bench_util::clear_sst_folder;
using bench_util::scratch;

constexpr uint64_t kRows = 1'000'000;
constexpr uint32_t kGraphId = 7;
// The budget of the file larger than it: about a third of the vertex file.
constexpr double kSmallBudgetMb = 16;
constexpr double kDefaultBudgetMb = 1024;

// Vertex type "item" [_oid, code (string), note (string)], _oid last where
// the builder reads it; the rows come in random oid order.
common::VertexSchemaMsg vertex_schema() {
  common::VertexSchemaMsg schema;
  schema.set_vertex_type_id(3);
  schema.set_data_version(1);
  for (const char* name : {"code", "note", "_oid"}) {
    common::PropertyMsg* p = schema.add_properties();
    p->set_property_name(name);
    p->set_property_type(std::string_view(name) == "_oid" ? "uint64" : "string");
  }
  return schema;
}

// Edge type 12 "rates" from item to item, one string property, not
// rankable; 1000 sources with 1000 destinations each, in random order.
common::EdgeSchemaMsg edge_schema() {
  common::EdgeSchemaMsg schema;
  schema.set_edge_type_id(12);
  schema.set_data_version(1);
  common::VertexTypePairMsg* pair = schema.add_vertex_type_pair();
  pair->set_from_id(3);
  pair->set_to_id(3);
  common::PropertyMsg* p = schema.add_properties();
  p->set_property_name("note");
  p->set_property_type("string");
  return schema;
}

std::vector<uint64_t> shuffled(uint64_t n, unsigned seed) {
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = i + 1;
  std::shuffle(v.begin(), v.end(), std::mt19937_64(seed));
  return v;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The load layout: raw/item/items.csv, raw/item_rates_item/out/rates.csv,
// the schema files, and tmp/indexes/pk/items_pk.csv (an encoded primary-key
// index file).
struct Layout {
  std::filesystem::path root = scratch() / "sort_layout";
  std::filesystem::path raw = root / "raw";
  std::filesystem::path sorted = root / "sorted";
  std::filesystem::path tmp = root / "tmp";

  Layout() {
    std::string text = "code,note,_oid\n";
    for (const uint64_t oid : shuffled(kRows, 1)) {
      fmt::format_to(std::back_inserter(text), "C{:011},note-{:015},{}\n", oid * 7919 % 100000000000ULL,
                     oid * 104729 % 1000000000000000ULL, oid);
    }
    write_file(raw / "item" / "items.csv", text);

    text = "src,dst,note\n";
    for (const uint64_t i : shuffled(kRows, 2)) {
      fmt::format_to(std::back_inserter(text), "{},{},n{:015}\n", (i - 1) / 1000 + 1, (i - 1) % 1000 + 1,
                     i * 104729 % 1000000000000000ULL);
    }
    write_file(raw / "item_rates_item" / "out" / "rates.csv", text);

    // Keys of the primary-key index 3 over an int64 id, as the encoder writes
    // them: graph 7, partition 0, kind 7, index 3, the order-preserving id.
    text.clear();
    for (const uint64_t i : shuffled(kRows, 3)) {
      const uint64_t id = i ^ (uint64_t{1} << 63);
      text += "\"0, 0, 0, 7, 0, 7, 0, 3";
      for (int b = 7; b >= 0; --b) fmt::format_to(std::back_inserter(text), ", {}", (id >> (8 * b)) & 0xFF);
      fmt::format_to(std::back_inserter(text), "\",{}\n", i);
    }
    write_file(tmp / "indexes" / "pk" / "items_pk.csv", text);

    write_file(tmp / "schema" / "vertexes.schema",
               R"({"item":"{\"vertex_type_id\":3,\"properties\":[{\"property_name\":\"code\"},)"
               R"({\"property_name\":\"note\"},{\"property_name\":\"_oid\"}]}"})");
    write_file(tmp / "schema" / "edges.schema", R"({"item_rates_item":"{\"edge_type_id\":12,\"rankable\":false}"})");
  }

  // A configuration over this layout with the raw folder `raw`.
  std::filesystem::path config(double budget_mb, const std::filesystem::path& raw_dir) const {
    const std::filesystem::path path = root / fmt::format("config_{}_{}.toml", budget_mb, raw_dir.filename().native());
    write_file(path, fmt::format("[import]\nsorted_csv_dir = '{}'\ntmp_dir = '{}'\ncsv_delimiter = ','\n"
                                 "csv_quote = '\"'\ncsv_escape = '\\'\n[sort]\nraw_csv_dir = '{}'\n"
                                 "sorter_path = '{}'\nmemory_budget_mb = {}\n",
                                 sorted.native(), tmp.native(), raw_dir.native(), ZARN_SORT_PATH, budget_mb));
    return path;
  }
};

const Layout& layout() {
  static const Layout l;
  return l;
}

struct Child {
  int status = -1;
  double max_rss_mib = 0;
};

// Runs argv[0] (a path) with output to /dev/null; waits for it with wait4,
// whose resource use covers the processes it waited for.
Child run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  const pid_t pid = ::fork();
  if (pid < 0) return child;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int wstatus = 0;
  struct rusage usage {};
  pid_t waited;
  do {
    waited = ::wait4(pid, &wstatus, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return child;
  child.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  child.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  return child;
}

void report(benchmark::State& state, double max_rss, double budget_mb) {
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  if (max_rss > 0) state.counters["max_rss_MiB"] = max_rss;
  if (budget_mb > 0) state.counters["budget_MiB"] = budget_mb;
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Runs `script` with `config` once per iteration, the sorted folder removed
// before each.
void time_script(benchmark::State& state, const char* script, const std::filesystem::path& config,
                 double budget_mb) {
  const std::string path = std::string(VELMORA_SCRIPTS_DIR) + "/" + script;
  double max_rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_tree(layout().sorted);
    state.ResumeTiming();
    const Child c = run_child({VELMORA_PYTHON, path, config.native()});
    if (c.status != 0) {
      state.SkipWithError("the script failed");
      break;
    }
    max_rss = std::max(max_rss, c.max_rss_mib);
  }
  report(state, max_rss, budget_mb);
}

// main.py over the vertex file or the edge file alone in a raw folder of
// its own: `which` names the folder that it holds.
void time_main(benchmark::State& state, const char* which, double budget_mb) {
  const Layout& l = layout();
  const std::filesystem::path raw = l.root / fmt::format("raw_{}", which);
  remove_tree(raw);
  std::filesystem::create_directories(raw);
  std::filesystem::create_symlink(l.raw / which, raw / which);
  time_script(state, "main.py", l.config(budget_mb, raw), budget_mb);
}

void BM_MainPyVertexFile(benchmark::State& state) { time_main(state, "item", kDefaultBudgetMb); }
BENCHMARK(BM_MainPyVertexFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainPyVertexFileOverBudget(benchmark::State& state) { time_main(state, "item", kSmallBudgetMb); }
BENCHMARK(BM_MainPyVertexFileOverBudget)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainPyEdgeFile(benchmark::State& state) { time_main(state, "item_rates_item", kDefaultBudgetMb); }
BENCHMARK(BM_MainPyEdgeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexPyFile(benchmark::State& state) {
  time_script(state, "index.py", layout().config(kDefaultBudgetMb, layout().raw), kDefaultBudgetMb);
}
BENCHMARK(BM_IndexPyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sorter alone on the vertex file, with a budget of a third of the file
// and with the default one: its own resident set against the budget.
void BM_ZarnSortVertexFile(benchmark::State& state) {
  const Layout& l = layout();
  const double budget_mb = static_cast<double>(state.range(0));
  const std::filesystem::path out = l.root / "zarn_sort_out.csv";
  const std::string memory = std::to_string(static_cast<uint64_t>(budget_mb * 1024 * 1024));
  double max_rss = 0;
  for (auto _ : state) {
    const Child c = run_child({ZARN_SORT_PATH, "--order", "vertex", "--oid-column", "2", "--memory-bytes", memory,
                               "--run-dir", (l.root / "runs").native(), (l.raw / "item" / "items.csv").native(),
                               out.native()});
    if (c.status != 0) {
      state.SkipWithError("zarn_sort failed");
      break;
    }
    max_rss = std::max(max_rss, c.max_rss_mib);
  }
  report(state, max_rss, budget_mb);
}
BENCHMARK(BM_ZarnSortVertexFile)->Arg(16)->Arg(32)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The builders on the sorted files that the scripts leave.
const std::filesystem::path& sorted_file(const char* script, const std::filesystem::path& relative) {
  static std::map<std::string, std::filesystem::path> done;
  const std::filesystem::path path = layout().root / "builder_input" / relative;
  auto it = done.find(path.native());
  if (it != done.end()) return it->second;
  const Layout& l = layout();
  remove_tree(l.sorted);
  const Child c =
      run_child({VELMORA_PYTHON, std::string(VELMORA_SCRIPTS_DIR) + "/" + script, l.config(kDefaultBudgetMb, l.raw).native()});
  if (c.status != 0) std::abort();
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(l.sorted / relative, path, std::filesystem::copy_options::overwrite_existing);
  return done.emplace(path.native(), path).first->second;
}

template <class Build>
void run_builder(benchmark::State& state, const std::filesystem::path& input, Build build) {
  const ConfigManager config = bench_config();
  for (auto _ : state) {
    state.PauseTiming();
    clear_sst_folder();
    state.ResumeTiming();
    const Status s = build(input, config);
    if (!s.ok()) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
  }
  clear_sst_folder();
  report(state, 0, 0);
}

void BM_VertexBuildSstOfSortedFile(benchmark::State& state) {
  const common::VertexSchemaMsg schema = vertex_schema();
  run_builder(state, sorted_file("main.py", "item/items.csv"), [&](const auto& input, const ConfigManager& config) {
    return VertexCSV::build_sst(input, config, kGraphId, schema);
  });
}
BENCHMARK(BM_VertexBuildSstOfSortedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EdgeBuildSstOfSortedFile(benchmark::State& state) {
  const common::EdgeSchemaMsg schema = edge_schema();
  run_builder(state, sorted_file("main.py", "item_rates_item/out/rates.csv"),
              [&](const auto& input, const ConfigManager& config) {
                return EdgeCSV::build_sst(input, config, kGraphId, 0, schema, 0);
              });
}
BENCHMARK(BM_EdgeBuildSstOfSortedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IndexBuildSstOfSortedFile(benchmark::State& state) {
  run_builder(state, sorted_file("index.py", "indexes/pk/items_pk.csv"),
              [](const auto& input, const ConfigManager& config) { return IndexCSV::build_sst_normal(input, config); });
}
BENCHMARK(BM_IndexBuildSstOfSortedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::zarn_direct_load::sort_bench

BENCHMARK_MAIN();
