#include "tools/zarn_direct_load/index_stage.h"

namespace velmora::zarn_direct_load {

Status run_index_sst_stage(const ConfigManager&, const Schema&, const ConversionOutcome&, BaseTaskExecutor&) {
  return ok_status();
}

}  // namespace velmora::zarn_direct_load
