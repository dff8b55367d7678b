// The stable orderings of grounding's candidate lists. Every sort goes through
// the game layer's merge sort, which stays defined when a text "distance"
// (NaN) ties with every other distance.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <vector>

namespace quorin::game::grounding {

using EntityList = std::vector<const Json*>;

// A named candidate of a spoken name: its fit, the sound-alike evidence it owns
// and whether it came from the preferred list (or was mentioned recently).
struct NamedCandidate {
  const Json* entity = nullptr;
  double score = 0;
  Json evidence;
  bool preferred = false;
};

// +infinity for no entity, a non-object, or a missing or null "distance"; else json_number.
double candidate_distance(const Json* entity);

// Nearer first; at a zero or NaN difference the smaller display name first.
bool book_candidate_before(const Json* a, const Json* b);
// Strictly nearer first.
bool nearer_candidate_before(const Json* a, const Json* b);
// Higher score, then preferred, then nearer.
bool named_candidate_before(const NamedCandidate& a, const NamedCandidate& b);

void sort_by_distance_then_name(EntityList& list);
void stable_sort_by_distance(EntityList& list);
void sort_named_candidates(std::vector<NamedCandidate>& list);

}  // namespace quorin::game::grounding
