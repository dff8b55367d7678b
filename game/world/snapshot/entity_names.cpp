/*
 * Sorts name texts into usable names, form ids, internal identifiers and placeholder words, and
 * merges two records of one object on that basis. The merge asks is_usable_name whether the other
 * record's name may displace the one already held; other members only fill gaps. Patterns and word
 * sets come from the shared game_labels(), and no function here keeps state between calls.
 */
#include "game/world/snapshot/entity_names.h"

#include "game/world/snapshot/game_labels.h"
#include "text/text_convert.h"

#include <algorithm>
#include <utility>

namespace quorin::game {

bool is_form_id_text(std::u16string_view text) {
  const std::u16string_view trimmed = trim_utf16(text);
  if (trimmed.empty()) return false;
  const GameLabels& labels = game_labels();
  if (labels.bare_form_id_rule.test(trimmed)) return true;
  const TextMatch tail = labels.colon_form_id_rule.match(trimmed, 0);
  // The part captured after the colon must itself pass the bare rule, so a colon alone does not
  // make a text a form id.
  return tail.has(1) && labels.bare_form_id_rule.test(trimmed.substr(tail.start(1), tail.end(1) - tail.start(1)));
}

bool is_internal_name(std::u16string_view text) {
  const std::u16string_view trimmed = trim_utf16(text);
  // Form ids are ruled out first, so a text never counts as both a form id and an internal name.
  if (trimmed.empty() || is_form_id_text(trimmed)) return false;
  const GameLabels& labels = game_labels();
  return labels.editor_marker_rule.test(trimmed) || labels.code_identifier_rule.test(trimmed);
}

bool is_generic_word(std::u16string_view text) { return in_set(game_labels().generic_words, lowercase_string(text)); }

bool is_usable_name(const Json* value) {
  const std::u16string text = json_text(value, u"");
  return !text.empty() && !is_form_id_text(text) && !is_internal_name(text) && !is_generic_word(text);
}

bool merge_entity_record_into(Json& result, const Json* other) {
  static const std::u16string_view naming[] = {u"id", u"entityId", u"targetEntityId", u"name", u"refId", u"targetRefId", u"raw", u"game"};
  const auto names_record = [](const std::string& key) {
    for (const std::u16string_view k : naming) {
      if (std::equal(k.begin(), k.end(), key.begin(), key.end())) return true;
    }
    return false;
  };
  // Anything but an object is discarded here, and the result is then built from the other record
  // alone.
  if (!result.is_object()) result = Json::object();
  const std::u16string kind = json_text_lower(json_field(&result, "kind"));
  const Json* primary_tags = json_field(&result, "tags");
  // Copied before the loop inserts members, because a pointer into the object need not survive an
  // insertion.
  const Json own_tags = primary_tags != nullptr ? *primary_tags : Json();
  bool renamed = false;
  if (other != nullptr && other->is_object()) {
    for (const auto& [key, value] : other->items()) {
      if (key == "tags") continue;
      const Json* existing = json_field(&result, key.c_str());
      // A usable name replaces even a present one that is unusable: "0x0001306D" gives way to
      // "Pine Tree". If neither is usable, the test below still fills an absent name.
      if ((key == "name" || key == "baseName") && !is_usable_name(existing) && is_usable_name(&value)) {
        result[key] = value;
        renamed = renamed || names_record(key);
        continue;
      }
      if (!is_present(existing) && is_present(&value)) {
        result[key] = value;
        renamed = renamed || names_record(key);
      }
    }
  }
  const std::u16string other_kind = json_text_lower(json_field(other, "kind"));
  // An "environment" record and an "actor" record keep their tags apart though their other fields
  // merge; "item" and "object" still pool tags, as does a record without a kind.
  const bool environment_apart = !kind.empty() && !other_kind.empty() && kind != other_kind &&
                                 (kind == u"environment" || other_kind == u"environment");
  Texts other_tags;
  if (!environment_apart) {
    for (const Json& tag : array_or_empty(json_field(other, "tags"))) other_tags.push_back(json_text(&tag, u""));
  }
  const Texts merged = merge_text_lists(primary_tags != nullptr ? &own_tags : nullptr, other_tags);
  if (!merged.empty()) result["tags"] = texts_to_json_array(merged);
  return renamed;
}

Json merge_entity_record(const Json* primary, const Json* other) {
  Json result = primary != nullptr ? *primary : Json::object();
  merge_entity_record_into(result, other);
  return result;
}

std::u16string surface_material_label(std::u16string_view code) {
  static const std::pair<std::u16string_view, std::u16string_view> table[] = {
      {u"dirt", u"Bare Dirt"}, {u"mud", u"Mud"},       {u"grass", u"Grass"},   {u"stone", u"Bare Stone"},
      {u"rock", u"Bare Rock"}, {u"water", u"Water"},   {u"snow", u"Snow"},     {u"ice", u"Ice"},
      {u"sand", u"Sand"},      {u"wood", u"Wood"},     {u"metal", u"Metal"},   {u"cloth", u"Cloth"},
      {u"glass", u"Glass"},    {u"terrain", u"Open Ground"}, {u"distant_terrain", u"Distant Terrain"},
      {u"building", u"Building"},
  };
  for (const auto& [from, label] : table) {
    if (from == code) return std::u16string(label);
  }
  return {};
}

}  // namespace quorin::game
