/*
 * Builds the inventory, dialogue and pointing sections from raw game data. Inventory items pass
 * through normalize_entity and gain a few stock members, while the target and surface of a
 * pointing go through kept_entity_with_id, which merges in the other references and may drop them.
 * Inventory and dialogue yield a full section even from missing input, whereas pointing yields
 * JSON null when it has nothing to report. Several values are read from a local before it is moved
 * into the result, so the order of those steps matters.
 */
#include "game/world/snapshot/snapshot_sections.h"

#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/entity_text.h"
#include "game/world/snapshot/game_labels.h"
#include "game/world/snapshot/normalized_entity.h"
#include "game/world/snapshot/snapshot_values.h"

#include <cmath>

namespace quorin::game {
namespace {

Json held_object_record(const Json* raw_held) {
  const Json* held = as_object(raw_held);
  Json out = Json::object();
  // The id falls back to the target and then the base id, so an object known only by its base
  // still has one.
  out["id"] = utf8(json_text(first_truthy({json_field(held, "id"), json_field(held, "targetId"), json_field(held, "baseId")}), u""));
  out["baseId"] = utf8(json_text(json_field(held, "baseId"), u""));
  out["name"] = utf8(json_text(json_field(held, "name"), u""));
  out["kind"] = utf8(json_text(json_field(held, "kind"), u"item"));
  out["tags"] = texts_to_json_array(merge_text_lists(json_field(held, "tags"), {}));
  const bool has_object = is_true(json_field(held, "hasObject"));
  out["hasObject"] = has_object;
  // hasObject implies held, but a held flag alone leaves hasObject false.
  out["held"] = has_object || is_true(json_field(held, "held"));
  return out;
}

Json inventory_item(const Json& element) {
  const Json* item = as_object(&element);
  // Defaults go into a copy before normalising, because normalize_entity would leave a missing
  // source empty. An element that is not an object becomes an empty item, not a gap, so it still
  // counts as a record.
  Json copy = *item;
  copy["kind"] = utf8(json_text(json_field(item, "kind"), u"item"));
  copy["source"] = utf8(json_text(json_field(item, "source"), u"companion_inventory"));
  Json tags = Json::array();
  const Json* own = json_field(item, "tags");
  if (own != nullptr && own->is_array()) tags = *own;
  // Added without checking for duplicates: normalize_entity merges the tags, so an own tag "Item"
  // and this one end as a single "item".
  tags.push_back("item");
  tags.push_back("inventory");
  copy["tags"] = std::move(tags);
  Json record = normalize_entity(&copy, u"item");
  record["inventoryOwner"] = "companion";
  for (const char* key : {"count", "formType", "value", "weight"}) {
    // Read from the item itself, since the normalised record has no such members. An unknown
    // number becomes null, which keeps it apart from a real 0.
    record[key] = number_or_null(json_finite_number(json_field(item, key)));
  }
  record["questObject"] = is_true(json_field(item, "questObject"));
  record["pickupOrder"] = finite_or(json_field(item, "pickupOrder"), 0.0);
  return record;
}

}  // namespace

Json build_inventory_section(const Json* raw_inventory) {
  const Json* inventory = as_object(raw_inventory);
  Json items = Json::array();
  const Json& raw_items = array_or_empty(json_field(inventory, "items"));
  // At most the first 128 items are normalised: the work of one build stays bounded.
  for (std::size_t i = 0; i < raw_items.size() && i < kInventoryItemLimit; ++i) items.push_back(inventory_item(raw_items[i]));
  double counted = 0.0;
  for (const Json& item : items) {
    // The constant operator[] requires the member to exist. inventory_item writes "count" on each
    // record, and the type test then skips the null ones.
    const Json& count = item["count"];
    if (count.is_number()) counted += count.get<double>();
  }
  // Taken before items is moved into the section below. It stands in for stack totals the game did
  // not send: three items with counts 2, null and 5 give 3 stacks and a total count of 7.
  const double records = static_cast<double>(items.size());
  Json out = Json::object();
  out["source"] = utf8(json_text(json_field(inventory, "source"), u""));
  out["inventorySeq"] = finite_or(json_field(inventory, "inventorySeq"), 0.0);
  out["itemsKnown"] = is_true(json_field(inventory, "itemsKnown"));
  out["heldObject"] = held_object_record(json_field(inventory, "heldObject"));
  out["items"] = std::move(items);
  out["totalStacks"] = finite_or(json_field(inventory, "totalStacks"), records);
  out["includedStacks"] = finite_or(json_field(inventory, "includedStacks"), records);
  out["totalCount"] = finite_or(json_field(inventory, "totalCount"), counted);
  return out;
}

Json build_dialogue_section(const Json* raw_dialogue, const Json& ui) {
  const Json* dialogue = as_object(raw_dialogue);
  const Json* speaker = as_object(json_field(dialogue, "speaker"));

  Json options = Json::array();
  const Json* source = nullptr;
  // "choices" is consulted only when "options" is not truthy. A truthy "options" that is not an
  // array gives no options at all.
  if (json_truthy(json_field(dialogue, "options"))) {
    source = json_field(dialogue, "options");
  } else if (json_truthy(json_field(dialogue, "choices"))) {
    source = json_field(dialogue, "choices");
  }
  if (source != nullptr && source->is_array()) {
    // The limit counts accepted options, not positions, so blank entries do not use up places.
    for (std::size_t position = 0; position < source->size() && options.size() < kDialogueOptionLimit; ++position) {
      const Json& element = (*source)[position];
      const Json* text_value = element.is_string() ? &element : element.is_object() ? json_field(&element, "text") : nullptr;
      const std::u16string text = rule_cleaned_text(text_value, 160);
      std::u16string id;
      if (element.is_object()) {
        id = json_text(first_truthy({json_field(&element, "id"), json_field(&element, "topicId"),
                                        json_field(&element, "infoId"), json_field(&element, "formId")}),
                       u"");
      }
      // Either a text or an id is enough to keep an option, and only the one that exists is
      // written.
      if (text.empty() && id.empty()) continue;
      Json option = Json::object();
      const double index = json_number(json_field(&element, "index"));
      // The fallback is the position in the source list, not among the kept options: after one
      // skipped blank entry, the next option gets 1, so the numbers still point into the game's
      // own list.
      option["index"] = std::isfinite(index) ? index : static_cast<double>(position);
      if (!id.empty()) option["id"] = utf8(id);
      if (!text.empty()) option["text"] = utf8(text);
      options.push_back(std::move(option));
    }
  }

  Json speaker_record = Json::object();
  // The flat speakerId and speakerName take precedence over the nested speaker object.
  speaker_record["id"] = utf8(json_text(first_truthy({json_field(dialogue, "speakerId"), json_field(speaker, "id")}), u""));
  speaker_record["name"] = utf8(rule_cleaned_text(first_truthy({json_field(dialogue, "speakerName"), json_field(speaker, "name")}), 80));

  Json out = Json::object();
  // Listed options prove an open dialogue even when neither flag is set. This must be read before
  // options is moved into the section.
  out["active"] = is_true(json_field(dialogue, "active")) || is_true(json_field(&ui, "dialogueOpen")) || !options.empty();
  out["speaker"] = std::move(speaker_record);
  out["lastNpcLine"] = utf8(rule_cleaned_text(first_truthy({json_field(dialogue, "lastNpcLine"), json_field(dialogue, "lastLine"),
                                                               json_field(dialogue, "text"), json_field(dialogue, "npcLine")}),
                                              260));
  out["options"] = std::move(options);
  out["selectedOption"] = utf8(rule_cleaned_text(json_field(dialogue, "selectedOption"), 160));
  return out;
}

Json normalize_pointing(const Json* raw, const EntityRefs& references) {
  // Tested here as well as in the overload so that no reference index is built for nothing. The
  // nullptr returned converts to JSON null.
  if (raw == nullptr || !raw->is_object()) return nullptr;
  return normalize_pointing(raw, index_references(references));
}

Json normalize_pointing(const Json* raw, const ReferenceViews& references) {
  if (raw == nullptr || !raw->is_object()) return nullptr;
  const std::u16string ref_id = json_text(json_field(raw, "refId"), u"");
  const std::u16string kind = json_text(json_field(raw, "kind"), u"");

  const Json* raw_target = json_field(raw, "target");
  std::u16string target_kind = json_text(json_field(raw_target, "kind"), u"");
  // A target without a kind takes the pointing's kind, and "entity" if that is empty too.
  if (target_kind.empty()) target_kind = kind.empty() ? u"entity" : kind;
  std::optional<Json> target = kept_entity_with_id(raw_target, target_kind, references);
  // Only the name is blanked: the target keeps its id, and the label chosen below can move on to
  // the surface's name.
  if (target && is_generic_word(json_text(json_field(&*target, "name"), u""))) (*target)["name"] = "";

  const Json* raw_surface = json_field(raw, "surface");
  std::u16string surface_kind = json_text(json_field(raw_surface, "kind"), u"");
  if (surface_kind.empty()) surface_kind = u"environment";
  std::optional<Json> surface = kept_entity_with_id(raw_surface, surface_kind, references);
  if (surface) {
    Json& s = *surface;
    // The surface's own kind served only as the default for normalising; the section reports
    // "environment" whatever was sent.
    s["kind"] = "environment";
    if (is_generic_word(json_text(json_field(&s, "name"), u""))) s["name"] = "";
    Texts marked;
    for (const Json& tag : array_or_empty(json_field(&s, "tags"))) {
      std::u16string text = json_text(&tag, u"");
      // Only marker words survive, which also removes other tags added by normalising. The
      // material is then appended: "surface", "wall", "wet" with material "stone" becomes
      // "surface", "wet", "stone".
      if (in_set(game_labels().surface_marker_words, lowercase_string(text))) marked.push_back(std::move(text));
    }
    Texts further;
    const std::u16string material = json_text(json_field(&s, "material"), u"");
    if (!material.empty()) further.push_back(material);
    Json marked_array = texts_to_json_array(marked);
    s["tags"] = texts_to_json_array(merge_text_lists(&marked_array, further));
  }

  const Json* point = json_field(raw, "point");
  // A label, distance or confidence alone is not enough; without a kind, reference id, point,
  // target or surface there is no pointing.
  if (kind.empty() && ref_id.empty() && !target && !surface && !json_truthy(point)) return nullptr;

  std::u16string label = json_text(json_field(raw, "label"), u"");
  // An unfit label gives way to the target's name, then the surface's. This has to follow the
  // blanking of generic names and precede the moves at the end, since both names are read in
  // place.
  if (label.empty() || is_form_id_text(label) || is_internal_name(label) || is_generic_word(label)) {
    const Json* target_name = target ? json_field(&*target, "name") : nullptr;
    const Json* surface_name = surface ? json_field(&*surface, "name") : nullptr;
    label = json_text(first_truthy({target_name, surface_name}), u"");
  }

  const auto copy_if_truthy = [](const Json* value) { return json_truthy(value) ? *value : Json(nullptr); };
  const Json* reachable = json_field(raw, "reachable");
  Json out = Json::object();
  out["kind"] = utf8(kind);
  out["label"] = utf8(label);
  out["category"] = utf8(json_text(json_field(raw, "category"), u""));
  out["material"] = utf8(json_text(json_field(raw, "material"), u""));
  out["refId"] = utf8(ref_id);
  out["baseId"] = utf8(json_text(json_field(raw, "baseId"), u""));
  out["distance"] = number_or_null(json_finite_number(json_field(raw, "distance")));
  // Reachable unless a boolean false was sent.
  out["reachable"] = reachable != nullptr && reachable->is_boolean() ? reachable->get<bool>() : true;
  out["confidence"] = finite_or(json_field(raw, "confidence"), 0.0);
  out["source"] = utf8(json_text(json_field(raw, "source"), u""));
  out["point"] = copy_if_truthy(point);
  out["origin"] = copy_if_truthy(json_field(raw, "origin"));
  out["direction"] = copy_if_truthy(json_field(raw, "direction"));
  out["target"] = target ? std::move(*target) : Json(nullptr);
  out["surface"] = surface ? std::move(*surface) : Json(nullptr);
  return out;
}

}  // namespace quorin::game
