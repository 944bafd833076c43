#include "tools/zarn_direct_load/index_stage.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/proto/common.pb.h"
#include "common/util/text.h"
#include "common/velmora_log/log.h"
#include "tools/zarn_direct_load/driver_settings.h"
#include "tools/zarn_direct_load/sst_builder/index_csv.h"
#include "tools/zarn_direct_load/sst_builder/work_paths.h"
#include "tools/zarn_direct_load/stage_tasks.h"

namespace velmora::zarn_direct_load {
namespace {

namespace fs = std::filesystem;
using stage::kTarget;

constexpr std::string_view kPkOidFailedText = "build pk-oid index sst failed";
constexpr std::string_view kNormalFailedText = "build vertex normal index sst failed";

// One sorted file and the index (of the vertex type) it is built under. The
// messages are the Schema's own, which outlives the stage.
struct PlannedTask {
  fs::path path;
  const common::VertexSchemaMsg* vertex;
  const common::IndexSchemaMsg* index;
};

// Index name -> the vertex types with an index of that name, in name order.
using FolderUsers = std::map<std::string, std::vector<std::string>, std::less<>>;

ErrorCode unknown_owner(const fs::path& file, const std::string& index_name,
                        const std::vector<std::string>& types) {
  std::string type_list;
  for (const std::string& type : types) {
    if (!type_list.empty()) type_list += ", ";
    text::append_quoted(type_list, type);
  }
  return ErrorCode::VertexTypeNotFoundError(
      fmt::format("the vertex type of the sorted index file {} is unknown: the vertex types {} share the "
                  "index name {}, and "
                  "no conversion task of this run wrote an encoded file of that name",
                  text::quoted(file.native()), type_list, text::quoted(index_name)));
}

// Every task of the stage in start order, found by one walk before any of
// them starts, so that an unknown file ends the stage with nothing running.
Result<std::vector<PlannedTask>> plan_tasks(const Schema& schema, const ConversionOutcome& conversion,
                                            const fs::path& sorted_index_dir) {
  VELMORA_ASSIGN_OR_RETURN(const std::vector<std::string> names, schema.get_vertexes_names());
  std::vector<const common::VertexSchemaMsg*> vertexes;
  FolderUsers users;
  for (const std::string& name : names) {
    VELMORA_ASSIGN_OR_RETURN(const common::VertexSchemaMsg* vertex, schema.get_vertex_schema_msg(name));
    vertexes.push_back(vertex);
    for (const common::IndexSchemaMsg& index : vertex->indexes()) {
      std::vector<std::string>& types = users[index.index_name()];
      if (types.empty() || types.back() != name) types.push_back(name);
    }
  }

  std::vector<PlannedTask> tasks;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    for (const common::IndexSchemaMsg& index : vertexes[i]->indexes()) {
      const std::string& index_name = index.index_name();
      VELMORA_ASSIGN_OR_RETURN(const fs::path folder,
                               stage::schema_folder(sorted_index_dir, index_name, "index"));
      if (!path_present(folder)) {
        VLOG_INFO(kTarget, "vertex {} index {} encoded sorted file not found, ignore this index", name,
                  index_name);
        continue;
      }
      VELMORA_ASSIGN_OR_RETURN(const std::vector<fs::path> files, stage::list_csv_entries(folder));
      const std::vector<std::string>& types = users.find(index_name)->second;
      for (const fs::path& file : files) {
        if (types.size() > 1) {
          // A shared folder: the file is built when its own type is walked.
          const std::string* owner = conversion.owner_of(index_name, file.filename().native());
          if (owner == nullptr) return Err(unknown_owner(file, index_name, types));
          if (*owner != name) continue;
        }
        tasks.push_back(PlannedTask{file, vertexes[i], &index});
      }
    }
  }
  return tasks;
}

// Starts the task of `planned` with its own copies, made here once.
void start_task(stage::StageTasks& tasks, const PlannedTask& planned, const ConfigManager& config) {
  if (planned.index->is_primary_key()) {
    tasks.spawn(kPkOidFailedText, planned.path,
                [config = ConfigManager(config), vertex = *planned.vertex, index = *planned.index](
                    const fs::path& path) { return IndexCSV::build_sst_pkoid(path, config, vertex, index); });
  } else {
    tasks.spawn(kNormalFailedText, planned.path, [config = ConfigManager(config)](const fs::path& path) {
      return IndexCSV::build_sst_normal(path, config);
    });
  }
}

}  // namespace

Status run_index_sst_stage(const ConfigManager& config, const Schema& schema,
                           const ConversionOutcome& conversion, BaseTaskExecutor& executor) {
  VELMORA_ASSIGN_OR_RETURN(const fs::path sorted_index_dir, work_paths::sorted_index_dir(config));
  VLOG_INFO(kTarget, "start encoding sorted encoded index files");
  const auto stage_start = std::chrono::steady_clock::now();

  VELMORA_ASSIGN_OR_RETURN(const std::vector<PlannedTask> planned,
                           plan_tasks(schema, conversion, sorted_index_dir));

  // From the first start on, nothing returns before join_all: every task
  // ends before the stage does.
  stage::StageTasks tasks(executor, "index SST");
  for (const PlannedTask& p : planned) start_task(tasks, p, config);
  return tasks.join_all("finished encoding sorted encoded index csv", stage_start);
}

}  // namespace velmora::zarn_direct_load
