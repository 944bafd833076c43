#pragma once

#include <cstddef>

namespace velmora::testing_util {

// Bytes held through the global operator new in this test binary, for tests
// that bound the memory an operation takes. The replacement lives in its own
// file, so that no caller sees it inlined. Sanitizer builds keep their own
// allocator checks and track nothing: tracking_allocations() is false there.
bool tracking_allocations();
size_t live_bytes();
// The most bytes held at once since the last reset_peak().
size_t peak_bytes();
void reset_peak();

}  // namespace velmora::testing_util
