/*
 * Reads the snapshot and the classified command, picks a threat and writes the choice back through
 * the references in ThreatScope. protect_response and cover_threat take the choice of
 * clearest_threat, while recover_attack_target and pick_required_attack_target first check that
 * the command left its target open. attack_permitted writes nothing and judges the action id and
 * resolution as they stand, so both must be settled before it is asked.
 */
#include "game/commands/threat_responses.h"

#include "game/commands/action_validation.h"
#include "game/commands/gate_predicates.h"
#include "game/grounding/step_target.h"
#include "game/intent/pronouns.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::commands {

namespace {

// A missing or falsy "target" comes back as null, so callers need one test. The result points into
// the resolution and must not be used after that has changed or gone.
const Json* resolved_target(const Json& resolution) {
  const Json* target = json_field(&resolution, "target");
  return json_truthy(target) ? target : nullptr;
}

// Falls back from name to id to a fixed phrase, so the reason text has no gap where the threat
// should be named.
std::u16string threat_label(const Json* entity) {
  if (const Json* name = json_field(entity, "name"); json_truthy(name)) return text_of(name);
  if (const Json* id = json_field(entity, "id"); json_truthy(id)) return text_of(id);
  return u"the threat";
}

std::string action_id_of(const Json* action) { return utf16_to_utf8(text_of(json_field(action, "id"))); }

// The semantic is tried only when the catalogue lacks the id, so the action returned may carry a
// different id from the one asked for.
const Json* action_by_id_or_semantic(const char* id, std::u16string_view semantic) {
  const Json* action = catalogue_action_by_id(id);
  return action != nullptr ? action : catalogue_action_by_semantic(semantic);
}

// True for a boolean false alone. A missing flag or a text "false" does not count, so an entity
// without "isAlive" is treated as living.
bool is_false_member(const Json* entity, const char* key) {
  const Json* value = json_field(entity, key);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

constexpr char16_t kNoThreat[] = u"no live threat in sight; reassure the player";

}  // namespace

const Json* protect_response(ThreatScope& scope) {
  const Json& snapshot = scope.request.snapshot();
  const ThreatChoice threat = clearest_threat(snapshot);
  if (!threat.found) {
    scope.reason = kNoThreat;
    return nullptr;
  }
  const double companion = health_fraction(json_path(&snapshot, "companion", "health"));
  const double player = health_fraction(json_path(&snapshot, "player", "health"));
  const Json* action;
  std::u16string prefix;
  // The dog's own wounds come first: companion 0.3 with player 0.2 retreats. Both tests are
  // strict, so companion 0.35 with player 0.4 covers the player, and companion 0.8 with player 0.5
  // attacks.
  if (companion < 0.35) {
    action = action_by_id_or_semantic("dog_come_here", u"come_here");
    prefix = u"wounded dog falling back from ";
  } else if (player < 0.5) {
    action = action_by_id_or_semantic("dog_cover_player", u"protect");
    prefix = u"covering the wounded player from ";
  } else {
    action = action_by_id_or_semantic("dog_attack", u"attack");
    prefix = u"protecting the player from ";
  }
  // Leaves before the scope is written, so the action id, resolution and reason keep their earlier
  // values.
  if (action == nullptr) return nullptr;
  // Taken from the action that was found, because the lookup may have fallen back to the semantic;
  // the retreat test below depends on the real id.
  scope.action_id = action_id_of(action);
  if (scope.action_id == "dog_come_here") {
    // A retreat acts on no enemy, so a null target is grounded, though the reason still names the
    // threat the dog falls back from.
    set_grounded_target(scope.resolution, nullptr, u"self_preservation", 0.9);
  } else {
    set_grounded_target(scope.resolution, threat.entity, u"nearbyActors", 0.9);
  }
  scope.reason = prefix + threat.label;
  return action;
}

// Unlike protect_response, this looks at nobody's health and chooses no action: on success the
// action id stays as the caller set it, and only the target and reason are replaced.
bool cover_threat(ThreatScope& scope) {
  const ThreatChoice threat = clearest_threat(scope.request.snapshot());
  if (!threat.found) {
    scope.reason = kNoThreat;
    scope.action_id.clear();
    return false;
  }
  set_grounded_target(scope.resolution, threat.entity, u"nearbyActors", 0.9);
  scope.reason = u"covering the player from " + threat.label;
  return true;
}

// Acts only on an attack command whose hint kind is empty or "none", and otherwise leaves the
// scope alone. It tries the player's combat target first, then a lone threat candidate. With two
// candidates and no usable combat target it chooses nobody, and the resolution keeps any ambiguity
// it had.
void recover_attack_target(ThreatScope& scope) {
  const Json& c = scope.classification;
  if (text_of(json_field(&c, "kind")) != u"command") return;
  if (lowercase(text_of(json_field(&c, "intent"))) != u"attack" || is_internal_source(c)) return;
  const std::u16string hint_kind = lowercase(text_of(json_subfield(&c, "targetHint", "kind")));
  if (!hint_kind.empty() && hint_kind != u"none") return;

  const Json& snapshot = scope.request.snapshot();
  // Holds a copy rather than a pointer, because a target found through the combat id lives in a
  // local resolution that ends with its block.
  std::optional<Json> substitute;
  const std::u16string combat_id = text_of(json_path(&snapshot, "player", "combatTargetEntityId"));
  if (!combat_id.empty()) {
    // Wrapping the combat id in a made-up step sends it through the ordinary target resolution.
    // The answer is used only if is_live_threat accepts it as well.
    Json step = Json::object();
    step["kind"] = "command";
    step["intent"] = "attack";
    step["action"] = "dog_attack";
    step["actionArguments"] = {{"targetId", utf16_to_utf8(combat_id)}};
    step["targetHint"] = {{"text", nullptr}, {"kind", "none"}, {"strategy", "targetEntityId"}};
    const std::u16string source = text_of(json_field(&c, "source"));
    step["source"] = source.empty() ? std::string("targetless_attack") : utf16_to_utf8(source);
    Json grounded = Json::object();
    grounding::resolve_step_target(grounded, scope.request, step);
    const Json* target = resolved_target(grounded);
    if (target != nullptr && is_live_threat(target, snapshot)) substitute = *target;
  }
  if (!substitute) {
    const std::vector<const Json*> candidates = threat_candidates(snapshot);
    if (candidates.size() == 1 && is_live_threat(candidates.front(), snapshot)) substitute = *candidates.front();
  }
  if (!substitute) return;
  const std::u16string label = threat_label(&*substitute);
  set_grounded_target(scope.resolution, &*substitute, u"attackTargetRecovery", 0.85);
  // Both members are reset along with the target; otherwise an earlier ambiguity would remain
  // beside a target that is now settled.
  scope.resolution["ambiguous"] = false;
  scope.resolution["ambiguity"] = nullptr;
  scope.reason = u"attacking " + label + u", the clearest live threat";
}

bool pick_required_attack_target(ThreatScope& scope) {
  const Json& c = scope.classification;
  if (text_of(json_field(&c, "kind")) != u"command" || is_internal_source(c)) return false;
  const Json* hint = json_field(&c, "targetHint");
  const std::u16string strategy = text_of(json_field(hint, "strategy"));
  if (strategy == u"pointing" || strategy == u"lookTarget" || strategy == u"leftHeldItem" ||
      strategy == u"rightHeldItem" || strategy == u"heldItem") {
    return false;
  }
  const std::u16string hint_kind = text_of(json_field(hint, "kind"));
  if (hint_kind == u"entity" || hint_kind == u"role") return false;
  const Json& snapshot = scope.request.snapshot();
  if (json_truthy(json_path(&snapshot, "focus", "lookTarget"))) return false;

  const std::vector<const Json*> candidates = threat_candidates(snapshot);
  bool plural = false;
  if (hint_kind == u"pronoun") {
    const Json features = pronoun_features(hint != nullptr && hint->is_object() ? *hint : Json::object());
    plural = text_of(json_field(&features, "number")) == u"plural";
  }
  // One fighting party is enough: the player, the companion or any threat candidate. The
  // companion's flag counts only when it is a real boolean.
  bool in_combat = is_true(json_path(&snapshot, "player", "isInCombat"));
  if (!in_combat) {
    const Json* companion = json_path(&snapshot, "companion", "isInCombat");
    if (companion != nullptr && companion->is_boolean()) in_combat = companion->get<bool>();
  }
  for (const Json* candidate : candidates) in_combat = in_combat || is_true(json_field(candidate, "isInCombat"));

  // Applied to every choice below, so that neither the player nor the companion can become the
  // target of the attack.
  auto outsider = [&](const Json* entity) {
    return !is_player_target(entity, snapshot) && !is_companion_target(entity, snapshot);
  };
  const Json* chosen = nullptr;
  // A plural pronoun in combat may settle for the clearest of several threats. If that one is no
  // outsider, the single-candidate branch is not tried.
  if (in_combat && plural) {
    const ThreatChoice threat = clearest_threat(snapshot);
    if (threat.found && outsider(threat.entity)) chosen = threat.entity;
  } else if (candidates.size() == 1 && outsider(candidates.front())) {
    std::size_t others = 0;
    // Counts all living outsiders nearby, not just threats. A lone wolf candidate beside a
    // villager gives 2, so nobody is chosen, since the command could mean either; the wolf alone
    // gives 1 and is taken.
    for (const Json& element : array_or_empty(json_path(&snapshot, "actors", "nearby"))) {
      if (json_truthy(&element) && !is_false_member(&element, "isAlive") && outsider(&element)) ++others;
    }
    if (others == 1) chosen = candidates.front();
  }
  if (chosen == nullptr) return false;
  const std::u16string label = threat_label(chosen);
  set_grounded_target(scope.resolution, chosen, u"nearbyActors", 0.9);
  scope.reason = u"attacking " + label + u", the clearest live threat";
  return true;
}

// Covers only targets that are not hostile. A hostile one also yields false, which means that this
// exception does not apply, not that the attack is forbidden.
bool attack_permitted(const ThreatScope& scope) {
  if (scope.action_id != "dog_attack") return false;
  const Json& c = scope.classification;
  if (text_of(json_field(&c, "kind")) != u"command" || is_internal_source(c)) return false;
  const std::u16string intent = text_of(json_field(&c, "intent"));
  if (intent != u"attack" && intent != u"bite" && text_of(json_field(&c, "action")) != u"dog_attack") return false;
  const Json& snapshot = scope.request.snapshot();
  const Json* target = resolved_target(scope.resolution);
  if (target == nullptr || !is_actor(target) || is_false_member(target, "isAlive") || is_hostile(target) ||
      is_companion_target(target, snapshot) || is_player_target(target, snapshot)) {
    return false;
  }
  if (!has_player_target_evidence(c, scope.resolution)) return false;
  double confidence = json_number(json_field(&scope.resolution, "confidence"));
  // A NaN or infinite confidence counts as 0, so the strategy rule gets a finite number to
  // compare.
  if (!std::isfinite(confidence)) confidence = 0;
  return strategy_permits_attack(text_of(json_field(&scope.resolution, "strategy")), confidence);
}

}  // namespace quorin::game::commands
