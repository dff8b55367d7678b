/*
 * Decides whether a command's arguments and target fit its catalogue action, reading entities
 * straight from snapshot JSON. Argument conversion fills one shared argument object and sorts
 * names it must turn down into a missing or an invalid list. The target checks stop at the first
 * mismatch and hand back a reason with the expected type. Named preconditions answer yes or no,
 * but a passed attack check also writes flags into that same argument object, so evaluating one
 * can change what the step will carry.
 */
#include "game/commands/action_validation.h"

#include "game/commands/gate_predicates.h"
#include "game/world/snapshot/entity_identity.h"
#include "text/text_convert.h"

#include <cmath>
#include <unordered_set>

namespace quorin::game::commands {

namespace {

constexpr double kCoordinateLimit = 10000000;
// A whole floating-point value below this magnitude is stored as an integer.
constexpr double kIntegerStoreLimit = 9.2e18;

// True just for a literal boolean false. An absent or non-boolean member does not count, so
// unknown reachability or life is no ground for refusal in the checks built on this.
bool is_false_member(const Json* entity, const char* key) {
  const Json* value = json_field(entity, key);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

std::u16string kind_text(const Json* entity) { return text_of(json_field(entity, "kind")); }

bool relation_hostile(const Json* entity) {
  return is_true(json_field(entity, "isHostile")) || has_tag(entity, u"enemy") || has_tag(entity, u"hostile") ||
         text_of(json_field(entity, "relation")) == u"hostile";
}

// A missing position becomes NaN, which the finite test then rejects together with infinities. The
// limit is inclusive: 10000000 passes and 10000001 fails.
bool valid_coordinate(const Json* position, const char* key) {
  const double value = position != nullptr && position->is_object() ? json_number(json_field(position, key)) : NAN;
  return std::isfinite(value) && std::fabs(value) <= kCoordinateLimit;
}

// The comparison is exact, so the caller lowercases first: "Yes" arrives as "yes" and gives true.
// A word in neither list gives no value, which convert_argument reports as invalid instead of
// reading it as false.
std::optional<bool> boolean_word(std::u16string_view word) {
  for (std::u16string_view w : {u"true", u"1", u"yes", u"on"}) {
    if (word == w) return true;
  }
  for (std::u16string_view w : {u"false", u"0", u"no", u"off"}) {
    if (word == w) return false;
  }
  return std::nullopt;
}

}  // namespace

// The strong list is tested first and decides on its own. A confidence of 0.70 therefore permits
// an attack grounded by nearbyActors but not one grounded by lookTarget. Both thresholds are
// inclusive.
bool strategy_permits_attack(std::u16string_view strategy, double confidence) {
  static const std::unordered_set<std::u16string_view> strong = {
      u"targetEntityId", u"lookTarget",          u"pointing",          u"handPointing",
      u"discourseTarget", u"utteranceAntecedent", u"playerCombatTarget"};
  if (strong.count(strategy) != 0) return confidence >= 0.75;
  if (strategy == u"nearbyActors" || strategy == u"nearbyEntities" || strategy == u"recentEntities") {
    return confidence >= 0.68;
  }
  return false;
}

// The result points into the action's own parameter array, so the action must stay alive and
// unchanged while it is used. The first match wins if the name occurs twice.
const Json* target_parameter(const Json* action) {
  if (action == nullptr || !action->is_object()) return nullptr;
  const Json* parameters = json_field(action, "parameters");
  for (const Json& parameter : array_or_empty(parameters)) {
    if (!parameter.is_object()) continue;
    const Json* name = json_field(&parameter, "name");
    if (name != nullptr && trim_utf16(json_to_text(name)) == u"targetId") return &parameter;
  }
  return nullptr;
}

bool has_valid_position(const Json* entity) {
  if (entity == nullptr) return false;
  const Json* position = json_field(entity, "position");
  // The raw position is consulted when the direct one is absent or falsy, not when it is present
  // but bad. An entity whose own x is 20000000 fails even if its raw position is fine.
  if (!json_truthy(position)) {
    position = json_subfield(entity, "raw", "position");
    if (!json_truthy(position)) return false;
  }
  return valid_coordinate(position, "x") && valid_coordinate(position, "y") && valid_coordinate(position, "z");
}

bool is_actor_like(const Json* entity) {
  if (entity == nullptr) return false;
  if (kind_text(entity) == u"actor" || has_any_tag(entity, {u"actor", u"npc", u"creature"})) return true;
  // Without an actor kind or tag, an entity still counts if it is both hostile and explicitly
  // alive. Hostility alone is not enough.
  return is_true(json_field(entity, "isAlive")) && relation_hostile(entity);
}

bool is_object_like(const Json* entity) {
  if (entity == nullptr) return false;
  const std::u16string kind = kind_text(entity);
  if (kind == u"item" || kind == u"object" || kind == u"plant" || kind == u"flora") return true;
  return has_any_tag(entity, {u"item", u"loot", u"plant", u"flora", u"fungus", u"food", u"edible", u"ingredient"});
}

bool is_lootable_target(const Json* entity) {
  if (entity == nullptr) return false;
  const std::u16string kind = lowercase(kind_text(entity));
  // A container or corpse, by kind or by tag, qualifies before the item exclusion below is looked
  // at.
  if (kind == u"container" || kind == u"corpse" || has_tag(entity, u"container") || has_tag(entity, u"corpse")) {
    return true;
  }
  // The lootable tag helps just when the entity is no item: kind "item" with that tag is refused,
  // while another kind with it passes unless it also has the item tag.
  return kind != u"item" && !has_tag(entity, u"item") && has_tag(entity, u"lootable");
}

bool is_edible_target(const Json* entity) {
  if (entity == nullptr) return false;
  const std::u16string kind = kind_text(entity);
  return kind == u"plant" || kind == u"flora" ||
         has_any_tag(entity, {u"plant", u"flora", u"fungus", u"food", u"edible", u"ingredient"});
}

void convert_argument(const Json& parameter, const Json* supplied, Json& arguments, std::vector<std::string>& missing,
                      std::vector<std::string>& invalid) {
  const std::string name = utf16_to_utf8(text_of(json_field(&parameter, "name")));
  if (name.empty() || name == "targetId") return;
  const Json* given = supplied != nullptr && supplied->is_object() ? json_field(supplied, name.c_str()) : nullptr;
  // An absent argument is an error for a required parameter and is silently skipped for an
  // optional one.
  if (given == nullptr) {
    if (is_true(json_field(&parameter, "required"))) missing.push_back(name);
    return;
  }
  // A non-empty targetName already in the argument object outranks the supplied one, so the
  // supplied text cannot rename the target.
  if (name == "targetName" && !text_of(json_field(&arguments, "targetName")).empty()) return;

  const std::u16string type = text_of(json_field(&parameter, "type"));
  std::optional<Json> value;
  // Each branch either sets the value or leaves it empty, and an empty value ends in the invalid
  // list further down, for optional parameters too.
  if (given->is_null()) {
    // Never accepted, whatever the type.
  } else if (type.empty() || type == u"string") {
    const std::u16string text = text_of(given);
    if (!text.empty()) value = Json(utf16_to_utf8(text));
  } else if (type == u"boolean") {
    if (given->is_boolean()) {
      value = *given;
    } else if (const std::optional<bool> word = boolean_word(lowercase(text_of(given)))) {
      value = Json(*word);
    }
  } else if (type == u"integer" || type == u"number") {
    double number = json_number(given);
    // Truncation goes toward zero, so an integer parameter given 2.9 becomes 2 and -2.9 becomes
    // -2.
    if (std::isfinite(number)) value = Json(type == u"integer" ? std::trunc(number) : number);
  } else {
    value = *given;
  }

  if (value) {
    // The list is checked after conversion, so "yes" for a boolean is compared as true. An empty
    // list rejects every value.
    if (const Json* allowed = json_field(&parameter, "enum"); allowed != nullptr && allowed->is_array()) {
      bool listed = false;
      for (const Json& element : *allowed) listed = listed || element == *value;
      if (!listed) value.reset();
    }
  }
  if (!value) {
    invalid.push_back(name);
    return;
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 3.0 is stored as 3 while 2.5 stays a floating-point number. The limit lies below the largest
    // 64-bit signed integer, so the cast cannot overflow.
    if (std::trunc(number) == number && std::fabs(number) < kIntegerStoreLimit) {
      value = Json(static_cast<std::int64_t>(number));
    }
  }
  arguments[name] = std::move(*value);
}

std::optional<KindFailure> check_target_kind(std::u16string_view semantic, const Json* parameter, const Json* target,
                                             bool inventory, const Json& snapshot) {
  // These checks need a declared target parameter and do not apply to inventory targets. Being the
  // companion itself is tested first, so that reason wins over a type mismatch.
  if (parameter != nullptr && target != nullptr && !inventory) {
    const std::u16string declared = text_of(json_field(parameter, "type"));
    const Json* companion = as_object(json_field(&snapshot, "companion"));
    if (shares_identity_key(target, companion)) return KindFailure{"self_target", declared};
    // An actor-like target is refused for an "object" parameter even if it also carries object
    // tags, and it gets its own reason instead of the general mismatch.
    if (declared == u"object" && is_actor_like(target)) return KindFailure{"target_is_actor", declared};
    if (!declared.empty() && declared != u"entity") {
      if ((declared == u"actor" && !is_actor_like(target)) || (declared == u"object" && !is_object_like(target))) {
        return KindFailure{"target_type_mismatch", declared};
      }
    }
  }
  // From here the action's meaning decides, whether or not a parameter was declared and for
  // inventory targets as well.
  if (target == nullptr) return std::nullopt;
  if (semantic == u"loot" && !is_lootable_target(target)) {
    return KindFailure{"target_type_mismatch", u"container_or_corpse"};
  }
  if (semantic == u"eat" && !is_edible_target(target)) return KindFailure{"target_type_mismatch", u"edible_object"};
  if (semantic == u"use" && has_tag(target, u"book") && !has_tag(target, u"scroll")) {
    return KindFailure{"target_type_mismatch", u"usable_entity"};
  }
  if (semantic == u"pick_up" && has_tag(target, u"jaw_carry")) {
    return KindFailure{"fetch_only_target", u"inventory_pickup"};
  }
  return std::nullopt;
}

bool check_precondition(std::u16string_view name, PreconditionState& state) {
  const Json* target = state.target;
  if (name == u"target_exists") return target != nullptr;
  if (name == u"target_reachable") {
    // No target counts as reachable; its absence is left to target_exists. Otherwise an explicit
    // false on the entity or in its raw data is needed to fail.
    if (target == nullptr) return true;
    if (is_false_member(target, "reachable")) return false;
    return !is_false_member(json_field(target, "raw"), "reachable");
  }
  if (name == u"carrying_item") {
    if (state.semantic == u"give_item") return true;
    // Any one sign of a carried item is enough: a request for all matches, a held object in the
    // snapshot, an item already used, or a non-empty target label.
    return state.all_matches || is_true(json_path(&state.snapshot, "companion", "heldObject", "hasObject")) ||
           state.item_used || !state.target_label.empty();
  }
  // A precondition name not known here passes, so a new name in the catalogue has no effect until
  // it gets a branch.
  if (name != u"target_attackable") return true;

  const bool hostile = relation_hostile(target);
  const bool attack = state.action_id == "dog_attack";
  bool ordered = false;
  // An ordered attack on a non-hostile actor needs permission, an explicit target and enough
  // confidence for its grounding strategy, all together.
  if (attack && is_true(json_field(&state.context, "allowed")) && target != nullptr && kind_text(target) == u"actor" &&
      !hostile && !is_false_member(target, "isAlive") && is_true(json_field(&state.context, "explicitTarget"))) {
    const double confidence = json_number(json_field(&state.context, "confidence"));
    ordered = std::isfinite(confidence) &&
              strategy_permits_attack(text_of(json_field(&state.context, "strategy")), confidence);
  }
  // Prey needs no permission from the context, but ownership, as a member or as a tag, rules it
  // out.
  const bool prey = attack && target != nullptr && !is_false_member(target, "isAlive") &&
                    !is_true(json_field(target, "owned")) && !has_tag(target, u"owned") && has_tag(target, u"prey");
  // This demands a truthy isAlive, which is stricter than the not-false tests above, and it
  // applies to hostile targets too.
  const bool alive = json_truthy(json_field(target, "isAlive"));
  const bool holds = (hostile || ordered || prey) && alive;
  // The flags are written when the check holds and the target is not hostile. An ordered attack on
  // prey sets all three; a hostile target tagged as prey sets none.
  if (holds && !hostile) {
    state.arguments["targetWasNeutral"] = true;
    if (ordered) state.arguments["playerOrderedNeutralAttack"] = true;
    if (prey) state.arguments["huntedPrey"] = true;
  }
  return holds;
}

}  // namespace quorin::game::commands
