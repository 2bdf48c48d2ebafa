# Adds the benchmarks to a configure of the repository whose top-level CMakeLists.txt does not
# add bench/ itself: scripts/bench.sh passes this file as CMAKE_PROJECT_Kelvane_INCLUDE, and the
# deferred call runs once the top-level file has defined every other target.
function(kelvane_bench_attach)
  get_property(added GLOBAL PROPERTY KELVANE_BENCH_ADDED)
  if(NOT added)
    include(${CMAKE_SOURCE_DIR}/bench/benchmarks.cmake)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kelvane_bench_attach)
