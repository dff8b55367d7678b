/*
 * Linear lookups over the fixed alias and word rows; the first matching row wins, and a miss
 * yields an empty optional or null.
 */
#include "game/commands/command_tables.h"

namespace quorin::game::commands {

std::optional<std::string_view> action_for_verb(std::u16string_view verb) {
  for (const ActionAlias& row : command_action_aliases()) {
    if (row.verb == verb) return row.action;
  }
  return std::nullopt;
}

std::optional<std::u16string_view> verb_for_action(std::string_view action) {
  // The "none" row carries an empty action, so without this guard an empty id would return that
  // verb.
  if (action.empty()) return std::nullopt;
  for (const ActionAlias& row : command_action_aliases()) {
    if (row.action == action) return row.verb;
  }
  return std::nullopt;
}

const WordRow* find_word_row(std::span<const WordRow> rows, std::u16string_view word) {
  for (const WordRow& row : rows) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

}  // namespace quorin::game::commands
