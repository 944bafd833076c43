#pragma once

#include <cstdint>
#include <string>

namespace velmora::thread_registry {

// Names and numbers of the process's threads, kept here because Linux limits
// a thread's OS name to 15 bytes and log lines need the whole name.
//
// The main thread is registered before main() runs as "main" with number 1;
// every other thread gets the next number the first time it asks for one.
// All functions are thread-safe and apply to the calling thread.

// Gives the calling thread a name; also sets the OS name, cut to 15 bytes.
void set_current_name(const std::string& name);

// The calling thread's name, or the empty text when it has none.
const std::string& current_name();

// The calling thread's number, 1 for the main thread.
uint64_t current_number();

}  // namespace velmora::thread_registry
