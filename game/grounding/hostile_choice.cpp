/*
 * Picks one enemy from a list by distance, with threat as the tie-break, and separately tests
 * whether a phrase is purely generic.
 */
#include "game/grounding/hostile_choice.h"

#include "game/commands/gate_predicates.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/name_similarity.h"
#include "game/grounding/word_focus.h"
#include "game/world/stable_sort.h"

#include <algorithm>
#include <cmath>

namespace quorin::game::grounding {

bool hostile_candidate_before(const Json* a, const Json* b) {
  const double d = candidate_distance(a) - candidate_distance(b);
  // Equal distances give 0 and two infinite ones give NaN; both count as a tie and fall through to
  // threat.
  if (d != 0 && !std::isnan(d)) return d < 0;
  return threat_value(a) > threat_value(b);
}

const Json* closest_live_hostile(const EntityList& list) {
  EntityList kept;
  for (const Json* e : list) {
    // A missing isAlive passes: only an explicit false or the kind "corpse" rules an enemy out.
    if (commands::is_enemy(e) && !is_false(json_field(e, "isAlive")) && member_text(e, "kind") != u"corpse") {
      kept.push_back(e);
    }
  }
  if (kept.empty()) return nullptr;
  game::stable_merge_sort(kept.begin(), kept.end(), hostile_candidate_before);
  return kept.front();
}

bool is_generic_hostile_phrase(std::u16string_view text) {
  static constexpr std::u16string_view kDropped[] = {u"a", u"an", u"the", u"that", u"this", u"nearby"};
  static constexpr std::u16string_view kHostile[] = {u"enemy",  u"enemies", u"hostile",  u"hostiles",
                                                     u"threat", u"threats", u"attacker", u"attackers"};
  bool any = false;
  for (const std::u16string& w : word_tokens(text)) {
    if (std::find(std::begin(kDropped), std::end(kDropped), w) != std::end(kDropped)) continue;
    if (std::find(std::begin(kHostile), std::end(kHostile), w) == std::end(kHostile)) return false;
    any = true;
  }
  // "the enemy" gives true and "enemy wolf" stops with false at "wolf"; "the nearby" loses both
  // words and stays false, as nothing hostile was named.
  return any;
}

}  // namespace quorin::game::grounding
