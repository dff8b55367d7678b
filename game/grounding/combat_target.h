// Whom the player is fighting, as an entity grounding can attack.
#pragma once

#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

// The live actor the player's combat target names (found in the context or the
// snapshot, or made up and kept in the request); none for no target, or for a
// target that is dead, not an actor, the companion or the player.
const Json* player_combat_target(GroundingRequest& request);

}  // namespace quorin::game::grounding
