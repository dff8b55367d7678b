/*
 * Groups the static rows by key, keeping row order within each key, and takes a row's own text or,
 * where that is null, the built-in text at its catalog index.
 */
#include "game/world/live/reaction_lines.h"

#include "game/world/live/world_line_data.h"
#include "text/builtin_texts.h"

namespace quorin::game {

const ReactionLineTable& reaction_lines() {
  static const ReactionLineTable table = [] {
    ReactionLineTable lines;
    for (const data::ReactionLineRow& row : data::reaction_line_rows()) {
      const std::size_t index = static_cast<std::size_t>(row.catalog);
      lines[row.key].emplace_back(row.text != nullptr ? std::string(row.text) : std::string(catalog_text(index)));
    }
    return lines;
  }();
  return table;
}

}  // namespace quorin::game
