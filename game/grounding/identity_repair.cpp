/*
 * Maps a target onto a present entity by comparing identifiers, base forms or names.
 * repair_surface_target always returns a finished record, falling back to the target itself, while
 * find_identity_repair returns the matching candidates and leaves the choice among several to the
 * caller. In both, the pool of present entities is filtered by what the step wants before
 * identities are compared.
 */
#include "game/grounding/identity_repair.h"

#include "game/commands/command_tables.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/focus_candidates.h"
#include "game/grounding/live_records.h"
#include "game/world/snapshot/entity_identity.h"
#include "text/text_convert.h"

#include <unordered_set>

namespace quorin::game::grounding {

namespace {

std::u16string base_key(const Json* entity) {
  return lowercase(json_text(first_truthy({json_field(entity, "baseId"), json_path(entity, "game", "skyrim", "baseId")}), u""));
}

}  // namespace

// Trims and lower-cases the ids so that keys of two records can be compared as plain text; an
// entity without ids gives an empty list, which matches nothing.
Texts identity_keys(const Json* entity) {
  Texts keys;
  for (const std::u16string& id : target_entity_ids(entity)) {
    std::u16string key = lowercase(trim_utf16(id));
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

Json make_target_resolution(const Json* target, std::u16string_view strategy, const EntityList& candidates,
                            double confidence) {
  Json record = Json::object();
  // Target and candidates are copied by value, so the record may outlive the request that holds
  // the originals.
  record["target"] = target != nullptr ? *target : Json(nullptr);
  record["confidence"] = confidence;
  record["strategy"] = utf8(strategy);
  Json list = Json::array();
  for (const Json* c : candidates) {
    if (c != nullptr) list.push_back(*c);
  }
  record["candidates"] = std::move(list);
  return record;
}

Json repair_surface_target(GroundingRequest& request, const Json* target, const EntityList& further,
                           const Json* step) {
  const Json* owner = resolve_surface_owner(request, target);
  if (owner != target) return make_target_resolution(owner, u"surfaceEntityRepair", {owner, target}, 0.96);
  // Reached when the owner lookup gave back the target itself. A shared base id is tried first,
  // and the display name only when no fitting entity shares that id; with several left, the
  // nearest wins and ties keep pool order.
  if (step_wants_item(step) && commands::surface_id_rule().test(member_text(target, "id"))) {
    const Json* snapshot = &request.snapshot();
    EntityList pool = {json_path(snapshot, "focus", "lookTarget")};
    for (const Json& e : array_or_empty(json_path(snapshot, "focus", "forwardTargets"))) pool.push_back(&e);
    for (const Json& e : array_or_empty(json_path(snapshot, "objects", "nearby"))) pool.push_back(&e);
    pool.insert(pool.end(), further.begin(), further.end());
    EntityList fitting;
    for (const Json* e : unique_entities(pool)) {
      const Json* own = resolve_surface_owner(request, e);
      if (target_fits_item_step(own, step)) fitting.push_back(own);
    }
    EntityList chosen;
    if (const std::u16string key = base_key(target); !key.empty()) {
      for (const Json* e : fitting) {
        if (base_key(e) == key) chosen.push_back(e);
      }
    }
    if (chosen.empty()) {
      if (const std::u16string name = lowercase(entity_display_name(target)); !name.empty()) {
        for (const Json* e : fitting) {
          if (lowercase(entity_display_name(e)) == name) chosen.push_back(e);
        }
      }
    }
    stable_sort_by_distance(chosen);
    if (!chosen.empty()) {
      return make_target_resolution(chosen.front(), u"surfaceObjectRepair", {chosen.front(), target}, 0.96);
    }
  }
  return make_target_resolution(target, u"targetEntityId", {target}, 0.96);
}

IdentityRepair find_identity_repair(GroundingRequest& request, const Json* target, const Json* step) {
  const std::u16string target_category = entity_category(target);
  const bool attack_or_protect = step_is_attack(step) || step_is_protect(step);
  const bool item_step = step_wants_item(step);
  std::unordered_set<std::u16string> seen;
  EntityList accepted;
  for (const Json* u : focus_candidates(request)) {
    const std::u16string category = entity_category(u);
    // An unknown category on either side passes; only two known and different ones rule a
    // candidate out.
    if (!target_category.empty() && !category.empty() && category != target_category) continue;
    if (!target_fits_step(u, step)) continue;
    if (attack_or_protect) {
      if (category != u"actor" || is_false(json_field(u, "isAlive"))) continue;
    } else if (item_step && !target_fits_item_step(u, step)) {
      continue;
    }
    if (item_step && commands::form_reference_rule().test(entity_label(u))) continue;
    const Texts keys = identity_keys(u);
    bool repeated = false;
    // One shared key is enough to drop a later candidate, and only accepted ones record their
    // keys: after keys a and b, a candidate with b and c is dropped, and one with c alone is still
    // accepted.
    for (const std::u16string& k : keys) repeated = repeated || seen.count(k) != 0;
    if (repeated) continue;
    seen.insert(keys.begin(), keys.end());
    accepted.push_back(u);
  }
  IdentityRepair repair;
  const Texts target_keys = identity_keys(target);
  if (!target_keys.empty()) {
    for (const Json* u : accepted) {
      for (const std::u16string& k : identity_keys(u)) {
        if (contains_text(target_keys, k)) {
          repair.matches.push_back(u);
          // Stops at the first shared key so that a candidate is listed once.
          break;
        }
      }
    }
    if (!repair.matches.empty()) {
      repair.strategy = u"identity_alias";
      return repair;
    }
  }
  // Used only when no id matched, since different entities can share a base form; all of them then
  // end up in matches. The strategy is assigned only together with at least one match.
  if (const FormId base = base_form_id(target); base) {
    for (const Json* u : accepted) {
      if (base_form_id(u) == base) repair.matches.push_back(u);
    }
    if (!repair.matches.empty()) repair.strategy = u"same_base_form";
  }
  return repair;
}

}  // namespace quorin::game::grounding
