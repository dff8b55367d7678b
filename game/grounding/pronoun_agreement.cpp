/*
 * Tests entities against the features of a pronoun and orders the actors that remain. An agreement
 * is built once from the hint and passed to each test; pronoun_referent_fits serves remembered
 * referents of a step, while is_pronoun_mismatch filters actor lists for attacks. Callers filter
 * before they order, since the ordering looks only at enmity, distance and threat and knows
 * nothing of the pronoun.
 */
#include "game/grounding/pronoun_agreement.h"

#include "game/commands/gate_predicates.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/name_similarity.h"
#include "game/intent/pronouns.h"
#include "game/world/stable_sort.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin::game::grounding {

namespace {

bool person_fits(const PronounAgreement& agreement, const Json* entity) {
  const std::u16string type = entity_category(entity);
  // A corpse still counts as a person here; the live-actor checks in the callers keep corpses out
  // of attacks.
  if (type != u"actor" && type != u"corpse") return false;
  const std::u16string gender = entity_gender(entity);
  // Only two known genders that differ rule an entity out. A "female" pronoun therefore accepts an
  // actor whose gender is unknown.
  return agreement.gender.empty() || gender.empty() || gender == agreement.gender;
}

}  // namespace

PronounAgreement make_pronoun_agreement(std::u16string word, std::u16string target_type, std::u16string number,
                                        std::u16string gender) {
  PronounAgreement agreement{std::move(word), std::move(target_type), std::move(number), std::move(gender)};
  agreement.wants_person = agreement.target_type == u"actor" || !agreement.gender.empty();
  return agreement;
}

PronounAgreement pronoun_agreement(const Json* hint) {
  static const Json empty = Json::object();
  const Json features = pronoun_features(hint != nullptr ? *hint : empty);
  auto text = [&](const char* key) {
    const Json* value = json_field(&features, key);
    // A missing or non-string feature becomes an empty text, which places no demand on the entity.
    return value != nullptr && value->is_string() ? utf8_to_utf16(value->get_ref<const std::string&>()) : std::u16string();
  };
  return make_pronoun_agreement(text("word"), text("targetType"), text("number"), text("gender"));
}

std::u16string entity_gender(const Json* entity) {
  const std::u16string given = lowercase(json_text(first_truthy_member(entity, {"gender", "sex"}), u""));
  // Another value in the member is ignored and the tags are asked instead. The female tags come
  // first, so they win if an entity carries both kinds.
  if (given == u"female" || given == u"male") return given;
  if (has_tag(entity, u"female") || has_tag(entity, u"woman")) return u"female";
  if (has_tag(entity, u"male") || has_tag(entity, u"man")) return u"male";
  return {};
}

bool pronoun_referent_fits(const GroundingRequest& request, const Json* step, const PronounAgreement& agreement,
                           const Json* entity) {
  if (!json_truthy(entity) || is_companion(request, entity) || is_player(request.context, entity)) return false;
  if (is_attack_step(step) && !is_live_actor(entity)) return false;
  // Without a wish for a person, things of other categories pass as well, provided the attack rule
  // above let them through.
  if (!agreement.wants_person) return true;
  return person_fits(agreement, entity);
}

bool is_pronoun_mismatch(const GroundingRequest& request, const PronounAgreement& agreement, const Json* entity) {
  if (!json_truthy(entity) || is_companion(request, entity) || is_player(request.context, entity) ||
      !is_live_actor(entity)) {
    return true;
  }
  return agreement.wants_person && !person_fits(agreement, entity);
}

EntityList::iterator remove_pronoun_mismatches(const GroundingRequest& request, const PronounAgreement& agreement,
                                               EntityList::iterator first, EntityList::iterator last) {
  // This only shifts the kept pointers forward. The caller must erase from the returned iterator
  // to the end, or leftover entries stay in the list.
  return std::remove_if(first, last, [&](const Json* e) { return is_pronoun_mismatch(request, agreement, e); });
}

bool pronoun_candidate_before(const Json* a, const Json* b) {
  const bool enemy_a = commands::is_enemy(a), enemy_b = commands::is_enemy(b);
  if (enemy_a != enemy_b) return enemy_a;
  const double d = candidate_distance(a) - candidate_distance(b);
  // Two infinite distances subtract to NaN, which says nothing about order, so such a pair is
  // decided by threat like an equal pair.
  if (d != 0 && !std::isnan(d)) return d < 0;
  return threat_value(a) > threat_value(b);
}

void order_pronoun_candidates(EntityList::iterator first, EntityList::iterator last) {
  game::stable_merge_sort(first, last, pronoun_candidate_before);
}

Json discourse_target_strategy() { return "discourseTarget"; }

}  // namespace quorin::game::grounding
