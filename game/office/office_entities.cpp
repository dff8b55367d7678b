/*
 * Finds entities of a turn state by key or by id and reads their labels. The look-ups go through
 * snapshot_entities, so a missing or malformed "entities" member behaves like an empty one.
 */
#include "game/office/office_entities.h"

#include "text/json_access.h"

namespace quorin::game {

using Json = nlohmann::ordered_json;

// The reference points into turn_state or to the static object, so it is valid only as long as the
// turn state it came from.
const Json& snapshot_entities(const Json& turn_state) noexcept {
  static const Json empty = Json::object();
  const Json* entities = find_member(turn_state, "entities");
  return entities && entities->is_object() ? *entities : empty;
}

const Json* entity_by_key(const Json& turn_state, std::string_view key) noexcept {
  return find_member(snapshot_entities(turn_state), key);
}

std::optional<std::string> office_entity_label(const Json* entity) {
  if (!entity) return std::nullopt;
  const Json* label = find_member(*entity, "label");
  if (!label || !label->is_string()) return std::nullopt;
  return label->get<std::string>();
}

std::optional<std::string> entity_key_by_id(const Json& turn_state, std::string_view id) {
  const Json& entities = snapshot_entities(turn_state);
  for (auto it = entities.begin(); it != entities.end(); ++it) {
    const Json* entity_id = find_member(it.value(), "id");
    // The type test must come first, because get_ref throws on a value that is not a string.
    if (entity_id && entity_id->is_string() && entity_id->get_ref<const std::string&>() == id) return it.key();
  }
  return std::nullopt;
}

}  // namespace quorin::game
