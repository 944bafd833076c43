velmora_bench(log_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp
  DEPS velmora_log)
