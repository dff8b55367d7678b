// The companion's fixed lines in the game world, generated at build time from
// game/world/data/*.json (reaction lines, opening questions, ignored-question
// remarks). Rows keep the order of the data files.
#pragma once

#include <span>

namespace quorin::game::data {

struct ReactionLineRow {
  const char* key;
  const char* text;  // null when the line is a catalog text
  int catalog;       // catalog index of the line, -1 for a fixed line
};

struct OpeningQuestionRow {
  const char* key;
  const char* question;
  const char* place;  // null for a question asked anywhere
};

std::span<const ReactionLineRow> reaction_line_rows();
std::span<const OpeningQuestionRow> opening_question_rows();
std::span<const char* const> ignored_question_rows();

}  // namespace quorin::game::data
