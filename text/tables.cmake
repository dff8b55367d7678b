# The program's word tables and the classifiers of the human's words. They read
# the program's text catalog, so they stay out of the shared text core and the
# brain library.
# python3 was found (or the configure stopped) in texts.cmake.

set(QUORIN_TABLES_GENERATOR ${CMAKE_SOURCE_DIR}/tools/tables/make_tables.py)
set(QUORIN_TABLES_DATA
  ${CMAKE_CURRENT_SOURCE_DIR}/tables/prompt_texts.json
  ${CMAKE_CURRENT_SOURCE_DIR}/tables/command_vocabulary.json
  ${CMAKE_CURRENT_SOURCE_DIR}/tables/praise_vocabulary.json
  ${CMAKE_CURRENT_SOURCE_DIR}/tables/exclusion_vocabulary.json
  ${CMAKE_CURRENT_SOURCE_DIR}/tables/personality_tables.json)
foreach(input IN ITEMS ${QUORIN_TABLES_GENERATOR} ${QUORIN_TABLES_DATA})
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "The built-in word tables cannot be made: ${input} is missing. The tables come "
      "from text/tables/*.json through tools/tables/make_tables.py; restore both from version control "
      "(git checkout HEAD -- text/tables tools/tables).")
  endif()
endforeach()
set(QUORIN_TABLES_CPP ${CMAKE_CURRENT_BINARY_DIR}/builtin_tables_data.cpp)
set(QUORIN_TABLES_INDEX_CPP ${CMAKE_CURRENT_BINARY_DIR}/builtin_tables_index.cpp)
add_custom_command(
  OUTPUT ${QUORIN_TABLES_CPP} ${QUORIN_TABLES_INDEX_CPP}
  COMMAND ${QUORIN_SYSTEM_PYTHON3} ${QUORIN_TABLES_GENERATOR}
    --out-tables ${QUORIN_TABLES_CPP} --out-index ${QUORIN_TABLES_INDEX_CPP} ${QUORIN_TABLES_DATA}
  DEPENDS ${QUORIN_TABLES_GENERATOR} ${QUORIN_TABLES_DATA}
  COMMENT "Generating the built-in word tables"
  VERBATIM)

quorin_library(quorin_text_tables
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/builtin_tables.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/table_builders.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/normalized_words.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/command_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/feedback_form.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/feedback.cpp
    ${QUORIN_TABLES_CPP}
  LIBS quorin_text quorin_app_texts nlohmann_json::nlohmann_json)

# Every table rule by name, for the tests that compare the rules with the
# ECMAScript engine; linked by tests only.
add_library(quorin_text_tables_index STATIC ${QUORIN_TABLES_INDEX_CPP})
target_include_directories(quorin_text_tables_index PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(quorin_text_tables_index PUBLIC quorin_text_tables)
