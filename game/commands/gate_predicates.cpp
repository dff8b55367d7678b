/*
 * Predicates and lookups over entities, classifications and world snapshots, used to judge what a
 * command may act on. The entity tests build on one another: is_live_threat combines is_actor,
 * is_hostile and the companion and player tests, which compare entity_identity_key values. Threat
 * choice takes its own path, from threat_candidates through order_by_threat to clearest_threat.
 * Returned Json pointers refer into the document passed in or into the action catalogue, so they
 * must not outlive it.
 */
#include "game/commands/gate_predicates.h"

#include "game/commands/action_catalogue.h"
#include "game/commands/command_tables.h"
#include "game/commands/threat_scores.h"
#include "game/grounding/entity_kinds.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace quorin::game::commands {

namespace {

bool kind_is(const Json* entity, std::u16string_view kind) { return text_of(json_field(entity, "kind")) == kind; }

bool relation_is_hostile_string(const Json* entity) {
  const Json* relation = json_field(entity, "relation");
  return relation != nullptr && relation->is_string() && relation->get_ref<const std::string&>() == "hostile";
}

bool is_false_member(const Json* entity, const char* key) {
  const Json* value = json_field(entity, key);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

// The catalogue's actions with their id and semantic texts, read once.
struct CatalogueTexts {
  // Points into the catalogue document, so the entries rely on that document staying in place as
  // long as this table is used.
  const Json* action;
  std::string id;
  std::u16string semantic;
};

const std::vector<CatalogueTexts>& catalogue_texts() {
  static const std::vector<CatalogueTexts> texts = [] {
    std::vector<CatalogueTexts> out;
    const Json& document = action_catalogue_document();
    const Json* actions = document.is_object() ? json_field(&document, "actions") : nullptr;
    for (const Json& action : array_or_empty(actions)) {
      out.push_back({&action, utf16_to_utf8(text_of(json_field(&action, "id"))), text_of(json_field(&action, "semantic"))});
    }
    return out;
  }();
  return texts;
}

}  // namespace

std::u16string text_of(const Json* value) { return json_text(value, u""); }

bool is_enemy(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return false;
  if (has_tag(entity, u"enemy") || has_tag(entity, u"hostile")) return true;
  // The isHostile flag alone does not make an enemy here, although it does in is_hostile;
  // engagement_class therefore does not report "hostile" on that flag alone.
  return relation_is_hostile_string(entity);
}

bool is_hostile(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return false;
  if (has_tag(entity, u"enemy") || has_tag(entity, u"hostile")) return true;
  if (text_of(json_field(entity, "relation")) == u"hostile") return true;
  return is_true(json_field(entity, "isHostile"));
}

bool is_actor(const Json* entity) {
  if (entity == nullptr) return false;
  return kind_is(entity, u"actor") || has_tag(entity, u"actor") || has_tag(entity, u"npc");
}

bool is_plant_or_food(const Json* entity) {
  // Actors are ruled out first, so an actor stays out even when it is tagged "edible" or "food".
  if (!json_truthy(entity) || is_actor(entity)) return false;
  return kind_is(entity, u"plant") ||
         has_any_tag(entity, {u"plant", u"flora", u"ingredient", u"food", u"edible", u"fungus"});
}

std::u16string entity_identity_key(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return {};
  // The first usable key wins, and lower-casing makes later comparisons ignore case. An entity
  // with only refId "R7" and name "Wolf" gives "r7", so the name serves only when no id is there.
  for (const char* key : {"id", "targetEntityId", "entityId", "refId", "name"}) {
    const Json* value = json_field(entity, key);
    if (json_truthy(value)) return lowercase(text_of(value));
  }
  return {};
}

bool is_companion_target(const Json* entity, const Json& snapshot) {
  if (entity == nullptr) return false;
  const std::u16string key = entity_identity_key(entity);
  // Empty keys must not count as equal, or an entity without any identity would match a companion
  // that has none either.
  if (!key.empty() && key == entity_identity_key(json_field(&snapshot, "companion"))) return true;
  return lowercase(text_of(json_field(entity, "name"))) == u"quorin";
}

bool is_player_target(const Json* entity, const Json& snapshot) {
  if (!json_truthy(entity)) return false;
  if (lowercase(text_of(json_field(entity, "relation"))) == u"player" || has_tag(entity, u"player")) return true;
  const std::u16string key = entity_identity_key(entity);
  return !key.empty() && key == entity_identity_key(json_field(&snapshot, "player"));
}

bool is_live_threat(const Json* entity, const Json& snapshot) {
  if (!json_truthy(entity)) return false;
  // A hostile thing that is not an actor, for example a trap, stops here unless it carries the
  // creature tag.
  if (!is_actor(entity) && !has_tag(entity, u"creature")) return false;
  if (!is_hostile(entity)) return false;
  if (lowercase(text_of(json_field(entity, "kind"))) == u"corpse") return false;
  if (is_false_member(entity, "isAlive")) return false;
  if (has_tag(entity, u"corpse") || has_tag(entity, u"dead")) return false;
  if (is_companion_target(entity, snapshot)) return false;
  return !is_player_target(entity, snapshot);
}

std::u16string engagement_class(const Json* entity) {
  if (!json_truthy(entity)) return {};
  // Hostility is tested before the animal tags, so a wolf tagged both "enemy" and "animal" is
  // classed as "hostile".
  if (is_enemy(entity)) return u"hostile";
  if (has_any_tag(entity, {u"animal", u"creature", u"prey"})) return u"animal";
  if (grounding::is_item(entity) || grounding::is_plant(entity)) return u"item";
  return {};
}

double health_fraction(const Json* value) {
  if (value == nullptr) return 1;
  const Json* number = value;
  if (value->is_object()) number = json_field(value, "percent");
  if (number == nullptr || !number->is_number()) return 1;
  const double h = number->get<double>();
  // Missing or non-numeric health counts as full. A number, or the "percent" of an object, is kept
  // within 0 to 1: 0.25 stays, 1.4 becomes 1 and -0.2 becomes 0. NaN is handled first because
  // std::clamp would pass it through.
  return std::isnan(h) ? 1 : std::clamp(h, 0.0, 1.0);
}

const Json* catalogue_action_by_id(std::string_view id) {
  for (const CatalogueTexts& entry : catalogue_texts()) {
    if (entry.id == id) return entry.action;
  }
  return nullptr;
}

const Json* catalogue_action_by_semantic(std::u16string_view semantic) {
  const std::u16string_view wanted = trim_utf16(semantic);
  // A blank query would otherwise match the first action whose semantic text is empty.
  if (wanted.empty()) return nullptr;
  for (const CatalogueTexts& entry : catalogue_texts()) {
    if (entry.semantic == wanted) return entry.action;
  }
  return nullptr;
}

void set_grounded_target(Json& resolution, const Json* entity, std::u16string_view strategy, double confidence) {
  Json copy = entity != nullptr ? *entity : Json(nullptr);  // the entity may live inside the resolution
  resolution["target"] = std::move(copy);
  resolution["strategy"] = utf16_to_utf8(strategy);
  resolution["confidence"] = confidence;
}

bool declines_actions(const Json& classification) {
  const std::u16string intent = text_of(json_field(&classification, "intent"));
  // These intents return before the other checks, so a comment does not count as declining even
  // when explicitNoActions is set.
  if (intent == u"comment" || intent == u"observe" || intent == u"point") return false;
  if (is_true(json_field(&classification, "explicitNoActions"))) return true;
  return refusal_speech_rule().test(text_of(json_subfield(&classification, "speechCandidate", "text")));
}

bool is_internal_source(const Json& classification) {
  return internal_source_rule().test(lowercase(text_of(json_field(&classification, "source"))));
}

bool has_player_target_evidence(const Json& classification, const Json& resolution) {
  static const std::unordered_set<std::u16string> evidence_strategies = {
      u"targetEntityId", u"lookTarget",      u"lookSurface",         u"pointing",          u"handPointing",
      u"forwardTargets", u"discourseTarget", u"utteranceAntecedent", u"playerCombatTarget"};
  const std::u16string strategy = text_of(json_field(&resolution, "strategy"));
  const Json* evidence = json_field(&classification, "playerTargetEvidence");
  // When an evidence object is present, the targetEntityId strategy is not enough by itself: the
  // target must be named, selected by the planner, or be the focus or discourse target. Without
  // such an object, the strategy is accepted through the set below.
  if (strategy == u"targetEntityId" && evidence != nullptr && evidence->is_object()) {
    if (is_true(json_field(evidence, "named")) || is_true(json_field(evidence, "plannerSelected"))) return true;
    const std::u16string key = entity_identity_key(json_field(&resolution, "target"));
    if (key.empty()) return false;
    if (lowercase(text_of(json_field(evidence, "focusTargetId"))) == key) return true;
    return lowercase(text_of(json_field(evidence, "discourseTargetId"))) == key;
  }
  if (evidence_strategies.count(strategy) != 0) return true;
  // A target picked from a nearby or recent list counts only when the hint has text, meaning that
  // some words stood behind the pick.
  return !text_of(json_subfield(&classification, "targetHint", "text")).empty() &&
         (strategy == u"nearbyActors" || strategy == u"nearbyEntities" || strategy == u"recentEntities");
}

std::vector<const Json*> threat_candidates(const Json& snapshot) {
  std::vector<const Json*> out;
  const Json* nearby = json_subfield(&snapshot, "actors", "nearby");
  if (nearby == nullptr || !nearby->is_array()) return out;
  for (const Json& element : *nearby) {
    if (!json_truthy(&element) || !element.is_object()) continue;
    if (is_false_member(&element, "isAlive")) continue;
    const bool hostile = is_true(json_field(&element, "isHostile")) || has_tag(&element, u"hostile") ||
                         has_tag(&element, u"enemy") ||
                         lowercase(text_of(json_field(&element, "relation"))) == u"hostile";
    if (!hostile) continue;
    // Hostile prey is left out unless it is in combat or has a positive threat. A rabbit tagged
    // "prey" with threat 0 is dropped, while one with 0.2 stays. The negated comparison also
    // treats NaN as no threat.
    if (has_tag(&element, u"prey") && !is_true(json_field(&element, "isInCombat")) &&
        !(json_number(json_field(&element, "threat")) > 0)) {
      continue;
    }
    out.push_back(&element);
  }
  return out;
}

ThreatChoice clearest_threat(const Json& snapshot) {
  std::vector<const Json*> list = threat_candidates(snapshot);
  ThreatChoice choice;
  if (list.empty()) return choice;
  // The list arrives in snapshot order, so it must be sorted before the front is read. The chosen
  // entity still points into the snapshot.
  order_by_threat(list);
  choice.entity = list.front();
  choice.found = true;
  if (const Json* name = json_field(choice.entity, "name"); json_truthy(name)) {
    choice.label = text_of(name);
  } else if (const Json* id = json_field(choice.entity, "id"); json_truthy(id)) {
    choice.label = text_of(id);
  } else {
    choice.label = u"the threat";
  }
  return choice;
}

const Json* json_subfield(const Json* value, const char* key, const char* second) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const Json* member = json_field(value, key);
  // Without a second key the member itself is the result, whatever its type; with one, a member
  // that is not an object gives null.
  if (member == nullptr || second == nullptr) return member;
  if (!member->is_object()) return nullptr;
  return json_field(member, second);
}

Step make_none_step() {
  // The "-" target is the same marker classified_command gives to a step without a target.
  Step step;
  step.name = u"none";
  step.target = u"-";
  step.args = nlohmann::json::object();
  return step;
}

}  // namespace quorin::game::commands
