/*
 * Turns one classified request into at most one validated step. gate_plan grounds the target,
 * chooses a catalogue action, tries to repair or replace what does not fit, and then applies the
 * blocking checks, the refusal policy and validation in that order. Each of these can end the run
 * early with no step, leaving its reason, refusal or validation result in the GateResult. The
 * resolution R is shared by nearly all of these stages and may change between them, so the target
 * is read from it afresh.
 */
#include "game/commands/plan_gate.h"

#include "game/commands/action_catalogue.h"
#include "game/commands/action_validation.h"
#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"
#include "game/commands/refusal_policy.h"
#include "game/commands/threat_responses.h"
#include "game/grounding/step_target.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::game::commands {

namespace {

// Missing and falsy targets both come back as null, so callers have one test for "unresolved".
const Json* resolved_target(const Json& resolution) {
  const Json* target = json_field(&resolution, "target");
  return json_truthy(target) ? target : nullptr;
}

std::string action_id_of(const Json* action) { return utf16_to_utf8(text_of(json_field(action, "id"))); }

const Json& catalogue_actions() {
  const Json& document = action_catalogue_document();
  return array_or_empty(document.is_object() ? json_field(&document, "actions") : nullptr);
}

// The classifier's action: an id, an alias, or a semantic verb with or without "dog_".
const Json* action_from_text(const std::u16string& text) {
  // An exact id wins before any alias or verb is looked at, and is compared without lower-casing.
  if (const Json* action = catalogue_action_by_id(utf16_to_utf8(text))) return action;
  static const TextRule dog_prefix_rule = compile_rule(u"^dog_", false);
  const std::u16string lower = lowercase(text);
  const std::u16string bare = replace_first(lower, dog_prefix_rule, u"");
  // One pass in document order, so an earlier entry's verb beats a later entry's alias. "DOG_Sit"
  // becomes "dog_sit", which is compared with aliases and verbs, and "sit", which is compared with
  // verbs only.
  for (const Json& action : catalogue_actions()) {
    for (const Json& alias : array_or_empty(json_field(&action, "aliases"))) {
      if (lowercase(text_of(&alias)) == lower) return &action;
    }
    const std::u16string semantic = lowercase(text_of(json_field(&action, "semantic")));
    if (semantic == lower || semantic == bare) return &action;
  }
  return nullptr;
}

bool required_target(const Json* action) {
  const Json* parameter = target_parameter(action);
  return parameter != nullptr && is_true(json_field(parameter, "required"));
}

// A confidence that is not finite counts as 0, so it cannot slip past a threshold comparison the
// way NaN would.
double finite_confidence(const Json& resolution) {
  const double confidence = json_number(json_field(&resolution, "confidence"));
  return std::isfinite(confidence) ? confidence : 0;
}

}  // namespace

// Empty text means no objection. Actions outside the risky set, and resolutions that are not
// objects, pass at once.
std::u16string risky_target_refusal(std::string_view action_id, const Json& R) {
  if (risky_target_actions().count(std::string(action_id)) == 0 || !R.is_object()) return {};
  const bool repaired = json_truthy(json_field(&R, "repair"));
  if (json_truthy(json_field(&R, "ambiguous"))) {
    if (repaired) return u"target repair ambiguous for risky command";
    // Ambiguity is harmless for eating when the target and all truthy candidates are plants or
    // food, since any choice is then edible. One other candidate is enough to end the exemption.
    bool all_edible = action_id == "dog_eat" && is_plant_or_food(resolved_target(R));
    for (const Json& candidate : array_or_empty(json_field(&R, "candidates"))) {
      if (all_edible && json_truthy(&candidate) && !is_plant_or_food(&candidate)) all_edible = false;
    }
    if (all_edible) return {};
    if (ambiguity_refusing_actions().count(std::string(action_id)) != 0) return u"target ambiguous for risky command";
  }
  // Only an unambiguous repair gets here with repaired set, as an ambiguous one has already
  // returned. 0.67 is refused and 0.68 passes.
  if (repaired && finite_confidence(R) < 0.68) return u"target repair confidence too low for risky command";
  return {};
}

