/*
 * Counts every call of the global operator new in the binary with a relaxed atomic, which
 * allocation_count reads; delete simply frees.
 */
#include "tools/zarn_direct_load/sst_builder/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-size request is raised to one byte so that new still returns a distinct non-null
  // pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace velmora::zarn_direct_load::testing_util {

uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace velmora::zarn_direct_load::testing_util
