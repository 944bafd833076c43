/*
 * Writes one flushed line to standard output and stops the process with the OS error text when any
 * step of the write fails.
 */
#include "common/client_lib/stdout_line.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/error/error_into.h"
#include "common/util/process_stop.h"

namespace velmora::client_lib {
namespace {

constexpr char kPrintFailed[] = "failed printing to {}: {}";

}  // namespace

void print_line(std::string_view text) {
  // Cleared first, so the error reported comes from this write.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                       std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  if (!written) {
    // When the failing call left errno at 0, EIO is reported.
    const int err = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    stop_process(fmt::format(kPrintFailed, "stdout", os_error_text(err)));
  }
}

}  // namespace velmora::client_lib
