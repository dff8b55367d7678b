# With precompiled headers ccache must be told that their macros and time stamps
# are in order, or it caches nothing that uses one.
if(QUORIN_CCACHE)
  set(QUORIN_PCH_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${QUORIN_CCACHE})
endif()

# JSON, precompiled once for the libraries whose files read and write it throughout
# (quorin_library's JSON_PCH): parsing it is a good part of each such file's compile.
# GCC takes the header only where the position-independence and the macros defined
# here match, so the carrier is compiled as the libraries are (-fPIC), with no macros
# of its own. A file that forgets to include the JSON header still builds with it on;
# QUORIN_LIBRARY_PCH=OFF finds such a file.
option(QUORIN_LIBRARY_PCH "Precompile JSON once for the libraries that use it throughout" ON)
if(QUORIN_LIBRARY_PCH)
  file(WRITE "${CMAKE_BINARY_DIR}/library_pch.cpp" "")
  add_library(quorin_library_pch OBJECT "${CMAKE_BINARY_DIR}/library_pch.cpp")
  set_target_properties(quorin_library_pch PROPERTIES CXX_COMPILER_LAUNCHER "${QUORIN_PCH_LAUNCHER}")
  target_link_libraries(quorin_library_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(quorin_library_pch PRIVATE <nlohmann/json.hpp>)
endif()

# quorin_library(NAME [JSON_PCH] [LIBS ...]): one static library from the *.cpp files
# of the calling folder, compiled position-independent with hidden symbols so it can
# be linked into the brain library as well as the program.
function(quorin_library name)
  cmake_parse_arguments(ARG "JSON_PCH" "" "LIBS;SOURCES" ${ARGN})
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
  if(ARG_JSON_PCH AND TARGET quorin_library_pch)
    target_precompile_headers(${name} REUSE_FROM quorin_library_pch)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${QUORIN_PCH_LAUNCHER}")
  endif()
endfunction()

# Every test runs with two threads in the model runtimes' pools: their workers spin
# between products and ctest runs a test per core, so a pool per core in each test
# keeps every core busy waiting. Two still run the pools' split paths.
set(QUORIN_TEST_ENVIRONMENT QUORIN_MLX_THREADS=2 QUORIN_LLAMA_THREADS=2)
# A ThreadSanitizer build's cases take the one suppression file for the prebuilt libraries,
# ahead of the options the run was given (TSAN_OPTIONS=halt_on_error=1 ctest ...), which
# follow it and so win where they set the same option.
set(QUORIN_TEST_ENVIRONMENT_MODIFICATION "")
if(QUORIN_SANITIZE MATCHES "thread")
  list(APPEND QUORIN_TEST_ENVIRONMENT_MODIFICATION
    "TSAN_OPTIONS=path_list_prepend:suppressions=${CMAKE_SOURCE_DIR}/tools/sanitizers/tsan.supp")
endif()

# quorin_test_environment(NAME [FIRST] [COSTS PREFIX SECONDS ...] [LOCKS PREFIX LOCK ...]
#                         [CORES PREFIX N ...]):
# that environment on every case gtest_discover_tests found in program NAME, through the
# NAME_TESTS list it sets (its PROPERTIES option cannot carry a list); each case whose name
# starts with a PREFIX gets that COST (whole seconds; a later match wins), one more
# RESOURCE_LOCK or N PROCESSORS, and with FIRST every case goes before all cases of
# programs without it.
function(quorin_test_environment name)
  cmake_parse_arguments(ARG "FIRST" "" "COSTS;LOCKS;CORES" ${ARGN})
  set(base 0)
  set(rules "")
  if(ARG_FIRST)
    set(base 1000)
    string(APPEND rules "  set_tests_properties(\${${name}_TESTS} PROPERTIES COST ${base})\n")
  endif()
  set(cases "")
  while(ARG_COSTS)
    list(POP_FRONT ARG_COSTS prefix seconds)
    math(EXPR cost "${base} + ${seconds}")
    list(APPEND cases "${prefix}" "COST ${cost}")
  endwhile()
  while(ARG_LOCKS)
    list(POP_FRONT ARG_LOCKS prefix lock)
    list(APPEND cases "${prefix}" "RESOURCE_LOCK ${lock}")
  endwhile()
  while(ARG_CORES)
    list(POP_FRONT ARG_CORES prefix cores)
    list(APPEND cases "${prefix}" "PROCESSORS ${cores}")
  endwhile()
  if(cases)
    string(APPEND rules "  foreach(test IN LISTS ${name}_TESTS)\n")
    while(cases)
      list(POP_FRONT cases prefix property)
      string(APPEND rules "    string(FIND \"\${test}\" [==[${prefix}]==] at)\n"
        "    if(at EQUAL 0)\n      set_tests_properties(\"\${test}\" PROPERTIES ${property})\n    endif()\n")
    endwhile()
    string(APPEND rules "  endforeach()\n")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${script}" "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${QUORIN_TEST_ENVIRONMENT}]==]\n"
    "    ENVIRONMENT_MODIFICATION [==[${QUORIN_TEST_ENVIRONMENT_MODIFICATION}]==])\n"
    "${rules}endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Test code is compiled for a quick build: most of a test file's compile time goes
