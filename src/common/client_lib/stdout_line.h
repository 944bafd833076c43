#pragma once

#include <string_view>

namespace velmora::client_lib {

// Writes `text` and "\n" to standard output and flushes it, so the line shows
// when it is produced. A write that fails stops the process
// (velmora::stop_process) with "failed printing to stdout: " and the error.
void print_line(std::string_view text);

}  // namespace velmora::client_lib
