#pragma once

#include "common/error/result.h"
#include "common/task_executor/base_task_executor.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/conversion_stage.h"
#include "tools/zarn_direct_load/schema.h"

namespace velmora::zarn_direct_load {

Status run_index_sst_stage(const ConfigManager& config, const Schema& schema, const ConversionOutcome& conversion,
                           BaseTaskExecutor& executor);

}  // namespace velmora::zarn_direct_load
