velmora_bench(sst_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sst_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/sst_bench_edge_index.cpp
           ${CMAKE_CURRENT_LIST_DIR}/sst_bench_index_encode.cpp
  DEPS sst_builder RocksDB::rocksdb)
