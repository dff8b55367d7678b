// Sections of the turn snapshot built from single members of the world state:
// the companion's inventory, the open dialogue and what the player points at.
#pragma once

#include "game/world/snapshot/entity_views.h"
#include "game/world/snapshot/game_json.h"

namespace quorin::game {

inline constexpr std::size_t kInventoryItemLimit = 128;
inline constexpr std::size_t kDialogueOptionLimit = 8;

// The inventory section: item records, the held object and the totals.
Json build_inventory_section(const Json* raw_inventory);
// The dialogue section; `ui` is the snapshot's user-interface section.
Json build_dialogue_section(const Json* raw_dialogue, const Json& ui);
// The pointing record, or null when the raw value describes nothing.
Json normalize_pointing(const Json* raw_pointing, const EntityRefs& references);
Json normalize_pointing(const Json* raw_pointing, const ReferenceViews& references);

}  // namespace quorin::game
