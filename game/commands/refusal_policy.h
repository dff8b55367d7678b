// When the companion declines a valid command: the action's temperament rules
// (its mood towards some targets) and its distance limits from the player.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game::commands {

// Null when the companion obeys, else {"reason", "risk", "severity", "policy"}.
// Never throws on any input shape; both pointers may be null.
Json refusal_policy(const Json* action, const Json* target);

}  // namespace quorin::game::commands
