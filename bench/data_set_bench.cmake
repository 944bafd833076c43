# msgpack-cxx is the yardstick: its generic unpack of the same document.
find_package(msgpack CONFIG REQUIRED)
velmora_bench(data_set_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_set_bench.cpp
  DEPS data_set msgpackc-cxx)
