#pragma once

// Named points in the middle of the steps that change the disk (a removal
// walk, the replacement of a link, the move of the SST files), where a test
// may act: end the process there, as a kill would, or change what is on disk
// under the step. No run of the loader sets an action; reaching a point then
// costs one atomic load.

#include <filesystem>
#include <string_view>

namespace velmora::zarn_direct_load::test_point {

// Called at every point reached, with the point's name and the path it is
// about.
using Action = void (*)(std::string_view point, const std::filesystem::path& path);

// Sets the action (nullptr for none). Thread-safe.
void set_action(Action action);

// Runs the action, when one is set.
void reach(std::string_view point, const std::filesystem::path& path);

}  // namespace velmora::zarn_direct_load::test_point
