/*
 * Turns the combat target ids in the snapshot's player entry into an entity, asking the turn
 * context, then its mentions, then the snapshot, and building a minimal actor when all three miss.
 * Whatever the source, the entity must pass the same final test.
 */
#include "game/grounding/combat_target.h"

#include "game/grounding/entity_kinds.h"
#include "game/world/snapshot/entity_identity.h"

namespace quorin::game::grounding {

const Json* player_combat_target(GroundingRequest& request) {
  const Json* player = json_field(&request.snapshot(), "player");
  if (player == nullptr || !player->is_object()) return nullptr;
  // ref_form_id takes an object, so the player's reference is copied into a probe under the member
  // name "targetRefId".
  Json probe = Json::object();
  const Json* given_ref = json_field(player, "combatTargetRefId");
  probe["targetRefId"] = given_ref != nullptr ? *given_ref : Json(nullptr);
  const FormId ref = ref_form_id(&probe);
  std::u16string key = member_text(player, "combatTargetEntityId");
  // The entity id wins; the reference only builds a key when that id is empty.
  if (key.empty()) {
    const std::u16string hex = hex_text(ref);
    if (!hex.empty()) key = u"entity:skyrim:" + hex;
  }
  if (key.empty()) return nullptr;
  const Json* entity = request.context.find_entity(key);
  if (entity == nullptr) entity = request.context.find_mention(key);
  if (entity == nullptr) entity = find_snapshot_entity(&request.snapshot(), key);
  if (entity == nullptr) {
    Json made = Json::object();
    made["id"] = utf8(key);
    made["targetEntityId"] = utf8(key);
    made["targetRefId"] = ref ? Json(static_cast<double>(*ref)) : Json(nullptr);
    made["kind"] = "actor";
    made["name"] = "";
    made["tags"] = Json::array({"actor"});
    made["isAlive"] = true;
    made["source"] = "player_combat_target";
    // The request keeps the made-up actor, because the returned pointer must outlive this
    // function's locals.
    entity = request.keep(std::move(made));
  }
  if (is_live_actor(entity) && !is_companion(request, entity) && !is_player(request.context, entity)) return entity;
  return nullptr;
}

}  // namespace quorin::game::grounding
