/*
 * Ranks entities against spoken words and settles which of several held items is meant.
 * resolve_held_named_target ranks the held list, then asks which near-top matches are in hand: one
 * becomes the target, two or more give an ambiguous record with a null target. Only when none is
 * in hand do the recently pointed keys decide, and an absent result leaves the choice to the
 * caller.
 */
#include "game/grounding/named_matches.h"

#include "game/grounding/focus_candidates.h"
#include "game/grounding/fuzzy_names.h"
#include "game/grounding/target_keys.h"
#include "game/grounding/word_focus.h"
#include "game/world/snapshot/entity_identity.h"

#include <algorithm>

namespace quorin::game::grounding {

namespace {

Json first_five(const std::vector<NamedCandidate>& matches) {
  Json list = Json::array();
  for (std::size_t i = 0; i < matches.size() && i < 5; ++i) list.push_back(*matches[i].entity);
  return list;
}

}  // namespace

std::vector<NamedCandidate> rank_fuzzy_name_matches(const EntityList& preferred, const EntityList& others,
                                                    std::u16string_view words) {
  Texts preferred_labels;
  for (const Json* e : preferred) preferred_labels.push_back(entity_label(e));
  // The preferred list goes first, so when a label is in both lists its preferred record is the
  // one that stays.
  EntityList all = preferred;
  all.insert(all.end(), others.begin(), others.end());
  std::vector<NamedCandidate> matches;
  for (const Json* c : unique_entities(all)) {
    FuzzyNameScore r = fuzzy_name_score(c, words);
    if (r.score > 0) {
      // The flag compares labels rather than pointers, so another record of the same object counts
      // as preferred too.
      matches.push_back({c, r.score, std::move(r.evidence), contains_text(preferred_labels, entity_label(c))});
    }
  }
  sort_named_candidates(matches);
  return matches;
}

std::optional<Json> resolve_held_named_target(GroundingRequest& request, std::u16string_view words,
                                              const EntityList& held) {
  const std::vector<NamedCandidate> matches = rank_fuzzy_name_matches(held, {}, words);
  if (matches.size() < 2) return std::nullopt;
  std::size_t content_words = 0;
  for (const std::u16string& w : word_tokens(words)) content_words += target_stop_words().count(w) == 0 ? 1 : 0;
  const double top = matches.front().score;
  // With a single content word each match counts as near the top. With more words a match may
  // trail by half a point: a top score of 3 admits 2.5 but not 2.4.
  auto near_top = [&](const NamedCandidate& m) { return content_words == 1 || m.score >= top - 0.5; };

  EntityList hands = {json_path(&request.snapshot(), "focus", "heldItem")};
  for (const Json* h : held_items(request)) hands.push_back(h);
  hands = unique_entities(hands);
  EntityList in_hand;
  for (const NamedCandidate& m : matches) {
    if (!near_top(m)) continue;
    const bool held_now = std::any_of(hands.begin(), hands.end(),
                                      [&](const Json* h) { return match_entity_text(m.entity, entity_label(h)); });
    // Entries keep their ranking order, which is also the order of the ambiguous candidates below.
    if (held_now) in_hand.push_back(m.entity);
  }
  if (in_hand.size() == 1) {
    Json record = Json::object();
    record["target"] = *in_hand.front();
    record["strategy"] = "heldItem";
    record["candidates"] = first_five(matches);
    return record;
  }
  if (in_hand.size() >= 2) {
    Json record = Json::object();
    record["target"] = nullptr;
    record["strategy"] = "heldItem";
    Json list = Json::array();
    for (const Json* e : in_hand) list.push_back(*e);
    record["candidates"] = std::move(list);
    record["ambiguous"] = true;
    record["ambiguity"] = candidate_ambiguity(in_hand, u"multiple_held_named_targets");
    return record;
  }
  for (const auto& [pointed, at] : request.context.recent_keys()) {
    const std::u16string label = entity_label(pointed);
    for (const NamedCandidate& m : matches) {
      // The first match that fits the pointed label decides for this key. If it is not near the
      // top, the break leaves only the inner loop and the next pointed key is tried.
      if (!match_entity_text(m.entity, label)) continue;
      if (near_top(m)) {
        Json record = Json::object();
        record["target"] = *m.entity;
        record["strategy"] = "recentPointing";
        record["candidates"] = first_five(matches);
        record["pointedAt"] = at;
        return record;
      }
      break;
    }
  }
  return std::nullopt;
}

}  // namespace quorin::game::grounding
