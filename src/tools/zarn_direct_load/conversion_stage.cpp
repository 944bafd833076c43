#include "tools/zarn_direct_load/conversion_stage.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/proto/common.pb.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"
#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"
#include "tools/zarn_direct_load/sst_builder/vertex_index.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"
#include "tools/zarn_direct_load/stage_tasks.h"

namespace velmora::zarn_direct_load {

const std::string* ConversionOutcome::owner_of(std::string_view index_name,
                                               std::string_view file_name) const {
  const auto index = encoded_index_owners.find(index_name);
  if (index == encoded_index_owners.end()) return nullptr;
  const auto file = index->second.find(file_name);
  return file == index->second.end() ? nullptr : &file->second;
}

namespace {

namespace fs = std::filesystem;
using stage::kTarget;

enum class TaskKind : uint8_t { kVertexSst, kPkOidIndex, kNormalIndex, kOutEdge, kInEdge };

// The ERROR line of a failed task begins with the text of its kind, in
// TaskKind order.
constexpr std::string_view kFailedText[] = {
    "build vertex sst failed", "build vertex pk-oid index failed", "build vertex normal index failed",
    "build edge sst failed",   "build reverse edge sst failed",
};

constexpr char kNoSortedDir[] = "config {} names {}, which does not exist; no csv file can be converted";

constexpr std::string_view kOutFolder = "out";
constexpr std::string_view kInFolder = "in";

// One task to start, with the schema messages it will copy. The messages are
// the Schema's own, which outlives the stage.
struct PlannedTask {
  TaskKind kind;
  fs::path path;
  const common::VertexSchemaMsg* vertex = nullptr;
  const common::IndexSchemaMsg* index = nullptr;
  const common::EdgeSchemaMsg* edge = nullptr;
  uint64_t pair_index = 0;
};

// The input an encoded index file is written from.
struct EncodedInput {
  std::string vertex_type;
  fs::path csv_path;
};

// The tasks of the stage in start order, found by one walk of S before any
// of them starts: two tasks that would write one encoded index file can only
// be told apart before either runs.
class Plan {
 public:
  Plan(const ConfigManager& config, const Schema& schema, fs::path sorted_dir)
      : config_(config), schema_(schema), sorted_dir_(std::move(sorted_dir)) {}

  Status add_vertex_types() {
    VELMORA_ASSIGN_OR_RETURN(const std::vector<std::string> names, schema_.get_vertexes_names());
    for (const std::string& name : names) {
      VELMORA_ASSIGN_OR_RETURN(const common::VertexSchemaMsg* vertex, schema_.get_vertex_schema_msg(name));
      VELMORA_ASSIGN_OR_RETURN(const fs::path folder, stage::schema_folder(sorted_dir_, name, "vertex type"));
      if (!path_present(folder)) {
        VLOG_INFO(kTarget, "vertex {} data file not found, ignore this vertex", name);
        continue;
      }
      VELMORA_ASSIGN_OR_RETURN(const std::vector<fs::path> files, stage::list_csv_entries(folder));
      for (const fs::path& file : files) VELMORA_RETURN_IF_ERROR(add_vertex_file(name, *vertex, file));
    }
    return ok_status();
  }

  Status add_edges() {
    VELMORA_ASSIGN_OR_RETURN(const auto full_names, schema_.get_edges_full_names());
    const auto& [names, pair_indexes] = full_names;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      VELMORA_ASSIGN_OR_RETURN(const fs::path folder, stage::schema_folder(sorted_dir_, name, "edge"));
      if (!path_present(folder)) {
        VLOG_INFO(kTarget, "edge {} data file not found, ignore this edge", name);
        continue;
      }
      VELMORA_RETURN_IF_ERROR(
          add_edge_folder(name, pair_indexes[i], join_path(folder, kOutFolder), TaskKind::kOutEdge));
      // Without reverse edges the "in" folder is not looked at, so it may be
      // missing.
      if (config_.get_value_into<bool>(config_key::kImportReverseEdge)) {
        VELMORA_RETURN_IF_ERROR(
            add_edge_folder(name, pair_indexes[i], join_path(folder, kInFolder), TaskKind::kInEdge));
      }
    }
    return ok_status();
  }

  const std::vector<PlannedTask>& tasks() const { return tasks_; }

  ConversionOutcome outcome() const {
    ConversionOutcome outcome;
    for (const auto& [index_name, files] : encoded_) {
      auto& owners = outcome.encoded_index_owners[index_name];
      for (const auto& [file_name, input] : files) owners.emplace(file_name, input.vertex_type);
    }
    return outcome;
  }

 private:
  Status add_vertex_file(const std::string& type, const common::VertexSchemaMsg& vertex,
                         const fs::path& file) {
    tasks_.push_back(PlannedTask{TaskKind::kVertexSst, file, &vertex});
    for (const common::IndexSchemaMsg& index : vertex.indexes()) {
      TaskKind kind = TaskKind::kPkOidIndex;
      if (!index.is_primary_key()) {
        if (!config_.get_value_into<bool>(config_key::kImportDoGenIndex)) continue;
        kind = TaskKind::kNormalIndex;
      }
      VELMORA_RETURN_IF_ERROR(claim_encoded_file(type, file, index.index_name()));
      tasks_.push_back(PlannedTask{kind, file, &vertex, &index});
    }
    return ok_status();
  }

