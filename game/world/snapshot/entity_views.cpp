#include "game/world/snapshot/entity_views.h"

#include "game/world/snapshot/entity_identity.h"
#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/game_labels.h"
#include "game/world/snapshot/normalized_entity.h"
#include "text/text_convert.h"

namespace quorin::game {

bool keep_entity(const Json* entity) {
  if (entity == nullptr || entity->is_null()) return false;
  const Json* name = json_field(entity, "name");
  if (name == nullptr || name->is_null()) name = json_field(entity, "baseName");
  if (name != nullptr && name->is_null()) name = nullptr;
  const std::u16string text = name == nullptr ? std::u16string() : std::u16string(trim_utf16(json_to_text(name)));
  if (text.empty() || !is_internal_name(text)) return true;
  const Json* hostile = json_field(entity, "isHostile");
  if (hostile != nullptr && hostile->is_boolean() && hostile->get<bool>()) return true;
  if (json_text_lower(json_field(entity, "relation")) == u"hostile") return true;
  const Json* threat = json_field(entity, "threat");
  if (threat != nullptr && threat->is_number() && threat->get<double>() > 0) return true;
  if (threat != nullptr && threat->is_string()) {
    const std::u16string word = json_text_lower(threat);
    if (!word.empty() && word != u"none") return true;
  }
  return false;
}

Json merge_entity_views(const Json* entity, const EntityRefs& references) {
  Json merged = entity != nullptr ? *entity : Json();
  for (const Json* other : references) {
    if (other == nullptr || other == entity) continue;
    if (is_same_object(&merged, other)) merged = merge_entity_record(&merged, other);
  }
  return merged;
}

Json strip_attention_tags(const Json* entity) {
  Json copy = entity != nullptr ? *entity : Json();
  const Json* tags = json_field(&copy, "tags");
  if (tags == nullptr || !tags->is_array()) return copy;
  const WordSet& attention = game_labels().focus_forward_words;
  Json kept = Json::array();
  for (const Json& tag : *tags) {
    if (!in_set(attention, json_text_lower(&tag))) kept.push_back(tag);
  }
  if (kept.size() < tags->size()) copy["tags"] = std::move(kept);
  return copy;
}

std::optional<Json> kept_entity_with_id(const Json* entity, std::u16string_view default_kind,
                                        const EntityRefs& references) {
  if (entity == nullptr || !entity->is_object()) return std::nullopt;
  const Json merged = merge_entity_views(entity, references);
  if (!keep_entity(&merged)) return std::nullopt;
  Json record = normalize_entity(&merged, default_kind);
  if (json_text(json_field(&record, "id"), u"").empty()) return std::nullopt;
  return record;
}

}  // namespace quorin::game
