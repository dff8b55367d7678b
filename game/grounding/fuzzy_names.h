// How well one entity fits the loose words that name a target: keyword groups
// (food, hostility, danger, size), tag and kind words, synonyms, name words,
// sound-alike names and role words, then presence terms. Higher is better; 0
// or less is no fit.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <unordered_set>

namespace quorin::game::grounding {

struct FuzzyNameScore {
  double score = 0;
  Json evidence;  // null, or the sound-alike repair of the first word matched by sound alone
};

FuzzyNameScore fuzzy_name_score(const Json* entity, std::u16string_view words);
// 0.95 from 6, 0.85 from 4, 0.68 from 2, 0.45 above 0, else 0.
double name_fit_confidence(double score);
// Words that never count as target words.
const std::unordered_set<std::u16string>& target_stop_words();

}  // namespace quorin::game::grounding
