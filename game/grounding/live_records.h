// Bringing an entity to the record grounding should use: an older or thinner
// copy overlaid with the snapshot's live record of the same label, and a
// surface ("surface:" id) mapped to the live entity it belongs to.
#pragma once

#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

// The entity, or its merge with the first live record of the same label, kept in the request.
const Json* merge_live_record(GroundingRequest& request, const Json* entity);
// The entity, or the snapshot entity whose surface key the surface carries.
const Json* resolve_surface_owner(const GroundingRequest& request, const Json* entity);

// The lower-cased part of the text after its last colon (the whole text without one).
std::u16string id_tail(std::u16string_view text);

}  // namespace quorin::game::grounding
