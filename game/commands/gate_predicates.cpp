#include "game/commands/gate_predicates.h"

namespace quorin::game::commands {

bool is_enemy(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return false;
  if (has_tag(entity, u"enemy") || has_tag(entity, u"hostile")) return true;
  const Json* relation = json_field(entity, "relation");
  return relation != nullptr && relation->is_string() && relation->get_ref<const std::string&>() == "hostile";
}

}  // namespace quorin::game::commands
