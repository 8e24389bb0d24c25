# Helpers every module uses to declare its libraries, tests and benchmarks.

# Warnings for our own code only.
function(qm_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
  endif()
endfunction()

# qm_library(NAME SOURCES... [DEPS ...]): a static library rooted at the
# repository top, so includes read "korvex/cipher.h".
function(qm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  qm_warnings(${name})
endfunction()

# qm_test(NAME SOURCES... [DEPS ...]): a GoogleTest executable registered
# with CTest (native builds only).
function(qm_test name)
  if(NOT QUILLMAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  qm_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# qm_benchmark(NAME SOURCES... [DEPS ...]): a Google Benchmark executable;
# built, never run by the tests.
function(qm_benchmark name)
  if(NOT QUILLMAR_TESTS OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  qm_warnings(${name})
endfunction()
