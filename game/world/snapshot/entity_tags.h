// What one raw game entity is called and which derived tags it carries: its
// book tags, its display name (never empty) and its lower-case tag vocabulary.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game {

// "item", "book" and the book's sub-kinds; empty when the entity is no book.
Texts book_tags(const Json* raw, std::u16string_view lower_kind);

// The display name chosen from the work copy (raw entity with "name" and
// "baseName" set to their texts); never empty.
std::u16string choose_entity_name(const Json* work);

struct DerivedTags {
  Texts tags;
  std::u16string material;
  Texts weapon_types;  // at most two
};
DerivedTags derive_entity_tags(const Json* raw, std::u16string_view kind, std::u16string_view relation,
                               const Texts& book);

// "food", "edible" or nothing.
Texts edible_tags(const Json* raw, std::u16string_view kind);

}  // namespace quorin::game
