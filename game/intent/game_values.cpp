/*
 * Reads loosely typed world JSON as comparable text and judges from an entity's kind and tags
 * whether it can be drunk or used. The kind test builds on the lower-casing reader and the tag
 * reader, while the id reader keeps letter case, so ids compare exactly. Absent values end as
 * empty text or an empty list.
 */
#include "game/intent/game_values.h"

#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>

namespace quorin::game {

std::u16string json_to_lower_text(const Json* value) {
  const std::u16string text = json_to_text(value);
  return lowercase(trim_utf16(text));
}

std::u16string entity_id_text(const Json* value) {
  if (value == nullptr) return {};
  if (value->is_string() || value->is_number()) return std::u16string(trim_utf16(json_to_text(value)));
  if (!value->is_object()) return {};
  for (const char* key : {"id", "targetEntityId", "entityId", "refId"}) {
    const auto it = value->find(key);
    // The first key present ends the search: {"id": null, "refId": "a1"} gives "" and not "a1",
    // and use_target_is_grounded then skips that entity.
    if (it != value->end()) return std::u16string(trim_utf16(json_to_text(&*it)));
  }
  return {};
}

std::vector<std::u16string> entity_tag_texts(const Json* value) {
  std::vector<std::u16string> out;
  const Json* tags = json_field(value, "tags");
  if (tags == nullptr || !tags->is_array()) return out;
  for (const Json& tag : *tags) out.push_back(json_to_lower_text(&tag));
  return out;
}

bool entity_is_kind(const Json* entity, std::u16string_view verb) {
  const std::u16string kind =
      entity != nullptr && entity->is_object() ? json_to_lower_text(json_field(entity, "kind")) : std::u16string();
  const std::vector<std::u16string> tags = entity_tag_texts(entity);
  // Whole tags are compared, so a tag "healing potion" does not count as "potion".
  const auto tagged = [&](std::u16string_view a, std::u16string_view b) {
    return std::any_of(tags.begin(), tags.end(), [&](const std::u16string& t) { return t == a || t == b; });
  };
  const bool drinkable = kind == u"potion" || kind == u"drinkable" || tagged(u"potion", u"drinkable");
  const bool usable = kind == u"activator" || kind == u"usable" || tagged(u"activator", u"usable");
  if (verb == u"activate") return usable;
  if (verb == u"consume" || verb == u"drink" || verb == u"quaff") return drinkable;
  // An entity with neither kind nor tags fails here for every verb.
  return drinkable || usable;
}

}  // namespace quorin::game
