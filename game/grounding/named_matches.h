// Whole candidate lists judged against spoken target words and ordered best
// first; and which of several held items the words mean.
#pragma once

#include "game/grounding/candidate_orderings.h"
#include "game/grounding/grounding_request.h"

#include <optional>

namespace quorin::game::grounding {

// The candidates of both lists (the first of each label) that fit the words,
// the ones of the preferred list flagged, best first.
std::vector<NamedCandidate> rank_fuzzy_name_matches(const EntityList& preferred, const EntityList& others,
                                                    std::u16string_view words);
// {"target", "strategy": "heldItem" or "recentPointing", "candidates", ...};
// absent when fewer than two held items fit or nothing decides between them.
std::optional<Json> resolve_held_named_target(GroundingRequest& request, std::u16string_view words,
                                              const EntityList& held);

}  // namespace quorin::game::grounding
