// The entities the player deals with right now, in one priority order and
// without repeats: looked at, pointed at, held, ahead, the companion's
// targets and what is near; plus the held items and the nearest book.
#pragma once

#include "game/grounding/candidate_orderings.h"
#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

// Truthy entities with a non-empty label, the first of each label.
EntityList unique_entities(const EntityList& list);
// The grabbed items of the left hand, then the right.
EntityList held_items(const GroundingRequest& request);
EntityList focus_candidates(GroundingRequest& request);
const Json* closest_book(GroundingRequest& request, const EntityList& extra);

}  // namespace quorin::game::grounding
