// Putting an explicitly identified target right: a surface becomes its owner
// or the object the user means, and a stale identity is matched to the live
// candidates that are the same object. Also the record every strategy returns.
#pragma once

#include "game/grounding/candidate_orderings.h"
#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

struct IdentityRepair {
  EntityList matches;
  std::u16string strategy;  // "identity_alias", "same_base_form" or ""
};

// {"target", "confidence", "strategy", "candidates"}: copies; null candidates are left out.
Json make_target_resolution(const Json* target, std::u16string_view strategy, const EntityList& candidates,
                            double confidence);
Json repair_surface_target(GroundingRequest& request, const Json* target, const EntityList& further,
                           const Json* step);
IdentityRepair find_identity_repair(GroundingRequest& request, const Json* target, const Json* step);

// The entity's target entity ids, trimmed and lower-cased, empty ones dropped.
Texts identity_keys(const Json* entity);

}  // namespace quorin::game::grounding