# to optimizing and describing its expanded assertions, while the code under test
# keeps the libraries' flags. -O1 keeps floating-point results as they are, and
# in RelWithDebInfo -g1 keeps functions and lines for backtraces but not the locals.
# A test program whose own code computes nothing heavy (quorin_tests' UNOPTIMIZED)
# is compiled with -O0, which takes a third less time again.
# Every test file also takes -pthread, which some libraries hand on, so that the
# _REENTRANT it defines agrees with the precompiled header's.
option(QUORIN_TEST_QUICK_CODE "Compile test code with -O1 (-O0 where it computes nothing heavy) in optimized builds" ON)
set(QUORIN_TEST_COMPILE_OPTIONS -pthread)
set(QUORIN_TEST_UNOPTIMIZED_OPTIONS -pthread)
if(QUORIN_TEST_QUICK_CODE)
  list(APPEND QUORIN_TEST_COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)
  list(APPEND QUORIN_TEST_UNOPTIMIZED_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O0> $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# quorin_test_definitions(NAME DEFINITION...): macros for test program NAME, in the form
# target_compile_definitions takes (NAME="value", generator expressions allowed), but
# kept off its command lines in a header that each of its files includes before its
# own text. With a precompiled header ccache hashes every macro on the command line,
# so the checkout's and the build's paths there would keep every test object from
# being reused by a clone in another place; in the header they reach only the files
# that use them.
function(quorin_test_definitions name)
  foreach(definition IN LISTS ARGN)
    string(FIND "${definition}" "=" at)
    if(at EQUAL -1)
      set(line "#define ${definition}")
    else()
      string(SUBSTRING "${definition}" 0 ${at} macro)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${definition}" ${at} -1 value)
      set(line "#define ${macro} ${value}")
    endif()
    set_property(TARGET ${name} APPEND PROPERTY QUORIN_TEST_DEFINITIONS "${line}")
  endforeach()
endfunction()

# quorin_tests(NAME [UNOPTIMIZED] [LIBS ...] [SOURCES ...] [PROCESSORS N]
#              [COSTS PREFIX SECONDS ...] [LOCKS PREFIX LOCK ...] [CORES PREFIX N ...]):
# one GoogleTest program from the *_test.cpp files
# of the calling folder and the out-of-line part of its shared fixture (*_fixture.cpp), its
# cases registered with CTest. PROCESSORS tells ctest how many cores each case keeps busy
# (a real program with its model threads), so that a small machine does not run more of
# them at once than it has cores. COSTS gives the cases whose names start with PREFIX their
# rough seconds, so that a build tree without timings of its own (CI's) starts the long
# ones first: ctest orders by COST, longest first, and a set COST outranks its timings.
# Cases of more than one processor all go first: ctest starts one only when as many
# slots are free at once, which a stream of short cases keeps from happening until the
# end, where a long one then runs on alone; run first, each one's slots pass to the next.
# LOCKS puts the cases whose names start with PREFIX in a lane of their own: cases of one
# lock run one after another, so that a few real programs at most run at once.
# CORES gives the cases whose names start with PREFIX N processors in place of PROCESSORS.
function(quorin_tests name)
  cmake_parse_arguments(ARG "UNOPTIMIZED" "PROCESSORS" "LIBS;SOURCES;LABELS;COSTS;LOCKS;CORES" ${ARGN})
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
  # The precompiled header is taken only where the optimization level agrees with its own.
  set(pch quorin_test_pch)
  if(ARG_UNOPTIMIZED)
    target_compile_options(${name} PRIVATE ${QUORIN_TEST_UNOPTIMIZED_OPTIONS})
    set(pch quorin_test_pch_unoptimized)
  else()
    target_compile_options(${name} PRIVATE ${QUORIN_TEST_COMPILE_OPTIONS})
  endif()
  # GCC takes a precompiled header only as the first file included, and CMake's own
  # use of one (REUSE_FROM) puts it after every other option; so the carrier's header
  # is named here, ahead of the definitions.
  if(TARGET ${pch})
    get_target_property(carrier ${pch} BINARY_DIR)
    set(carrier "${carrier}/CMakeFiles/${pch}.dir/cmake_pch.hxx")
    target_compile_options(${name} PRIVATE -Winvalid-pch "SHELL:-include ${carrier}")
    set_property(SOURCE ${ARG_SOURCES} APPEND PROPERTY OBJECT_DEPENDS "${carrier}.gch")
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${QUORIN_PCH_LAUNCHER}")
  endif()
  set(definitions "${CMAKE_CURRENT_BINARY_DIR}/${name}_definitions.h")
  set_target_properties(${name} PROPERTIES QUORIN_TEST_DEFINITIONS_HEADER "${definitions}")
  file(GENERATE OUTPUT "${definitions}" CONTENT
    "$<TARGET_GENEX_EVAL:${name},$<JOIN:$<TARGET_PROPERTY:${name},QUORIN_TEST_DEFINITIONS>,\n>>\n")
  target_compile_options(${name} PRIVATE "SHELL:-include ${definitions}")
  quorin_test_definitions(${name}
    QUORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(properties PROCESSORS ${ARG_PROCESSORS})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  set(first "")
  if(ARG_PROCESSORS GREATER 1)
    set(first FIRST)
  endif()
  quorin_test_environment(${name} ${first} COSTS ${ARG_COSTS} LOCKS ${ARG_LOCKS} CORES ${ARG_CORES})
endfunction()

# quorin_bench(NAME SOURCES ... LIBS ...): a Google Benchmark program, built but not run by CI.
function(quorin_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE QUORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()
