/*
 * Turns scores, names and distances into "comes before" rules and hands each rule to the same
 * stable merge sort. Distances are subtracted, so a NaN difference moves on to the next criterion
 * or ends in a tie, and tied candidates keep their incoming order.
 */
#include "game/grounding/candidate_orderings.h"

#include "game/grounding/entity_kinds.h"
#include "game/world/stable_sort.h"

#include <cmath>
#include <limits>

namespace quorin::game::grounding {

double candidate_distance(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return std::numeric_limits<double>::infinity();
  const Json* distance = json_field(entity, "distance");
  if (distance == nullptr || distance->is_null()) return std::numeric_limits<double>::infinity();
  return json_number(distance);
}

bool book_candidate_before(const Json* a, const Json* b) {
  const double d = candidate_distance(a) - candidate_distance(b);
  // Two candidates without a distance give infinity minus infinity, so their names decide. A
  // distance of 100 against none gives minus infinity, and the known one goes first.
  if (d != 0 && !std::isnan(d)) return d < 0;
  // u16string compares code units as unsigned values, a proper prefix first.
  return entity_display_name(a) < entity_display_name(b);
}

bool nearer_candidate_before(const Json* a, const Json* b) {
  return candidate_distance(a) - candidate_distance(b) < 0;
}

// The preferred flag matters only between exactly equal scores: 0.9 without it still goes before
// 0.8 with it.
bool named_candidate_before(const NamedCandidate& a, const NamedCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.preferred != b.preferred) return a.preferred;
  return candidate_distance(a.entity) - candidate_distance(b.entity) < 0;
}

void sort_by_distance_then_name(EntityList& list) {
  game::stable_merge_sort(list.begin(), list.end(), book_candidate_before);
}

void stable_sort_by_distance(EntityList& list) {
  game::stable_merge_sort(list.begin(), list.end(), nearer_candidate_before);
}

void sort_named_candidates(std::vector<NamedCandidate>& list) {
  game::stable_merge_sort(list.begin(), list.end(), named_candidate_before);
}

}  // namespace quorin::game::grounding
