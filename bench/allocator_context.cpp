// Names the allocator a benchmark binary runs with in its context lines
// ("allocator: jemalloc 5.3.0-0-g..."), so that a figure says whether it
// describes the allocator that ships. Linked into every benchmark by
// velmora_bench.

#include <dlfcn.h>

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

namespace {

using MallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);

std::string allocator_name() {
  // jemalloc is the only allocator here with mallctl; it is looked up at run
  // time so that a binary linked without it still runs and says so.
  const auto mallctl = reinterpret_cast<MallctlFn>(::dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl == nullptr) return "system malloc (jemalloc not linked)";
  const char* version = nullptr;
  size_t size = sizeof version;
  if (mallctl("version", &version, &size, nullptr, 0) != 0 || version == nullptr) return "jemalloc";
  return std::string("jemalloc ") + version;
}

[[maybe_unused]] const bool kRegistered = [] {
  benchmark::AddCustomContext("allocator", allocator_name());
  return true;
}();

}  // namespace
