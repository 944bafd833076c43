/*
 * Holds one process-wide action pointer, which set_action stores with release ordering and reach
 * loads with acquire ordering, calling the action only when it is non-null.
 */
#include "tools/zarn_direct_load/test_point.h"

#include <atomic>

namespace velmora::zarn_direct_load::test_point {
namespace {

std::atomic<Action> g_action{nullptr};

}  // namespace

void set_action(Action action) { g_action.store(action, std::memory_order_release); }

void reach(std::string_view point, const std::filesystem::path& path) {
  if (const Action action = g_action.load(std::memory_order_acquire)) action(point, path);
}

}  // namespace velmora::zarn_direct_load::test_point