  Status add_edge_folder(const std::string& name, uint64_t pair_index, const fs::path& folder,
                         TaskKind kind) {
    VELMORA_ASSIGN_OR_RETURN(const std::vector<fs::path> files, stage::list_csv_entries(folder));
    for (const fs::path& file : files) {
      VELMORA_ASSIGN_OR_RETURN(const common::EdgeSchemaMsg* edge, schema_.get_edge_schema_msg(name));
      tasks_.push_back(PlannedTask{kind, file, nullptr, nullptr, edge, pair_index});
    }
    return ok_status();
  }

  // Records that the index task for `csv` of vertex type `type` writes its
  // encoded file; fails when another task of the stage already writes it.
  Status claim_encoded_file(const std::string& type, const fs::path& csv, const std::string& index_name) {
    const std::optional<std::string> file = encoded_index_file_name(csv, index_name);
    // A listed entry always has a name; without one the builder reports it.
    if (!file.has_value()) return ok_status();
    const auto [it, inserted] = encoded_[index_name].try_emplace(*file, EncodedInput{type, csv});
    if (inserted) return ok_status();
    const EncodedInput& first = it->second;
    return Err(ErrorCode::InvalidValue(
        fmt::format("two tasks would write the encoded index file {} of index {}: one from {} of vertex type "
                    "{}, one from {} "
                    "of vertex type {}",
                    text::quoted(*file), text::quoted(index_name), text::quoted(first.csv_path.native()),
                    text::quoted(first.vertex_type), text::quoted(csv.native()), text::quoted(type))));
  }

  const ConfigManager& config_;
  const Schema& schema_;
  const fs::path sorted_dir_;
  std::vector<PlannedTask> tasks_;
  // Index name -> encoded file name -> its input.
  std::map<std::string, std::map<std::string, EncodedInput>> encoded_;
};

// Starts the task of `planned` with its own copies of the configuration and
// of its schema messages, made here once (the lambdas' init-captures are not
// const, so handing them on to the runtime moves rather than copies them).
void start_task(stage::StageTasks& tasks, const PlannedTask& planned, const ConfigManager& config,
                uint32_t id) {
  const std::string_view failed_text = kFailedText[static_cast<size_t>(planned.kind)];
  switch (planned.kind) {
    case TaskKind::kVertexSst:
      tasks.spawn(failed_text, planned.path,
                  [config = ConfigManager(config), id, vertex = *planned.vertex](const fs::path& path) {
                    return VertexCSV::build_sst(path, config, id, vertex);
                  });
      return;
    case TaskKind::kPkOidIndex:
    case TaskKind::kNormalIndex: {
      const auto encode = planned.kind == TaskKind::kPkOidIndex ? &VertexCSV::encode_pkoid_index
                                                                : &VertexCSV::encode_normal_index;
      tasks.spawn(
          failed_text, planned.path,
          [encode, config = ConfigManager(config), id, vertex = *planned.vertex,
           index = *planned.index](const fs::path& path) { return encode(path, config, id, vertex, index); });
      return;
    }
    case TaskKind::kOutEdge:
    case TaskKind::kInEdge:
      tasks.spawn(failed_text, planned.path,
                  [config = ConfigManager(config), id, pair_index = planned.pair_index, edge = *planned.edge,
                   direction = planned.kind == TaskKind::kOutEdge ? 0u : 1u](const fs::path& path) {
                    return EdgeCSV::build_sst(path, config, id, pair_index, edge, direction);
                  });
      return;
  }
}

}  // namespace

Result<ConversionOutcome> run_conversion_stage(const ConfigManager& config, const Schema& schema,
                                               uint32_t graph_id, BaseTaskExecutor& executor) {
  VELMORA_ASSIGN_OR_RETURN(fs::path sorted_dir, work_paths::sorted_csv_dir(config));
  VLOG_INFO(kTarget, "start generating kv sst");
  const auto stage_start = std::chrono::steady_clock::now();
  // A missing type folder only means the type has no rows; a missing S means
  // the key names the wrong place (or the sort wrote elsewhere), and a load
  // of nothing would be accepted.
  if (!path_present(sorted_dir)) {
    return Err(ErrorCode::IoError(
        fmt::format(kNoSortedDir, config_key::kImportSortedCsvDir, text::quoted(sorted_dir.native()))));
  }

  Plan plan(config, schema, std::move(sorted_dir));
  VELMORA_RETURN_IF_ERROR(plan.add_vertex_types());
  VELMORA_RETURN_IF_ERROR(plan.add_edges());

  // From the first start on, nothing returns before join_all: every task
  // ends before the stage does, whatever happens.
  stage::StageTasks tasks(executor, "conversion");
  for (const PlannedTask& planned : plan.tasks()) start_task(tasks, planned, config, graph_id);
  VELMORA_RETURN_IF_ERROR(tasks.join_all("finished generating kv sst", stage_start));
  return plan.outcome();
}

}  // namespace velmora::zarn_direct_load
