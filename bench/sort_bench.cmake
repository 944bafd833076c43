velmora_bench(sort_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sort_bench.cpp
  DEPS sst_builder)
velmora_runs_scripts(sort_bench)
