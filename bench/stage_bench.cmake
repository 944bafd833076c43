# The process allocator is the one the loader runs with.
velmora_bench(stage_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stage_bench.cpp
  DEPS zarn_direct_load_lib task_executor PkgConfig::JEMALLOC)
