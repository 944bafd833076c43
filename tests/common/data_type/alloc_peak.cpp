/*
 * Replaces the global operator new and delete outside AddressSanitizer builds so that they count
 * live bytes and keep a high-water mark, which the testing_util functions read and reset. Each
 * block carries its requested size in a header ahead of the returned pointer.
 */
#include "common/data_type/alloc_peak.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)

namespace {

// Each block starts with its size, so that delete knows what it frees.
constexpr size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof(size));
  // fetch_add returns the total before this block, so size is added again to get the new live
  // count.
  const size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // Retries until peak is at least live; a failed exchange reloads peak, so a larger concurrent
  // peak ends the loop.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  // Offsetting by alignof(max_align_t) keeps the returned pointer as aligned as malloc's.
  return static_cast<char*>(block) + kHeader;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  size_t size = 0;
  std::memcpy(&size, block, sizeof(size));
  g_live.fetch_sub(size, std::memory_order_relaxed);
  std::free(block);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

#endif

namespace velmora::testing_util {

bool tracking_allocations() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

size_t live_bytes() { return g_live.load(std::memory_order_relaxed); }
size_t peak_bytes() { return g_peak.load(std::memory_order_relaxed); }
// Starts the mark at the current live count, so peak_bytes() minus an earlier live_bytes()
// measures growth from here.
void reset_peak() { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace velmora::testing_util
