# Helpers shared by every area. Each folder under src/ owns one static library
# and each folder under tests/ one test executable; sources are picked up by
# glob so an area adds files without touching the build of another.

# -Winvalid-pch: a shared precompiled header that a target cannot use would
# silently cost every one of its units the full parse.
set(TORVEK_WARNINGS -Wall -Wextra -Wpedantic -Werror -Winvalid-pch)
# A unity build includes every source into a batch file, so GCC takes each
# class of a source for one of a header and warns when it holds a type of the
# anonymous namespace. That only matters for real headers, which the ordinary
# build keeps checking. The option is C++'s alone: GCC refuses it on a C source
# (through ccache the refusal sinks to a warning, so only a build without the
# cache shows it; scripts/test runs one).
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TORVEK_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Heavy headers that nearly every translation unit includes.
set(TORVEK_PCH_HEADERS <string> <vector> <map> <memory> <optional> <stdexcept> <filesystem> <nlohmann/json.hpp>)

function(torvek_project_flags target)
  target_compile_options(${target} PRIVATE ${TORVEK_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# torvek_pch_owner(<name> [EXECUTABLE] <headers...>): a small target that only
# builds the precompiled header, which every target of one kind (libraries,
# tests, benchmarks) then reuses, so it is compiled once per kind and not once
# per target. Reusers must compile with the same options as the owner (an
# executable's -fPIE is not a library's -fPIC, hence EXECUTABLE).
function(torvek_pch_owner name)
  cmake_parse_arguments(A "EXECUTABLE" "" "" ${ARGN})
  set(unit ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(A_EXECUTABLE)
    file(CONFIGURE OUTPUT ${unit} CONTENT "int main() { return 0; }\n" @ONLY)
    add_executable(${name} EXCLUDE_FROM_ALL ${unit})
  else()
    file(CONFIGURE OUTPUT ${unit} CONTENT "// Builds the shared precompiled header.\n" @ONLY)
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${unit})
  endif()
  torvek_project_flags(${name})
  target_precompile_headers(${name} PRIVATE ${A_UNPARSED_ARGUMENTS})
endfunction()

# torvek_use_pch(<target> <owner>): reuses the owner's precompiled header when
# precompiled headers are on (the fuzz build turns them off).
function(torvek_use_pch target owner)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  torvek_pch_owner(torvek_library_pch ${TORVEK_PCH_HEADERS})
  target_link_libraries(torvek_library_pch PRIVATE nlohmann_json::nlohmann_json)
endif()

# torvek_library(<name> <folder> [OWN_PCH] [DEPS ...] [PRIVATE_DEPS ...])
# OWN_PCH: the library compiles with options the shared precompiled header was
# not built with (such as -pthread from a package's flags) and builds its own.
function(torvek_library name dir)
  cmake_parse_arguments(A "OWN_PCH" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${dir}/*.hpp)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    set_property(GLOBAL APPEND PROPERTY TORVEK_LIBRARIES ${name})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs} ${hdrs})
  set_property(GLOBAL APPEND PROPERTY TORVEK_LIBRARIES ${name})
  torvek_project_flags(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_OWN_PCH)
    target_precompile_headers(${name} PRIVATE ${TORVEK_PCH_HEADERS})
  else()
    torvek_use_pch(${name} torvek_library_pch)
  endif()
endfunction()

# torvek_test(<name> <folder> [DEPS ...] [LABELS ...] [XVFB] [GROUP_STATE])
# One executable per area; every *_test.cpp of the folder goes into it.
# CTest runs a program's tests in groups, one process each (GoogleTest's
# shards: the program's tests taken in turn, so a group is a cross-section
# of the program): most tests of an area read the same costly fixtures (the
# pool compiled from the shipped data, the shipped rules and models), which
# a process makes once, and a process of its own for every test would make
# them anew each time. TORVEK_TEST_GROUPS (tests/CMakeLists.txt) says how
# many groups a program's tests run in; GUI programs run each test in a
# process of its own (each starts the toolkit and a browser engine as the
# program does). The time limit only ends a group that hangs: every wait in
# a test ends as soon as what it waits for happens, and is itself bounded
# (fixtures/waits.hpp). GROUP_STATE gives the groups a folder of their own
# (TORVEK_GROUP_STATE), emptied by a test of its own before any of them
# starts, where what each group would compute alike is made once
# (fixtures/group_state.hpp).
function(torvek_test name dir)
  cmake_parse_arguments(A "XVFB;GROUP_STATE" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  torvek_project_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} torvek_fixtures GTest::gtest GTest::gmock GTest::gtest_main)
  torvek_use_pch(${name} torvek_test_pch)
  target_compile_definitions(${name} PRIVATE
    TORVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TORVEK_BIN_DIR="${TORVEK_BIN_DIR}")
  add_dependencies(${name} torvek_resources)
  set(labels ${A_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if("gui" IN_LIST labels)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${labels}" TIMEOUT 900)
    return()
  endif()
  set(groups 1)
  foreach(entry IN LISTS TORVEK_TEST_GROUPS)
    if(entry MATCHES "^${name}=([0-9]+)$")
      set(groups ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(A_GROUP_STATE)
    set(state ${CMAKE_CURRENT_BINARY_DIR}/${name}.group-state)
    add_test(NAME ${name}/group-state COMMAND ${CMAKE_COMMAND} -E rm -rf ${state})
    set_tests_properties(${name}/group-state PROPERTIES LABELS "${labels}" FIXTURES_SETUP ${name}.group-state)
  endif()
  math(EXPR last "${groups} - 1")
  foreach(group RANGE ${last})
    # Named program/group/groups, so that the name says which slice it is.
    # The programs run engine code in their own processes and in the job
    # driver's: small blocks freed are merged at once, as the engine child
    # has them (platform::keep_freed_memory_for_reuse); left in fast bins,
    # every larger block asked for sweeps them all again.
    # The time limit only ends a group that hangs: every wait in the tests is
    # on a signal or a virtual clock, so it is set far beyond what any load
    # could stretch a group to (the longest takes under five minutes on two
    # cores, and a quarter of an hour when fifty jobs share the machine).
    set(test ${name}/${group}/${groups})
    add_test(NAME ${test} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${test} PROPERTIES LABELS "${labels}" TIMEOUT 3600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${groups};GTEST_SHARD_INDEX=${group};GLIBC_TUNABLES=glibc.malloc.mxfast=0")
    if(A_GROUP_STATE)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TORVEK_GROUP_STATE=${state}")
      set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${name}.group-state)
    endif()
  endforeach()
endfunction()

# torvek_bench(<name> <source> [DEPS ...])
# Benchmarks are not part of the default build: scripts/bench builds them
# (target torvek_benchmarks), and CI only checks that they compile, in the
# clang check.
function(torvek_bench name src)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${src})
  if(NOT TARGET torvek_benchmarks)
    add_custom_target(torvek_benchmarks)
  endif()
  add_dependencies(torvek_benchmarks ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  torvek_project_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  torvek_use_pch(${name} torvek_bench_pch)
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

# torvek_header_check(): targets that compile every header under src/ alone,
# in a translation unit of one include line and without precompiled headers,
# so a header that leans on what another include or the PCH brought in fails
# here. A C header (*.h, such as the engine boundary) is compiled as C++ and
# as C, since both kinds of module include it: torvek_header_check holds the
# C++ units, torvek_header_check_c the C ones. Neither is part of the default
# build; the clang check compiles both (syntax only), and scripts/test builds
# the C units with GCC as well, without the compiler cache.
function(torvek_header_check)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.hpp ${PROJECT_SOURCE_DIR}/src/*.h)
  set(units_cpp)
  set(units_c)
  foreach(header ${headers})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${header})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(kinds cpp)
    if(rel MATCHES "\\.h$")
      list(APPEND kinds c)
    endif()
    foreach(kind ${kinds})
      set(unit ${CMAKE_BINARY_DIR}/header_check/${id}.${kind})
      file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${rel}\"\n" @ONLY)
      list(APPEND units_${kind} ${unit})
    endforeach()
  endforeach()
  get_property(libraries GLOBAL PROPERTY TORVEK_LIBRARIES)
  foreach(kind cpp c)
    set(target torvek_header_check)
    if(kind STREQUAL "c")
      set(target torvek_header_check_c)
    endif()
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${units_${kind}})
    # Each header in its own unit: a batch would let one header lean on another.
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    torvek_project_flags(${target})
    target_link_libraries(${target} PRIVATE ${libraries})
  endforeach()
endfunction()

# torvek_engine_module(<target> <output folder> <name> SOURCES ... [LINK ...] [WHOLE ...])
# One native engine module `<output folder>/<name>.so`: position-independent,
# hidden visibility, exporting only its entry function through the version
# script, finding the modules it needs beside itself ($ORIGIN). WHOLE
# libraries are linked in full (the module carries them for others).
function(torvek_engine_module target out_dir name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK;WHOLE" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${out_dir}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  torvek_project_flags(${target})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/mini_torvek/controller/module/exports.map
    -Wl,--enable-new-dtags -Wl,--no-as-needed)
  # The archives in full first; naming them again afterwards brings their
  # own dependencies (the generator's WHOLE_ARCHIVE feature refuses a library
  # that another one also needs).
  set(whole)
  foreach(lib ${A_WHOLE})
    list(APPEND whole $<TARGET_FILE:${lib}>)
    add_dependencies(${target} ${lib})
  endforeach()
  if(whole)
    target_link_libraries(${target} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
  endif()
  target_link_libraries(${target} PRIVATE ${A_WHOLE} ${A_LINK})
endfunction()
