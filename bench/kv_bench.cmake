velmora_bench(kv_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kv_bench.cpp
  DEPS store_kv)
