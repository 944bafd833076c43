#pragma once

#include <cstdint>

#include "common/error/result.h"
#include "common/task_executor/base_task_executor.h"
#include "tools/common/config_manager/config_manager.h"
#include "tools/zarn_direct_load/schema.h"

namespace velmora::zarn_direct_load {

struct ConversionOutcome {};

Result<ConversionOutcome> run_conversion_stage(const ConfigManager& config, const Schema& schema, uint32_t graph_id,
                                               BaseTaskExecutor& executor);

}  // namespace velmora::zarn_direct_load
