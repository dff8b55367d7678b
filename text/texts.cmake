# The built-in text stores, one variant per deliverable: the same code over
# each deliverable's own scrambled data, generated from text/data at build time.
# The two variants must never be linked into one binary.
find_program(QUORIN_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin /bin NO_DEFAULT_PATH)
if(NOT QUORIN_SYSTEM_PYTHON3)
  find_program(QUORIN_SYSTEM_PYTHON3 NAMES python3)
endif()
if(NOT QUORIN_SYSTEM_PYTHON3)
  message(FATAL_ERROR "The built-in texts are generated with python3, which was not found: "
    "install it (scripts/install-deps does) or pass -DQUORIN_SYSTEM_PYTHON3=/path/to/python3.")
endif()

set(QUORIN_TEXTS_GENERATOR ${CMAKE_SOURCE_DIR}/tools/texts/make_text_stores.py)
file(GLOB QUORIN_TEXTS_DATA CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/*.json)
if(NOT EXISTS ${QUORIN_TEXTS_GENERATOR} OR NOT QUORIN_TEXTS_DATA)
  message(FATAL_ERROR "The built-in texts cannot be made: they come from text/data/*.json through "
    "tools/texts/make_text_stores.py, and this checkout lacks one of them. Restore both from version "
    "control (git checkout HEAD -- text/data tools/texts).")
endif()
# Memory's backstory joins the program's store once it exists.
file(GLOB QUORIN_TEXTS_BACKSTORY CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/memory/data/backstory.json)
set(QUORIN_TEXTS_PROGRAM_CPP ${CMAKE_CURRENT_BINARY_DIR}/text_stores_program.cpp)
set(QUORIN_TEXTS_BRAIN_CPP ${CMAKE_CURRENT_BINARY_DIR}/text_stores_brain.cpp)
set(QUORIN_TEXTS_ARGS --data ${CMAKE_CURRENT_SOURCE_DIR}/data
  --out-program ${QUORIN_TEXTS_PROGRAM_CPP} --out-brain ${QUORIN_TEXTS_BRAIN_CPP})
if(QUORIN_TEXTS_BACKSTORY)
  list(APPEND QUORIN_TEXTS_ARGS --backstory ${QUORIN_TEXTS_BACKSTORY})
endif()
add_custom_command(
  OUTPUT ${QUORIN_TEXTS_PROGRAM_CPP} ${QUORIN_TEXTS_BRAIN_CPP}
  COMMAND ${QUORIN_SYSTEM_PYTHON3} ${QUORIN_TEXTS_GENERATOR} ${QUORIN_TEXTS_ARGS}
  DEPENDS ${QUORIN_TEXTS_GENERATOR} ${QUORIN_TEXTS_DATA} ${QUORIN_TEXTS_BACKSTORY}
  COMMENT "Scrambling the built-in texts"
  VERBATIM)

set(QUORIN_TEXTS_COMMON
  ${CMAKE_CURRENT_SOURCE_DIR}/piece_store.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/builtin_texts.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/native_rules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_template.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stored_rules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/action_input.cpp)

foreach(variant IN ITEMS app brain)
  if(variant STREQUAL "app")
    set(generated ${QUORIN_TEXTS_PROGRAM_CPP})
  else()
    set(generated ${QUORIN_TEXTS_BRAIN_CPP})
  endif()
  add_library(quorin_${variant}_texts STATIC ${QUORIN_TEXTS_COMMON} ${generated})
  target_include_directories(quorin_${variant}_texts PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(quorin_${variant}_texts PRIVATE -Wall -Wextra)
  target_link_libraries(quorin_${variant}_texts PUBLIC quorin_text PkgConfig::PCRE2_8 nlohmann_json::nlohmann_json)
endforeach()
