#pragma once

// The index SST stage: the sorted encoded index files under S/indexes (left
// there by the index sort script) become index SST files in T/sst, one
// runtime task per sorted file.

#include "common/error/result.h"
#include "common/task_executor/base_task_executor.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/conversion_stage.h"
#include "tools/zarn_direct_load/schema.h"

namespace velmora::zarn_direct_load {

// Runs the stage on the calling thread, the builders in tasks of `executor`.
//
// Per vertex type of `schema` (in name order) and per index of the type (in
// list order) it lists S/indexes/<index_name> one level deep, entries in
// listing order, and starts per sorted file (CodeUtil::is_csv) one task:
// IndexCSV::build_sst_pkoid with copies of the path, the configuration and
// the type's vertex and index messages for a primary-key index,
// IndexCSV::build_sst_normal with copies of the path and the configuration
// for any other. import_do_gen_index plays no part.
//
// The folder of an index name is shared by every vertex type with an index
// of that name, yet each sorted file holds the rows of one type and is built
// once, under that type's schema. With one such type it is that type. In a
// shared folder the file's name tells: `conversion` maps the encoded file
// names this run wrote to their vertex types (the sort script keeps the
// names), and the file gets its task when its own type is walked.
//
// Logs INFO "start encoding sorted encoded index files", INFO "vertex <type>
// index <index> encoded sorted file not found, ignore this index" per missing
// folder (per type and index), one ERROR line per failed task, and INFO
// "finished encoding sorted encoded index csv, time usage = <elapsed>" once
// every task has ended.
//
// The whole walk is done before the first task starts, so every error of the
// walk ends the stage with no task started: the IoError of a folder that is
// present but cannot be listed or of an entry the listing cannot deliver; the
// error of CodeUtil::is_csv (a broken link); an error of a Schema lookup;
// InvalidSchemaInfo for an index name that cannot name one folder;
// VertexTypeNotFoundError for a sorted file in a shared folder whose name no
// task of `conversion` wrote. Once tasks have started, every one of them is
// joined before the stage returns. When any failed, the stage fails with
// EncodeFail "<n> of <total> index SST tasks failed, the first on file
// <path>", after the finishing line. A builder may stop the process.
Status run_index_sst_stage(const ConfigManager& config, const Schema& schema,
                           const ConversionOutcome& conversion, BaseTaskExecutor& executor);

}  // namespace velmora::zarn_direct_load
