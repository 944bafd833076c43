#pragma once

// What the conversion stage and the index SST stage share: the folder walk
// (present folders, CSV entries in listing order, names that must stay one
// path component) and the list of builder tasks, joined in start order.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/result.h"
#include "common/task_executor/base_task_executor.h"

namespace velmora::zarn_direct_load::stage {

// The target of every event of the stages.
inline constexpr std::string_view kTarget = "tools";

// The entries of `folder` for which CodeUtil::is_csv says yes, each as the
// folder joined with the entry's name, in the order the listing delivers them
// (no sorting, one level deep). Fails with the IoError of a folder that
// cannot be listed or an entry that the listing cannot deliver, and with the
// error of CodeUtil::is_csv (an entry whose metadata cannot be read, such as
// a broken link), at the first such entry.
Result<std::vector<std::filesystem::path>> list_csv_entries(const std::filesystem::path& folder);

// `folder` joined with `name`, for a name that comes from the server's
// schema. A name that could leave `folder` or name more than one level
// (empty, ".", "..", holding "/" or NUL) fails with InvalidSchemaInfo naming
// `what` ("vertex type", "edge", "index") and the name.
Result<std::filesystem::path> schema_folder(const std::filesystem::path& folder, std::string_view name,
                                            std::string_view what);

// What a task hands back to the stage: the builder's own result, which the
// task has already logged when it is an error.
struct BuilderOutcome {
  Status status;
};

// Logs ERROR "<failed_text>, file = <quoted path>, error = <error debug
// form>", the line of a failed task.
void log_task_failure(std::string_view failed_text, const std::filesystem::path& path,
                      const ErrorCode& error);

// The tasks of one stage, in the order they were started. Used on the thread
// that runs the stage; the tasks share nothing with it or with each other.
class StageTasks {
 public:
  // `stage_name` names the stage's tasks in the error of join_all ("conversion",
  // "index SST"); it must outlive this object.
  StageTasks(BaseTaskExecutor& executor, std::string_view stage_name)
      : executor_(executor), stage_name_(stage_name) {}

  // Starts `build`, a callable taking the CSV path (const
  // std::filesystem::path&) and returning the builder's Status, as one task
  // that owns `build` (with every copy it captured) and its own copy of
  // `path`. A failed builder makes the task log the line of
  // log_task_failure with `failed_text`, a static text.
  template <class Build>
  void spawn(std::string_view failed_text, const std::filesystem::path& path, Build build) {
    JoinHandle<BuilderOutcome> handle =
        executor_.spawn([failed_text, task_path = path, build = std::move(build)]() {
          BuilderOutcome outcome{build(task_path)};
          if (!outcome.status.ok()) log_task_failure(failed_text, task_path, outcome.status.error());
          return outcome;
        });
    tasks_.push_back(Started{std::move(handle), path, failed_text});
  }

  size_t size() const { return tasks_.size(); }

  // Blocks on every task, in start order, until each has ended; a task that
  // did not complete (the runtime's join error) gets its ERROR line here.
  // Then logs INFO "<finished_text>, time usage = <time since stage_start>".
  // Fails, when any task failed, with EncodeFail "<n> of <total> <stage>
  // tasks failed, the first on file <quoted path of the first failed task in
  // start order>". Empties the list.
  Status join_all(std::string_view finished_text, std::chrono::steady_clock::time_point stage_start);

 private:
  struct Started {
    JoinHandle<BuilderOutcome> handle;
    std::filesystem::path path;
    std::string_view failed_text;
  };

  BaseTaskExecutor& executor_;
  std::string_view stage_name_;
  std::vector<Started> tasks_;
};

}  // namespace velmora::zarn_direct_load::stage
