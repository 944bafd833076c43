#pragma once

// The conversion stage: every sorted vertex and edge CSV file under the
// sorted-CSV folder S (import_sorted_csv_dir) becomes the files the server
// adopts, one runtime task per file and kind of output.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error/result.h"
#include "common/task_executor/base_task_executor.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/schema.h"

namespace velmora::zarn_direct_load {

// What the index SST stage needs to know of a finished conversion stage.
struct ConversionOutcome {
  // Index name -> encoded index file name -> the vertex type whose CSV file
  // it encodes, for every encoded index file a task of this stage wrote
  // (T/indexes/<index>/<file>; the index sort script keeps the name in
  // S/indexes/<index>/).
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> encoded_index_owners;

  // The vertex type of the encoded file `file_name` of index `index_name`;
  // nullptr when no task of the stage wrote such a file.
  const std::string* owner_of(std::string_view index_name, std::string_view file_name) const;
};

// Runs the stage on the calling thread, the builders in tasks of `executor`.
//
// Walks S in the shape of `schema`: per vertex type (in name order) the
// folder S/<type>, and per full edge name (in name order) S/<name>/out and,
// when import_reverse_edge is true, S/<name>/in; each folder one level deep,
// entries in listing order, CSV files as CodeUtil::is_csv says. Per vertex
// CSV file it starts a vertex SST task, then per index of the type (in list
// order) an encoded index task: for the primary key always, for any other
// index when import_do_gen_index (read once per such index) is true. Per
// "out" file an edge SST task with direction 0, per "in" file one with
// direction 1, both with the name's pair index. `graph_id` heads every key.
// Each task owns its copies of the path, of the whole configuration and of
// the schema messages it needs.
//
// Logs INFO "start generating kv sst", INFO "vertex <type> data file not
// found, ignore this vertex" / "edge <name> data file not found, ignore this
// edge" for a missing type folder inside S, one ERROR line per failed task,
// and INFO "finished generating kv sst, time usage = <elapsed>" once every
// task has ended.
//
// The whole walk is done before the first task starts, so every error of the
// walk ends the stage with no task started:
//   - IoError "config import_sorted_csv_dir names <quoted S>, which does not
//     exist; no csv file can be converted" when S itself is missing (its
//     metadata cannot be read), checked after the start line and before any
//     folder of a type is looked at;
//   - the IoError of a folder that is present but cannot be listed (also a
//     missing "out" folder, and a missing "in" folder when it is looked at)
//     or of an entry the listing cannot deliver; the error of
//     CodeUtil::is_csv (a broken link); an error of a Schema lookup;
//   - InvalidSchemaInfo for a type or full edge name that cannot name one
//     folder;
//   - InvalidValue when two encoded index tasks would write the same file
//     (T/indexes/<index>/<stem>_<index>.csv: "a.csv" and "a.part1.csv" of one
//     type, or one file name in two vertex types that share an index name),
//     naming both inputs.
// Once tasks have started, every one of them is joined before the stage
// returns, so none outlives it. When any failed, the stage fails with
// EncodeFail "<n> of <total> conversion tasks failed, the first on file
// <path>", after the finishing line.
//
// A missing or non-boolean import_do_gen_index or import_reverse_edge stops
// the process at its first read; a builder may stop it too.
Result<ConversionOutcome> run_conversion_stage(const ConfigManager& config, const Schema& schema,
                                               uint32_t graph_id, BaseTaskExecutor& executor);

}  // namespace velmora::zarn_direct_load
