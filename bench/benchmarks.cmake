# The benchmark targets (included by bench/CMakeLists.txt, or by attach.cmake at the end of
# the top-level file). Source paths are relative to this file so that both ways work.
set_property(GLOBAL PROPERTY KELVANE_BENCH_ADDED TRUE)
find_package(benchmark QUIET)
if(NOT benchmark_FOUND)
  message(STATUS "Google Benchmark not found (libbenchmark-dev): benchmarks not built")
  return()
endif()
pkg_check_modules(KELVANE_BENCH_DBUS QUIET IMPORTED_TARGET dbus-1)

set(KELVANE_BENCH_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(kelvane-bench-common STATIC ${KELVANE_BENCH_DIR}/common.cpp)
target_link_libraries(kelvane-bench-common PUBLIC kelvane-platform benchmark::benchmark)
target_compile_definitions(kelvane-bench-common PUBLIC KELVANE_BENCH_STAGE="${KELVANE_STAGE}")

function(kelvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE kelvane-bench-common ${B_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# Cross-process: pipe, notify center, D-Bus, settings change end to end.
kelvane_bench(kelvane-bench-ipc SOURCES ${KELVANE_BENCH_DIR}/ipc.cpp LIBS kelvane-simhost)
if(KELVANE_BENCH_DBUS_FOUND)
  target_link_libraries(kelvane-bench-ipc PRIVATE PkgConfig::KELVANE_BENCH_DBUS)
  target_compile_definitions(kelvane-bench-ipc PRIVATE KELVANE_BENCH_DBUS=1)
else()
  message(STATUS "libdbus-1-dev not found: the D-Bus comparison is not built")
  target_compile_definitions(kelvane-bench-ipc PRIVATE KELVANE_BENCH_DBUS=0)
endif()
add_dependencies(kelvane-bench-ipc Kelvane kelvane-wirelessmodem)

# In process: planning on the virtual clock, and the domain write and read.
kelvane_bench(kelvane-bench-core SOURCES ${KELVANE_BENCH_DIR}/plan.cpp ${KELVANE_BENCH_DIR}/domain.cpp
  LIBS kelvane-hook-core)

# A busy simulated year.
kelvane_bench(kelvane-bench-sim SOURCES ${KELVANE_BENCH_DIR}/simyear.cpp LIBS kelvane-simhost)
add_dependencies(kelvane-bench-sim Kelvane kelvane-wirelessmodem)

# The live host: idle wake-ups, footprint and the library's start-up.
kelvane_bench(kelvane-bench-host SOURCES ${KELVANE_BENCH_DIR}/host.cpp LIBS kelvane-simhost)
target_compile_definitions(kelvane-bench-host PRIVATE
  KELVANE_BENCH_SIM_EXE="$<TARGET_FILE:kelvane-sim>")
add_dependencies(kelvane-bench-host Kelvane kelvane-wirelessmodem kelvane-sim)
