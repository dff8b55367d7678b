// A target given by identity turned into a live entity, or into a clear
// statement that none or several fit: base-form referents of item steps,
// target keys of attack steps with a short grace for a hostile just mentioned,
// and the ambiguity object every grounding path reports.
#pragma once

#include "game/grounding/candidate_orderings.h"
#include "game/grounding/grounding_request.h"

#include <optional>

namespace quorin::game::grounding {

// Absent unless the step wants an item and the target's label names a base form.
std::optional<Json> repair_form_referent(GroundingRequest& request, const Json* target, const Json* step);
// A target resolution record, or null.
Json resolve_target_key(GroundingRequest& request, std::u16string_view key);
// {"reason", "candidates": [candidate_summary ...]}.
Json candidate_ambiguity(const EntityList& entities, std::u16string_view reason);
// {"id": first truthy of "id" and "refId", "name": display name}.
Json candidate_summary(const Json* entity);

Json no_identity_replacement_reason();
Json recent_continuity_repair_type();

}  // namespace quorin::game::grounding
