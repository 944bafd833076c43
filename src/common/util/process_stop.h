#pragma once

#include <functional>
#include <string_view>

namespace velmora {

// Exit status of a stop with a message; distinct from success (0), an error
// returned from main (1) and a command-line usage error (2).
inline constexpr int kStopExitStatus = 101;

// Ends the whole process at once: writes `message` and a line end on standard
// error, runs the registered flush hooks, then exits with kStopExitStatus
// without unwinding or running static destructors. Safe from any thread; when
// several threads stop at the same time, the first one's hooks run and every
// message is written.
[[noreturn]] void stop_process(std::string_view message);

// A hook run by stop_process before the process ends, for example to flush
// queued log lines. A hook must bound its own wait; it must not call
// stop_process.
void register_flush_hook(std::function<void()> hook);

// Runs every registered flush hook once more (for the normal end of main).
void run_flush_hooks();

}  // namespace velmora
