// Which hostile of a list to act on, and whether a hint names nothing but
// "the enemy" in general.
#pragma once

#include "game/grounding/candidate_orderings.h"

namespace quorin::game::grounding {

// The nearest live enemy (ties: the higher "threat", then list order), or none.
const Json* closest_live_hostile(const EntityList& list);
bool hostile_candidate_before(const Json* a, const Json* b);
// Only generic hostile words once articles and "nearby" are dropped.
bool is_generic_hostile_phrase(std::u16string_view text);

}  // namespace quorin::game::grounding
