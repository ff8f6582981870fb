# Helpers shared by every area. Each folder under src/ owns one static library
# and each folder under tests/ one test executable; sources are picked up by
# glob so an area adds files without touching the build of another.

set(TORVEK_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# A unity build includes every source into a batch file, so GCC takes each
# class of a source for one of a header and warns when it holds a type of the
# anonymous namespace. That only matters for real headers, which the ordinary
# build keeps checking.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TORVEK_WARNINGS -Wno-subobject-linkage)
endif()

# Heavy headers that nearly every translation unit includes.
set(TORVEK_PCH_HEADERS <string> <vector> <map> <memory> <optional> <stdexcept> <filesystem> <nlohmann/json.hpp>)

function(torvek_project_flags target)
  target_compile_options(${target} PRIVATE ${TORVEK_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# torvek_library(<name> <folder> [DEPS ...] [PRIVATE_DEPS ...])
function(torvek_library name dir)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${dir}/*.hpp)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs} ${hdrs})
  torvek_project_flags(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_precompile_headers(${name} PRIVATE ${TORVEK_PCH_HEADERS})
endfunction()

# torvek_test(<name> <folder> [DEPS ...] [LABELS ...] [XVFB])
# One executable per area; every *_test.cpp of the folder goes into it.
function(torvek_test name dir)
  cmake_parse_arguments(A "XVFB" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  torvek_project_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} torvek_fixtures GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} PRIVATE ${TORVEK_PCH_HEADERS} <gtest/gtest.h>)
  target_compile_definitions(${name} PRIVATE
    TORVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TORVEK_BIN_DIR="${TORVEK_BIN_DIR}")
  add_dependencies(${name} torvek_resources)
  set(labels ${A_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # The time limit only ends a test that hangs: every wait in a test ends as
  # soon as what it waits for happens, and is itself bounded (fixtures/waits.hpp).
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${labels}" TIMEOUT 900)
endfunction()

# torvek_bench(<name> <source> [DEPS ...])
function(torvek_bench name src)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${name} ${src})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  torvek_project_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    TORVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TORVEK_BIN_DIR="${TORVEK_BIN_DIR}")
endfunction()

# Adds every immediate subfolder of `dir` that carries its own CMakeLists.txt.
function(torvek_add_subfolders dir)
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
