#pragma once

// What the conversion and index SST stage tests share: a sorted-CSV folder S
// and a temporary folder T in a fresh test folder, the configuration that
// points at them, the stages' own log events, and the SST files a stage left.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/data_type/edge.h"
#include "common/data_type/vertex.h"
#include "common/task_executor/base_task_executor.h"
#include "support/log_capture.h"
#include "support/schema_builders.h"
#include "support/sst_reader.h"
#include "support/temp_dir.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/driver_test_util.h"

namespace velmora::zarn_direct_load::testing_util {

namespace fs = std::filesystem;

// The worker counts a stage runs with where it matters: the single-threaded
// runtime, where the tasks run in start order on the joining thread, and a
// pool (capped at the CPU count by the executor).
inline constexpr size_t kWorkerCounts[] = {1, 3};

// The graph id the stages put at the head of every key.
inline constexpr uint32_t kGraphId = 7;

// Vertex type ids of the test schemas.
inline constexpr uint32_t kPersonType = 3;
inline constexpr uint32_t kRobotType = 4;
inline constexpr uint32_t kCityType = 5;
inline constexpr uint32_t kKnowsType = 12;

// A vertex type [_oid, id (int64), name (string), age (int64, nullable)] with
// an int64 primary key and the given indexes, in order.
inline common::VertexSchemaMsg member_type(uint32_t type_id, std::string_view name,
                                           std::initializer_list<common::IndexSchemaMsg> indexes) {
  common::VertexSchemaMsg schema = test_support::vertex_schema(
      type_id, name, {{"_oid", "uint64"}, {"id", "int64"}, {"name", "string"}, {"age", "int64", true}});
  schema.set_key_type("int64");
  for (const common::IndexSchemaMsg& index : indexes) *schema.add_indexes() = index;
  return schema;
}

// A sorted vertex file of member_type: `rows` rows, oids `rows` down to 1,
// _oid last (where the SST builder reads it).
inline std::string member_csv(int rows = 3) {
  std::string text = "id,name,age,_oid\n";
  for (int oid = rows; oid >= 1; --oid) text += fmt::format("{},n{},{},{}\n", oid, oid, 10 * oid, oid);
  return text;
}

// Edge type "knows" with the pairs (from, to) in order, named by the vertex
// type names, and one property [weight (double)].
inline common::EdgeSchemaMsg knows_type(
    std::initializer_list<std::pair<std::pair<uint32_t, const char*>, std::pair<uint32_t, const char*>>>
        pairs) {
  common::EdgeSchemaMsg schema = test_support::edge_schema(kKnowsType, "knows", {}, {{"weight", "double"}});
  for (const auto& [from, to] : pairs) {
    common::VertexTypePairMsg* pair = schema.add_vertex_type_pair();
    pair->set_from_id(from.first);
    pair->set_from_name(from.second);
    pair->set_to_id(to.first);
    pair->set_to_name(to.second);
  }
  return schema;
}

// The rows of an edge file: (source oid, destination oid). An out file lists
// them by source descending, an in file by destination descending.
inline constexpr std::pair<uint64_t, uint64_t> kOutEdges[] = {{2, 1}, {1, 2}, {1, 1}};
inline constexpr std::pair<uint64_t, uint64_t> kInEdges[] = {{1, 2}, {2, 1}, {1, 1}};

inline std::string edge_csv(std::span<const std::pair<uint64_t, uint64_t>> rows) {
  std::string text = "src,dst,weight\n";
  for (const auto& [src, dst] : rows) text += fmt::format("{},{},0.5\n", src, dst);
  return text;
}

// The edge keys a file of `rows` gives between the types `from` and `to` in
// one direction, as EdgeCSV writes them.
inline std::vector<std::vector<uint8_t>> edge_keys(std::span<const std::pair<uint64_t, uint64_t>> rows,
                                                   uint32_t from, uint32_t to, bool in_edge) {
  std::vector<std::vector<uint8_t>> keys;
  for (const auto& [src, dst] : rows) {
    const VertexKey s(from, src);
    const VertexKey d(to, dst);
    keys.push_back(EdgeKey(in_edge ? d : s, in_edge ? s : d, kKnowsType, in_edge, 0).encode(kGraphId, false));
  }
  return keys;
}

class StageTest : public ::testing::Test {
 protected:
  fs::path sorted_dir() const { return dir_.path() / "sorted"; }
  fs::path tmp_dir() const { return dir_.path() / "tmp"; }
  fs::path sst_dir() const { return tmp_dir() / "sst"; }

