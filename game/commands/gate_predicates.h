// The plan gate's judgements of entities that target grounding shares.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game::commands {

// Tagged "enemy" or "hostile", or "relation" exactly "hostile"; false for a non-object.
bool is_enemy(const Json* entity);

}  // namespace quorin::game::commands
