// Which entity of the turn one planned step acts on, and how sure grounding is:
// an explicit id or argument entity first, then the strategy the step's target
// hint names, ending in a target, an explicit "no target" or an ambiguity.
#pragma once

#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

// Fills `out` with {"target", "confidence", "strategy", "candidates", ...}.
// Never reports an error of its own; a step that is not an object ends in "none".
void resolve_step_target(Json& out, GroundingRequest& scope, const Json& step);

}  // namespace quorin::game::grounding
