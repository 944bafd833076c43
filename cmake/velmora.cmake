# velmora_library(NAME SOURCES ... [DEPS ...])
# A static library whose headers are included from src/ ("common/error/...").
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# velmora_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest binary registered with CTest; tests run with the source tree's
# tests/data folder available as VELMORA_TEST_DATA.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VELMORA_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  # A test's own code is built without optimisation, which compiles it much
  # faster; the code under test keeps the build's own flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# velmora_link_allocator(TARGET)
# Links the allocator that ships with the tool, jemalloc, into the executable
# TARGET; it replaces malloc and free for the whole process, the C++ heap and
# the libraries' included. Every executable a user runs gets it, and so does
# every benchmark, so that a figure describes the tool as it ships.
function(velmora_link_allocator target)
  target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
endfunction()

# velmora_bench(NAME SOURCES ... [DEPS ...])
# A Google Benchmark binary with the shipped allocator; its context lines name
# the allocator it runs with (bench/allocator_context.cpp).
function(velmora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/bench/allocator_context.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  velmora_link_allocator(${name})
endfunction()

# velmora_runs_scripts(TARGET)
# TARGET runs the scripts of scripts/ (VELMORA_SCRIPTS_DIR) with the Python
# found here (VELMORA_PYTHON: the interpreter itself rather than a launcher
# in front of it, such as pyenv's shims, which cost a shell per run; tomllib
# needs 3.11) and the zarn_sort of this build (ZARN_SORT_PATH).
function(velmora_runs_scripts target)
  find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND "${Python3_EXECUTABLE}" -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(${target} PRIVATE
    VELMORA_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/scripts"
    VELMORA_PYTHON="${python}"
    ZARN_SORT_PATH="$<TARGET_FILE:zarn_sort>")
  add_dependencies(${target} zarn_sort)
endfunction()
