// The turn snapshot: one world message of a connected game frozen into a fixed,
// normalised view (scene, player, companion, focus, lists, quest, crime, ui,
// dialogue, suppressions) in which every member has its type and default.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game {

// Pure: reads only its arguments. A world that is not an object counts as empty.
// Every element of every list is read; the work grows linearly with the message
// (each entity is merged with a bounded number of its other views).
Json build_turn_snapshot(const Json& world, double now);

}  // namespace quorin::game