  // The [import] keys of a stage run: the comma dialect, T, S and the two
  // switches the conversion stage reads.
  std::string config_text(bool gen_index = true, bool reverse_edge = true) const {
    return fmt::format(
        "[import]\ncsv_delimiter = \",\"\ncsv_quote = '\"'\ncsv_escape = '\\'\ntmp_dir = '{}'\n"
        "sorted_csv_dir = '{}'\ndo_gen_index = {}\nreverse_edge = {}\n",
        tmp_dir().native(), sorted_dir().native(), gen_index, reverse_edge);
  }
  ConfigManager config(bool gen_index = true, bool reverse_edge = true) const {
    Result<ConfigManager> config = ConfigManager::from_toml_text(config_text(gen_index, reverse_edge));
    EXPECT_TRUE(config.ok());
    return std::move(config).value();
  }

  // Writes S/<relative>.
  fs::path put(const fs::path& relative, const std::string& text) const {
    write_file(sorted_dir() / relative, text);
    return sorted_dir() / relative;
  }

  static BaseTaskExecutor executor(size_t workers) {
    Result<BaseTaskExecutor> executor = BaseTaskExecutor::create(workers, "stage_test");
    EXPECT_TRUE(executor.ok());
    return std::move(executor).value();
  }

  // Removes what a stage wrote into T, for the next run over the same S.
  void clear_outputs() const { fs::remove_all(tmp_dir()); }

  // The events of the stages themselves among `lines`, as "<LEVEL>
  // <message>", the builders' own lines left out. A time usage must be in
  // the duration form and reads "<t>".
  static std::vector<std::string> stage_events(const std::vector<std::string>& lines) {
    static const std::regex time_usage("time usage = [0-9]+(\\.[0-9]+)?(s|ms|\xC2\xB5s|ns)$");
    static constexpr std::string_view kInfoStarts[] = {"start generating kv sst",
                                                       "finished generating kv sst",
                                                       "start encoding sorted encoded index files",
                                                       "finished encoding sorted encoded index csv",
                                                       "vertex ",
                                                       "edge "};
    std::vector<std::string> events;
    for (const std::string& line : lines) {
      for (const char* level : {"INFO", "ERROR"}) {
        for (std::string message : test_support::messages_at({line}, level)) {
          bool ours = std::string_view(level) == "ERROR" && message.starts_with("build ");
          for (std::string_view start : kInfoStarts) {
            ours = ours || (std::string_view(level) == "INFO" && message.starts_with(start));
          }
          if (!ours) continue;
          message = std::regex_replace(message, time_usage, "time usage = <t>");
          events.push_back(fmt::format("{} {}", level, message));
        }
      }
    }
    return events;
  }

  std::vector<std::string> stage_events() { return stage_events(logs_->take()); }

  // The SST files in T/sst whose names end with `suffix`, sorted.
  std::vector<fs::path> sst_files(std::string_view suffix) const {
    std::vector<fs::path> files;
    for (const fs::path& f : test_support::list_files(sst_dir())) {
      const std::string name = f.filename().native();
      if (!name.ends_with(suffix)) continue;
      // "<uuid>.sst" is no "<uuid>_edge.sst".
      if (suffix == ".sst" && (name.ends_with("_edge.sst") || name.ends_with("_edge_prefix.sst"))) continue;
      files.push_back(f);
    }
    return files;
  }

  // The entry counts of the given SST files, read back with RocksDB, sorted.
  static std::vector<size_t> entry_counts(const std::vector<fs::path>& files) {
    std::vector<size_t> counts;
    for (const fs::path& f : files) counts.push_back(test_support::read_sst(f).size());
    std::sort(counts.begin(), counts.end());
    return counts;
  }

  test_support::TempDir dir_;
  std::shared_ptr<test_support::LogCapture> logs_ = test_support::capture_logs("tools=info");
};

}  // namespace velmora::zarn_direct_load::testing_util
