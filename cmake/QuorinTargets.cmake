# quorin_library(NAME [LIBS ...]): one static library from the *.cpp files of the
# calling folder, compiled position-independent with hidden symbols so it can be
# linked into the brain library as well as the program.
function(quorin_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    # A folder whose code has not landed yet still offers its headers.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# Every test runs with two threads in the model runtimes' pools: their workers spin
# between products and ctest runs a test per core, so a pool per core in each test
# keeps every core busy waiting. Two still run the pools' split paths.
set(QUORIN_TEST_ENVIRONMENT QUORIN_MLX_THREADS=2 QUORIN_LLAMA_THREADS=2)

# quorin_test_environment(NAME): that environment on every case gtest_discover_tests
# found in program NAME, through the NAME_TESTS list it sets (its PROPERTIES option
# cannot carry a list).
function(quorin_test_environment name)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${script}" "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${QUORIN_TEST_ENVIRONMENT}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Test code is compiled for a quick build: most of a test file's compile time goes
# to optimizing and describing its expanded assertions, while the code under test
# keeps the libraries' flags. -O1 keeps floating-point results as they are, and
# in RelWithDebInfo -g1 keeps functions and lines for backtraces but not the locals.
# Every test file also takes -pthread, which some libraries hand on, so that the
# _REENTRANT it defines agrees with the precompiled header's.
option(QUORIN_TEST_QUICK_CODE "Compile test code with -O1 in optimized builds" ON)
set(QUORIN_TEST_COMPILE_OPTIONS -pthread)
if(QUORIN_TEST_QUICK_CODE)
  list(APPEND QUORIN_TEST_COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# With precompiled headers ccache must be told that their macros and time stamps
# are in order, or it caches nothing that uses one.
if(QUORIN_CCACHE)
  set(QUORIN_TEST_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${QUORIN_CCACHE})
endif()

# quorin_tests(NAME [LIBS ...] [SOURCES ...] [PROCESSORS N]): one GoogleTest program from
# the *_test.cpp files of the calling folder and the out-of-line part of its shared
# fixture (*_fixture.cpp), its cases registered with CTest. PROCESSORS tells ctest how
# many cores each case keeps busy (a real program with its model threads), so that a
# small machine does not run more of them at once than it has cores.
function(quorin_tests name)
  cmake_parse_arguments(ARG "" "PROCESSORS" "LIBS;SOURCES;LABELS" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(ARG_SOURCES)
      file(GLOB fixtures CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
      list(APPEND ARG_SOURCES ${fixtures})
    endif()
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quorin_test_support GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(${name} PRIVATE ${QUORIN_TEST_COMPILE_OPTIONS})
  if(TARGET quorin_test_pch)
    target_precompile_headers(${name} REUSE_FROM quorin_test_pch)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${QUORIN_TEST_LAUNCHER}")
  endif()
  set(properties PROCESSORS ${ARG_PROCESSORS})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  quorin_test_environment(${name})
endfunction()

# quorin_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program, built but not run by CI.
function(quorin_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE QUORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()
