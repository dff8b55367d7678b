// Which carried item a give or drop command means: the held object, an
// inventory item chosen by its words, or the wanted kind's latest pick-up.
#pragma once

#include "game/world/snapshot/game_json.h"
#include "text/text_rule.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorin::game::commands {

struct InventorySelection {
  const Json* item = nullptr;  // into the snapshot
  bool all_matches = false;
};

InventorySelection select_inventory_item(const Json& snapshot, const Json* supplied, std::u16string_view wanted_name,
                                         std::u16string_view item_kind);
bool item_matches_kind(const Json* item, std::u16string_view wanted_kind);
// Lower-cased words without articles and pronouns, made singular.
std::vector<std::u16string> item_words(std::u16string_view text);
double inventory_item_score(const Json* item, std::u16string_view wanted_name);
std::vector<std::u16string> collect_rule_matches(std::u16string_view text, const TextRule& rule);

}  // namespace quorin::game::commands
