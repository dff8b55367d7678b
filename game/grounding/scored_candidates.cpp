/*
 * Orders scored candidates through one comparison and partitions named candidates so that actors
 * can be dropped. The sort is stable, so candidates equal in every criterion keep the order in
 * which they were gathered.
 */
#include "game/grounding/scored_candidates.h"

#include "game/grounding/entity_kinds.h"
#include "game/grounding/name_similarity.h"
#include "game/world/stable_sort.h"

#include <algorithm>
#include <cmath>

namespace quorin::game::grounding {

bool scored_candidate_before(bool threat_first, const ScoredCandidate& a, const ScoredCandidate& b) {
  if (threat_first && a.threat != b.threat) return a.threat > b.threat;
  if (a.score != b.score) return a.score > b.score;
  const double d = candidate_distance(a.entity) - candidate_distance(b.entity);
  // A NaN difference, as from two infinite distances, is treated as a tie and passes on to threat.
  if (d != 0 && !std::isnan(d)) return d < 0;
  return threat_value(a.entity) > threat_value(b.entity);
}

void order_scored_candidates(std::vector<ScoredCandidate>& list, bool threat_first) {
  game::stable_merge_sort(list.begin(), list.end(), [threat_first](const ScoredCandidate& a, const ScoredCandidate& b) {
    return scored_candidate_before(threat_first, a, b);
  });
}

std::vector<NamedCandidate>::iterator drop_actor_candidates(std::vector<NamedCandidate>::iterator first,
                                                            std::vector<NamedCandidate>::iterator last) {
  // The vector keeps its size; the caller has to erase from the returned iterator onwards.
  return std::remove_if(first, last, [](const NamedCandidate& c) { return member_text(c.entity, "kind") == u"actor"; });
}

}  // namespace quorin::game::grounding
