#include "game/grounding/target_keys.h"

#include "game/commands/command_tables.h"
#include "game/commands/gate_predicates.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/identity_repair.h"
#include "game/world/snapshot/entity_identity.h"
#include "text/text_convert.h"

namespace quorin::game::grounding {

Json no_identity_replacement_reason() { return "no_current_identity_replacement"; }
Json recent_continuity_repair_type() { return "recent_target_continuity"; }

Json candidate_summary(const Json* entity) {
  Json summary = Json::object();
  summary["id"] = utf8(json_text(first_truthy_member(entity, {"id", "refId"}), u""));
  summary["name"] = utf8(entity_display_name(entity));
  return summary;
}

Json candidate_ambiguity(const EntityList& entities, std::u16string_view reason) {
  Json ambiguity = Json::object();
  ambiguity["reason"] = utf8(reason);
  Json list = Json::array();
  for (const Json* e : entities) list.push_back(candidate_summary(e));
  ambiguity["candidates"] = std::move(list);
  return ambiguity;
}

std::optional<Json> repair_form_referent(GroundingRequest& request, const Json* target, const Json* step) {
  if (!step_wants_item(step)) return std::nullopt;
  const std::u16string label = entity_label(target);
  if (!commands::form_reference_rule().test(label)) return std::nullopt;
  const IdentityRepair ir = find_identity_repair(request, target, step);
  const std::u16string look_label = entity_label(json_path(&request.snapshot(), "focus", "lookTarget"));
  const Json* chosen = nullptr;
  bool narrowed = false;
  if (ir.matches.size() == 1) {
    chosen = ir.matches.front();
  } else if (ir.matches.size() >= 2 && !look_label.empty()) {
    EntityList kept;
    for (const Json* m : ir.matches) {
      if (match_entity_text(m, look_label)) kept.push_back(m);
    }
    if (kept.size() == 1) {
      chosen = kept.front();
      narrowed = true;
    }
  }
  auto repair = [&](const Json* c, Json evidence, Json confidence) {
    Json r = Json::object();
    r["type"] = "form_referent_to_live_ref";
    r["original"] = utf8(label);
    r["interpreted"] = utf8(entity_display_name(c));
    r["targetId"] = utf8(entity_label(c));
    r["evidence"] = std::move(evidence);
    r["confidence"] = std::move(confidence);
    return r;
  };
  if (chosen != nullptr) {
    Json record = make_target_resolution(chosen, u"", {chosen}, 0);
    record.erase("confidence");
    record.erase("strategy");
    record["ambiguous"] = false;
    record["repair"] = repair(chosen, utf8(ir.strategy + (narrowed ? u"+look_target" : u"")), 0.9);
    return record;
  }
  if (ir.matches.empty()) {
    Json record = Json::object();
    record["target"] = nullptr;
    record["candidates"] = Json::array();
    record["ambiguous"] = false;
    record["repair"] = repair(nullptr, no_identity_replacement_reason(), 0);
    return record;
  }
  Json record = Json::object();
  record["target"] = nullptr;
  Json list = Json::array();
  for (const Json* m : ir.matches) list.push_back(*m);
  record["candidates"] = std::move(list);
  record["ambiguous"] = true;
  record["ambiguity"] = candidate_ambiguity(ir.matches, u"multiple_live_identity_replacements");
  return record;
}

Json resolve_target_key(GroundingRequest& request, std::u16string_view key) {
  const std::u16string k(trim_utf16(key));
  if (k.empty()) return nullptr;
  const Json* e = request.context.find_entity(k);
  if (e == nullptr) e = find_snapshot_entity(&request.snapshot(), k);
  if (e != nullptr) {
    if (is_live_actor(e) && !is_companion(request, e) && !is_player(request.context, e)) {
      return make_target_resolution(e, u"targetEntityId", {e}, 0.96);
    }
    return nullptr;
  }
  const Json* m = request.context.find_mention(k);
  if (m == nullptr || !is_live_actor(m) || is_companion(request, m) || is_player(request.context, m) ||
      !commands::is_enemy(m)) {
    return nullptr;
  }
  if (request.context.mention_age(k) > 5000) return nullptr;
  Json record = make_target_resolution(m, u"recentHostileGrace", {m}, 0.9);
  Json repair = Json::object();
  repair["type"] = recent_continuity_repair_type();
  repair["original"] = utf8(k);
  repair["interpreted"] = utf8(entity_display_name(m));
  repair["targetId"] = utf8(json_text(first_truthy_member(m, {"id", "targetEntityId", "refId"}), u""));
  repair["evidence"] = fresh_recent_hostile_evidence();
  repair["confidence"] = 0.9;
  record["repair"] = std::move(repair);
  return record;
}

}  // namespace quorin::game::grounding
