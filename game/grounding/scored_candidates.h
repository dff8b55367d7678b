// Candidates scored by how well their names match a target hint, in the order
// the cascade ranks them, and the named-candidate filter of attacks.
#pragma once

#include "game/grounding/candidate_orderings.h"

namespace quorin::game::grounding {

struct ScoredCandidate {
  const Json* entity = nullptr;
  double score = 0;
  Json evidence;
  double threat = 0;  // the entity's grounding threat score
};

// With the flag, the higher threat first; then the higher score; then nearer;
// then the entity's higher "threat" (non-finite as 0).
bool scored_candidate_before(bool threat_first, const ScoredCandidate& a, const ScoredCandidate& b);
void order_scored_candidates(std::vector<ScoredCandidate>& list, bool threat_first);
// Moves the records whose entity's "kind" is not exactly "actor" to the front; returns their end.
std::vector<NamedCandidate>::iterator drop_actor_candidates(std::vector<NamedCandidate>::iterator first,
                                                            std::vector<NamedCandidate>::iterator last);

}  // namespace quorin::game::grounding
