#include "tools/zarn_direct_load/conversion_stage.h"

namespace velmora::zarn_direct_load {

Result<ConversionOutcome> run_conversion_stage(const ConfigManager&, const Schema&, uint32_t, BaseTaskExecutor&) {
  return ConversionOutcome{};
}

}  // namespace velmora::zarn_direct_load
