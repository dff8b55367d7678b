// The turn snapshot: one world message of a connected game frozen into a fixed,
// normalised view (scene, player, companion, focus, lists, quest, crime, ui,
// dialogue, suppressions) in which every member has its type and default.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game {

// Lists of the world message read per build; later elements are not looked at,
// so one message cannot make a build cost more than a bounded amount.
inline constexpr std::size_t kSnapshotListLimit = 128;

// Pure: reads only its arguments. A world that is not an object counts as empty.
Json build_turn_snapshot(const Json& world, double now);

}  // namespace quorin::game
