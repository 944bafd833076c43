#pragma once

#include <cstdint>

namespace velmora::zarn_direct_load::testing_util {

// Number of calls of the global operator new in this test binary so far. The
// replacement lives in its own file, so that no caller sees it inlined.
uint64_t allocation_count();

}  // namespace velmora::zarn_direct_load::testing_util
