// How dangerous an entity looks: one additive score over its threat, casting,
// ranged and armed signs, combat, sight and distance, with a penalty for
// harmless-looking creatures that differs between the gate and grounding.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <vector>

namespace quorin::game::commands {

// The gate's score: prey out of combat with a threat of at most 0.1 loses 1.5.
double threat_score(const Json* entity);
// Grounding's score: an animal, creature or prey with a threat of at most 0.1 loses 1.5.
double grounding_threat_score(const Json* entity);
// The higher threat_score first; at equal scores the nearer (finite distances only).
bool threat_before(const Json* a, const Json* b);
void order_by_threat(std::vector<const Json*>& list);

}  // namespace quorin::game::commands