GateResult gate_plan(TurnContext& context, const Json& input) {
  // A copy, so the classification stays the same for the whole run even if the caller's JSON is
  // changed through another reference.
  const Json classification = input;
  const Json& c = classification;
  GateResult gate;
  Json& R = gate.resolution;
  grounding::GroundingRequest request(context);
  grounding::resolve_step_target(R, request, c);
  const Json& snapshot = request.snapshot();
  ThreatScope scope{request, c, R, gate.action_id, gate.reason};

  const Json* action = nullptr;
  // Set when the action comes from a name, a mode, an engagement or a protect response, not from
  // the late rules. It keeps those rules from running a second time over their own choice.
  bool cover_may_run = false;
  if (c.is_object()) {
    if (const Json* named = json_field(&c, "action"); json_truthy(named)) {
      const std::u16string text = text_of(named);
      // The raw text stays as the id when the catalogue has no match. A non-empty id also stops
      // the semantic fallback, so an unknown name is not quietly swapped for another action.
      gate.action_id = utf16_to_utf8(text);
      if (!text.empty()) {
        action = action_from_text(text);
        if (action != nullptr) gate.action_id = action_id_of(action);
      }
    }
  }
  gate.reason = text_of(json_field(&c, "reason"));
  const std::u16string intent = text_of(json_field(&c, "intent"));

  // Bite and the semantic fallback; the fallback is skipped after a dropped cover.
  auto late_intent_rules = [&](bool skip_fallback) -> const Json* {
    // Bite comes before the test for an existing id and may therefore replace it: an actor is
    // attacked, any other target is eaten.
    if (intent == u"bite" && !declines_actions(c)) {
      const Json* chosen = catalogue_action_by_semantic(is_actor(resolved_target(R)) ? u"attack" : u"eat");
      if (chosen != nullptr) {
        gate.action_id = action_id_of(chosen);
        return chosen;
      }
    }
    if (!gate.action_id.empty() || skip_fallback || declines_actions(c)) return nullptr;
    const std::u16string kind = text_of(json_field(&c, "kind"));
    const std::u16string hint_kind = text_of(json_subfield(&c, "targetHint", "kind"));
    const bool quiet = intent == u"comment" || intent == u"observe" || intent == u"point";
    // Chatty follow-ups and corrections choose no action, even if the catalogue has a verb equal
    // to the intent.
    if ((kind == u"continuation" || kind == u"correction") && quiet) return nullptr;
    // A comment outside a command must at least hint at a thing or a place before it can lead to
    // an action.
    if (intent == u"comment" && kind != u"command" && hint_kind != u"deictic" && hint_kind != u"entity" &&
        hint_kind != u"location") {
      return nullptr;
    }
    const Json* chosen = catalogue_action_by_semantic(intent);
    gate.action_id = chosen != nullptr ? action_id_of(chosen) : std::string();
    return chosen;
  };

  if (action != nullptr) {
    cover_may_run = true;
  } else {
    const std::u16string mode = text_of(json_field(&c, "mode"));
    if (intent == u"set_mode" && !mode.empty()) {
      for (const Json& candidate : catalogue_actions()) {
        if (text_of(json_field(&candidate, "semantic")) == u"mode_change" &&
            text_of(json_field(&candidate, "mode")) == mode) {
          action = &candidate;
          break;
        }
      }
      if (action != nullptr) gate.action_id = action_id_of(action);
    } else if (intent == u"engage") {
      // The target's class, not the wording, picks the engagement action, so the target must be
      // grounded first.
      const std::u16string engagement = engagement_class(resolved_target(R));
      if (!engagement.empty()) {
        for (const Json& candidate : catalogue_actions()) {
          for (const Json& match : array_or_empty(json_field(&candidate, "engagementMatches"))) {
            if (text_of(&match) == engagement) {
              action = &candidate;
              break;
            }
          }
          // The inner break leaves only the list of matches; this one stops the catalogue search,
          // keeping the first fit in document order.
          if (action != nullptr) break;
        }
      }
      if (action != nullptr) {
        gate.action_id = action_id_of(action);
      } else {
        gate.reason = u"engage target could not be classified";
        // The late rules still run, as action is null, but the block outlasts whatever they choose
        // and the gate returns without a step.
        gate.blocked = true;
      }
    } else if (intent == u"protect") {
      action = protect_response(scope);
    }
    if (action != nullptr) {
      cover_may_run = true;
    } else {
      action = late_intent_rules(false);
    }
  }

  // Covering without a target needs a threat to cover against. If none is found, skip_fallback
  // leaves bite as the only rule that can supply another action.
  if (action != nullptr && cover_may_run && gate.action_id == "dog_cover_player" && resolved_target(R) == nullptr &&
      !cover_threat(scope)) {
    action = late_intent_rules(true);
  }

  if (action != nullptr) {
    if (text_of(json_field(action, "semantic")) == u"chase") {
      // A target with no kind keeps the chase, as does a catalogue without "go_to"; only a known
      // kind other than "actor" turns it into movement.
      const std::u16string kind = lowercase(text_of(json_field(resolved_target(R), "kind")));
      if (!kind.empty() && kind != u"actor") {
        if (const Json* movement = catalogue_action_by_semantic(u"go_to")) {
          action = movement;
          gate.action_id = action_id_of(movement);
          gate.reason = u"a chase at a non-actor becomes movement";
        }
      }
    }
    // Must come before the required-target check, which reads R again and so accepts a target
    // recovered here.
    if (gate.action_id == "dog_attack" && resolved_target(R) == nullptr) recover_attack_target(scope);
    if (required_target(action) && resolved_target(R) == nullptr) {
      // An attack gets one last pick before it is blocked; other actions are blocked straight
      // away.
      if (gate.action_id != "dog_attack" || !pick_required_attack_target(scope)) {
        gate.reason = u"target required but unresolved";
        gate.blocked = true;
      }
    }
    const std::u16string hint_kind = text_of(json_subfield(&c, "targetHint", "kind"));
    // The action could run without a target, but the player named one. Blocking avoids acting as
    // though nothing had been named.
    if (!gate.blocked && is_true(json_field(action, "namedTargetMustResolve")) && resolved_target(R) == nullptr &&
        !text_of(json_subfield(&c, "targetHint", "text")).empty() && (hint_kind == u"entity" || hint_kind == u"role")) {
      gate.reason = u"named target unresolved for optional-target action";
      gate.blocked = true;
    }
    // "dog_use" is checked even if its target is optional, because a doubtful target matters there
    // as well.
    if (!gate.blocked && (required_target(action) || gate.action_id == "dog_use")) {
      std::u16string refused = risky_target_refusal(gate.action_id, R);
      if (!refused.empty()) {
        gate.reason = std::move(refused);
        gate.blocked = true;
      }
    }
  }

  if (gate.blocked || gate.action_id.empty()) return gate;
  // action can still be null with an id set, when the name matched nothing in the catalogue, so
  // the policy gets a look-up by id.
  const Json* policy_action = action != nullptr ? action : catalogue_action_by_id(gate.action_id);
  gate.refusal = refusal_policy(policy_action, resolved_target(R));
  if (!gate.refusal.is_null()) return gate;

  Json validation_context = Json::object();
  validation_context["allowed"] = attack_permitted(scope);
  validation_context["intent"] =
      utf16_to_utf8(text_of(first_truthy({json_field(&c, "intent"), json_field(&c, "action")})));
  validation_context["strategy"] = utf16_to_utf8(text_of(json_field(&R, "strategy")));
  validation_context["confidence"] = finite_confidence(R);
  validation_context["explicitTarget"] = has_player_target_evidence(c, R);
  const Json* target = resolved_target(R);
  validation_context["targetId"] =
      utf16_to_utf8(text_of(first_truthy({json_field(target, "id"), json_field(target, "refId")})));
  const std::u16string hint_kind = text_of(json_subfield(&c, "targetHint", "kind"));
  // Only entity and role hints count as a name; for other hint kinds the validator receives empty
  // text.
  const std::u16string named =
      hint_kind == u"entity" || hint_kind == u"role" ? text_of(json_subfield(&c, "targetHint", "text")) : u"";
  gate.validation = validate_action(action, gate.action_id, target, json_field(&c, "actionArguments"),
                                    validation_context, named, snapshot);

  if (!is_true(json_field(&gate.validation, "ok"))) {
    gate.reason = text_of(json_field(&gate.validation, "reason"));
    return gate;
  }
  const std::u16string semantic = text_of(json_field(action, "semantic"));
  if (semantic == u"give_item" || semantic == u"drop_object") {
    // For give and drop the validator's item replaces the grounded target. Without one the step
    // still goes ahead, marked by a different strategy and a confidence of 0.8 instead of 1.
    const Json* item = json_field(&gate.validation, "target");
    const bool has_item = json_truthy(item);
    R["target"] = has_item ? *item : Json(nullptr);
    R["strategy"] = has_item ? "companionInventory" : "companionInventoryName";
    R["confidence"] = has_item ? Json(1) : Json(0.8);
    R["candidates"] = has_item ? Json::array({*item}) : Json::array();
    // Ambiguity and repair described the former target, so they are cleared along with it.
    R["ambiguous"] = false;
    R["ambiguity"] = nullptr;
    R["repair"] = nullptr;
  }
  Json step = Json::object();
  step["id"] = gate.action_id;
  // If the validator gave no arguments, this access inserts a null member, and the step carries
  // null.
  step["arguments"] = gate.validation["arguments"];
  gate.steps.push_back(std::move(step));
  return gate;
}

}  // namespace quorin::game::commands
