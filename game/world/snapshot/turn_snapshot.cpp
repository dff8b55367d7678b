/*
 * Turns one loosely shaped world message into a snapshot with a fixed layout, filling in defaults
 * where the game gave nothing usable. It first picks its inputs, since one fact may sit in several
 * places of the message, then settles the held object, the combat target and the current target.
 * One index over the referenced entities lets records of the same thing be merged before they are
 * normalised. Assembly comes last and draws on these shared results. The working pointers refer
 * into the message or into local copies, so both must stay in place until the end.
 */
#include "game/world/snapshot/turn_snapshot.h"

#include "game/world/snapshot/entity_identity.h"
#include "game/world/snapshot/entity_tags.h"
#include "game/world/snapshot/entity_text.h"
#include "game/world/snapshot/entity_views.h"
#include "game/world/snapshot/game_labels.h"
#include "game/world/snapshot/normalized_entity.h"
#include "game/world/snapshot/snapshot_sections.h"
#include "game/world/snapshot/snapshot_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace quorin::game {
namespace {

// Every element of a member read as an array.
std::vector<const Json*> as_list(const Json* value) {
  // The pointers refer to the elements themselves, nulls included, so the list is good only while
  // the message stands unchanged.
  std::vector<const Json*> out;
  const Json& array = array_or_empty(value);
  out.reserve(array.size());
  for (const Json& element : array) out.push_back(&element);
  return out;
}

std::string text_of(const Json* value, std::u16string_view fallback = u"") { return utf8(json_text(value, fallback)); }

// Clamps to 0..1 and gives 0 for anything unusable: 1.7 gives 1 and -0.2 gives 0. NaN fails the
// comparison, while infinity, capped to 1, is caught by testing the uncapped number.
double fraction(const Json* value) {
  const double number = json_number(value);
  const double capped = std::min(number, 1.0);
  return capped > 0.0 && std::isfinite(number) ? capped : 0.0;
}

// Health may be a plain value or an object with a percent member, read on a scale of 0 to 1, so
// 0.4 stays and 3 becomes 1. A number that is not finite counts as full health, unlike in
// fraction, which gives 0.
double health_fraction(const Json* health) {
  const Json* percent = json_field(health, "percent");
  const Json* source = health != nullptr && health->is_object() && percent != nullptr && !percent->is_null() ? percent : health;
  const double h = json_number(source);
  return std::isfinite(h) ? std::clamp(h, 0.0, 1.0) : 1.0;
}

// NaN fails the comparison, so an unreadable level, like zero or a negative one, leaves the member
// out; readers must allow for its absence.
void put_level(Json& out, const Json* level) {
  const double n = json_number(level);
  if (n > 0) out["level"] = n;
}

// The kind text of an entity, or the fallback when it has none.
std::u16string own_kind(const Json* entity, std::u16string_view fallback) { return json_text(json_field(entity, "kind"), fallback); }

// The entity's own kind goes before the fallback here, whereas kept_list passes the caller's kind
// for each element.
Json normalized_or_null(const Json* entity, std::u16string_view fallback_kind) {
  if (!json_truthy(entity)) return nullptr;
  return normalize_entity(entity, own_kind(entity, fallback_kind));
}

// Elements that keep_entity rejects are left out, so length and positions can differ from the
// game's list.
Json kept_list(const std::vector<const Json*>& list, std::u16string_view kind) {
  Json out = Json::array();
  for (const Json* element : list) {
    if (keep_entity(element)) out.push_back(normalize_entity(element, kind));
  }
  return out;
}

// ref_form_id takes an entity, so the bare value is wrapped in one that has only targetRefId.
// Without a usable id the result is null, not 0.
Json form_ref_number(const Json* value) {
  if (value == nullptr) return nullptr;
  Json holder = Json::object();
  holder["targetRefId"] = *value;
  const FormId id = ref_form_id(&holder);
  return id ? Json(static_cast<double>(*id)) : Json(nullptr);
}

// A text is taken as it stands. In an object, a name or kind that is one of the location label
// words is passed over, and the rain and snow flags are the last resort; rain wins when both are
// set.
std::u16string weather_word(const Json* weather) {
  if (weather != nullptr && weather->is_string()) return json_text(weather, u"");
  const Json* w = as_object(weather);
  const WordSet& places = game_labels().location_label_words;
  for (const char* key : {"name", "kind"}) {
    const std::u16string text = json_text(json_field(w, key), u"");
    if (!text.empty() && !in_set(places, lowercase(text))) return text;
  }
  if (is_true(json_field(w, "isRaining"))) return u"rain";
  if (is_true(json_field(w, "isSnowing"))) return u"snow";
  return {};
}

// Puts the date and the hour on one running scale on which each month takes 31 days: year 0, month
// 1, day 2, hour 5 gives 5 + 24 * (2 + 31 * 1) = 797. When the scene has a time member, gameHours
// is not consulted, even if the hour is unreadable and the result is 0.
double game_hours(const Json* scene) {
  if (json_field(scene, "time") == nullptr) {
    const auto hours = json_finite_number(json_field(scene, "gameHours"));
    return hours ? *hours : 0.0;
  }
  const Json* time = as_object(json_field(scene, "time"));
  const double h = json_number(json_field(time, "hour"));
  if (!std::isfinite(h)) return 0.0;
  const auto part = [&](const char* key) { return finite_or(json_field(time, key), 0.0); };
  return h + 24.0 * (part("day") + 31.0 * (part("month") + 12.0 * part("year")));
}

Json background_words(const Json* scene, const Json* world) {
  const Json* source = first_present({json_field(scene, "background"), json_field(scene, "ambiance"), json_field(world, "background")});
  Texts pieces;
  if (source != nullptr && source->is_string()) {
    pieces = split_by_rule(json_to_text(source), game_labels().list_separator_rule);
  } else if (source != nullptr && source->is_array()) {
    // A list may mix texts and objects; an element of another type adds an empty piece, which the
    // loop below skips.
    for (const Json& element : *source) {
      if (element.is_string()) {
        pieces.push_back(json_to_text(&element));
      } else if (element.is_object()) {
        pieces.push_back(json_text_lower(first_present({json_field(&element, "label"), json_field(&element, "name")})));
      } else {
        pieces.emplace_back();
      }
    }
  }
  Texts words;
  for (const std::u16string& piece : pieces) {
    // The limit is on distinct words kept, so empty pieces and repeats do not use up any of the
    // eight places.
    if (words.size() >= 8) break;
    std::u16string word = lowercase_string(piece);
    if (word.empty() || contains_text(words, word)) continue;
    words.push_back(std::move(word));
  }
  return texts_to_json_array(words);
}

}  // namespace

Json build_turn_snapshot(const Json& world_value, double now) {
  // Sections are carried on as pointers that can be dereferenced: combat, for one, is used below
  // without a null test, so as_object has to give an object even for a missing member.
  const Json* world = as_object(&world_value);
  // 1. Sections.
  const Json* player = as_object(json_field(world, "player"));
  const Json* companion = as_object(json_field(world, "companion"));
  const Json* body = as_object(json_field(world, "companionBody"));
  const Json* inventory_root = as_object(json_field(world, "companionInventory"));
  const Json* scene = as_object(json_field(world, "scene"));
  const Json* focus = as_object(json_field(world, "focus"));
  const Json* actors = as_object(json_field(world, "actors"));
  const Json* objects = as_object(json_field(world, "objects"));
  const Json* quest = as_object(json_field(world, "quest"));
  const Json* crime = as_object(json_field(world, "crime"));
  const Json* ui_in = as_object(json_field(world, "ui"));
  const Json* attention_in = as_object(first_truthy({json_field(companion, "attention"), json_field(world, "companionAttention")}));

  // 2. Inventory.
  const Json* inventory_source =
      json_field(world, "companionInventory") != nullptr ? inventory_root : as_object(json_field(companion, "inventory"));
  // The source was chosen by presence: companionInventory shuts out companion.inventory even when
  // it does not hold an object.
  Json inventory = build_inventory_section(inventory_source);

  // 3. Held record.
  const Json* body_record = nullptr;
  // A record that has an object, from the body first and then from companionInventory, outranks
  // companion.heldObject.
  if (is_true(json_path(body, "heldObject", "hasObject"))) {
    body_record = json_field(body, "heldObject");
  } else if (is_true(json_path(inventory_root, "heldObject", "hasObject"))) {
    body_record = json_field(inventory_root, "heldObject");
  }
  const Json* own_record = as_object(json_field(companion, "heldObject"));
  const Json* held_record = body_record != nullptr ? as_object(body_record) : own_record;
  // A body or inventory record counts as reported unless it is marked believed, while the
  // companion's own record must itself say both reported and hasObject. TurnContext clears the
  // held object unless both flags are true in the snapshot, so this decides whether the record
  // survives there.
  const bool reported = body_record != nullptr ? !is_true(json_field(held_record, "believed"))
                                               : is_true(json_field(own_record, "reported")) &&
                                                     is_true(json_field(own_record, "hasObject"));
  const std::u16string held_kind = json_text(json_field(held_record, "kind"), u"item");
  const bool has_object = is_true(json_field(held_record, "hasObject"));

  // 4. Interface and dialogue.
  Json ui = Json::object();
  for (const auto& [key, alias] : {std::pair{"gamePaused", "isGamePaused"}, std::pair{"showingMenus", "isShowingMenus"},
                                   std::pair{"itemMenuOpen", "isItemMenuOpen"}, std::pair{"modalMenuOpen", "isModalMenuOpen"},
                                   std::pair{"dialogueOpen", "isDialogueOpen"}}) {
    ui[key] = json_flag_either(ui_in, key, alias);
  }
  // Takes the finished flags in ui, so it has to follow the loop above. Its active member must be
  // a boolean, since get<bool> below throws on anything else.
  Json dialogue = build_dialogue_section(json_field(world, "dialogue"), ui);

  // 5. Suppressions.
  Texts suppressions;
  {
    std::unordered_set<std::u16string> seen;  // a long list stays linear
    for (const Json* element : as_list(json_field(world, "suppressions"))) {
      std::u16string text = json_text(element, u"");
      if (!text.empty() && seen.insert(text).second) suppressions.push_back(std::move(text));
    }
  }
  const bool in_dialogue = is_true(json_field(player, "isInDialogue")) || ui["dialogueOpen"].get<bool>() ||
                           dialogue["active"].get<bool>();
  // With a dialogue open, showingMenus alone does not count as a menu; an item menu or a modal
  // menu counts either way.
  const bool in_menu = is_true(json_field(player, "isInMenu")) || ui["itemMenuOpen"].get<bool>() ||
                       ui["modalMenuOpen"].get<bool>() || (ui["showingMenus"].get<bool>() && !ui["dialogueOpen"].get<bool>());
  // The game's own list may already have these words, so they go through add_unique_text: a
  // message that sends "menu" while the item menu is open still yields it once.
  if (ui["gamePaused"].get<bool>()) add_unique_text(suppressions, u"game_paused");
  if (in_dialogue) add_unique_text(suppressions, u"player_dialogue");
  if (in_menu) add_unique_text(suppressions, u"menu");
  if (json_truthy(json_field(player, "isSneaking")) || json_truthy(json_field(companion, "isSneaking"))) {
    add_unique_text(suppressions, u"sneak_context");
  }

  // 6. Focus inputs and lists.
  const Json* look_target = first_truthy({json_field(focus, "lookTarget"), json_field(world, "lookTarget")});
  const Json* look_surface = first_truthy({json_field(focus, "lookSurface"), json_field(world, "lookSurface")});
  const Json* held_item = first_truthy({json_field(focus, "heldItem"), json_field(world, "heldItem"), json_field(player, "heldItem")});
  const Json* pointing = first_present({json_field(focus, "pointing"), json_field(world, "pointing")});
  const Json* pointing_object = as_object(pointing);
  const Json* hand_pointing = as_object(json_field(focus, "handPointing"));
  const Json* hands_in = as_object(json_field(player, "hands"));
  const std::vector<const Json*> forward = as_list(json_field(focus, "forwardTargets"));
  const std::vector<const Json*> nearby_actors = as_list(first_truthy({json_field(actors, "nearby"), json_field(world, "nearbyActors")}));
  const std::vector<const Json*> attackers = as_list(json_field(actors, "recentAttackers"));
  const std::vector<const Json*> nearby_objects =
      as_list(first_truthy({json_field(objects, "nearby"), json_field(world, "nearbyObjects")}));
  const std::vector<const Json*> guards = as_list(first_truthy({json_field(crime, "nearbyGuards"), json_field(world, "nearbyGuards")}));

  // 7. Combat target.
  const Json* combat = as_object(json_field(body, "combatTarget"));
  // An empty or missing body record gives way to the companion's whole combatTarget.
  if (combat->empty()) combat = as_object(json_field(companion, "combatTarget"));
  // The id and the reference below are searched for separately, so when the body record has just
  // one of them, the other can still come from the companion.
  const std::u16string combat_id = json_text(
      first_truthy({json_field(combat, "id"), json_field(combat, "targetEntityId"), json_field(companion, "combatTargetEntityId"),
                    json_path(companion, "combatTarget", "targetEntityId"), json_path(companion, "combatTarget", "id")}),
      u"");
  const Json combat_ref = form_ref_number(first_present(
      {json_field(combat, "targetRefId"), json_field(combat, "refId"), json_field(companion, "combatTargetRefId"),
       json_path(companion, "combatTarget", "targetRefId"), json_path(companion, "combatTarget", "refId")}));
  const std::u16string combat_id_lower = lowercase(combat_id);
  // The player is recognised by a flag, by id in any letter case, so that "Skyrim:Player" counts,
  // or by the reference number 20.
  const bool target_is_player = is_true(json_field(companion, "targetIsPlayer")) || is_true(json_field(combat, "targetIsPlayer")) ||
                                combat_id_lower == u"player" || combat_id_lower == u"skyrim:player" ||
                                (combat_ref.is_number() && combat_ref.get<double>() == 20.0);
  const bool fighting_player = is_true(json_field(companion, "isInCombat")) && target_is_player;
  // Declared outside the block because combat_actor may point at its value until assembly;
  // resetting or reassigning it after the search below would leave that pointer stale.
  std::optional<Json> combat_entity;
  if (!combat_ref.is_null() || !combat_id.empty()) {
    Json entity = *combat;
    entity["id"] = utf8(combat_id);
    entity["targetRefId"] = combat_ref;
    entity["kind"] = text_of(json_field(combat, "kind"));
    entity["tags"] = texts_to_json_array(merge_text_lists(json_field(combat, "tags"), {}));
    combat_entity = std::move(entity);
  }
  const Json* combat_actor = nullptr;
  if (combat_entity) {
    // A matching nearby actor is preferred to the bare combat record. That record stands in only
    // when its own kind is actor; otherwise combat_actor stays null and combatTarget is written as
    // null.
    for (const Json* element : nearby_actors) {
      if (is_same_object(element, &*combat_entity)) {
        combat_actor = element;
        break;
      }
    }
    if (combat_actor == nullptr && json_text_lower(json_field(&*combat_entity, "kind")) == u"actor") combat_actor = &*combat_entity;
  }

  // 8. Retreat and current target.
  const bool retreating = is_true(json_field(body, "isRetreating")) || is_true(json_field(body, "isLowHealth")) ||
                          is_true(json_field(companion, "isRetreating")) || is_true(json_field(companion, "isLowHealth"));
  const Json* own_current = json_field(companion, "currentTarget");
  const Json* current_target = nullptr;
  // A fight with the player leaves no current target, even if the companion names one. Otherwise
  // the companion's own target wins, and a retreat, which low health alone is enough to signal,
  // falls back on combat_actor, which can be null.
  if (!fighting_player) {
    if (json_truthy(own_current)) {
      current_target = own_current;
    } else if (retreating) {
      current_target = combat_actor;
    }
  }
  // Selects the distance written as distanceToTarget: the body's distance to the combat target
  // when retreating from a combat actor with no target of the companion's own, the companion's
  // distanceToTarget in other cases.
  const bool retreating_from_combat = combat_actor != nullptr && retreating && !json_truthy(own_current);

  // 9. Reference list.
  EntityRefs references = {current_target,
                           json_field(attention_in, "target"),
                           look_target,
                           look_surface,
                           held_item,
                           json_field(pointing_object, "target"),
                           json_path(hand_pointing, "left", "target"),
                           json_path(hand_pointing, "right", "target"),
                           json_path(hands_in, "left", "grabbedItem"),
                           json_path(hands_in, "left", "equippedItem"),
                           json_path(hands_in, "right", "grabbedItem"),
                           json_path(hands_in, "right", "equippedItem")};
  // A new source of entities has to join this list if its details are to reach the merged views;
  // the steps below look things up only through the index built from it.
  for (const auto* list : {&forward, &nearby_actors, &attackers, &nearby_objects, &guards}) {
    references.insert(references.end(), list->begin(), list->end());
  }
  // Absent and falsy entries go before indexing, so index_references gets truthy pointers only.
  // The index must be ready before pointing, hands and merged views, which all read it.
  references.erase(std::remove_if(references.begin(), references.end(), [](const Json* e) { return !json_truthy(e); }),
                   references.end());
  const ReferenceViews views = index_references(references);

  // 10. Pointing.
  Json pointing_record = normalize_pointing(pointing, views);

  // 11. Hands and held candidate.
  Json hands = Json::object();
  for (const char* key : {"left", "right"}) {
    const Json* hand = json_field(hands_in, key);
    if (hand == nullptr) continue;
    // Three cases stay distinguishable: a hand the game did not send has no member, one that is
    // not an object is null, and any other has a full record.
    if (!hand->is_object()) {
      hands[key] = nullptr;
      continue;
    }
    Json record = Json::object();
    record["hand"] = key;
    for (const char* item : {"grabbedItem", "equippedItem"}) {
      const Json* raw_item = json_field(hand, item);
      std::optional<Json> kept = kept_entity_with_id(raw_item, own_kind(raw_item, u"item"), views);
      record[item] = kept ? std::move(*kept) : Json(nullptr);
    }
    record["source"] = text_of(json_field(hand, "source"), u"quorin_vr_hands");
    record["at"] = finite_or(json_field(hand, "at"), 0.0);
    hands[key] = std::move(record);
  }
  // A null hand counts too. If the message has only a left hand and it is null, the block below
  // runs, finds nothing grabbed and sets held_item aside, so focus.heldItem becomes null.
  const bool has_hands = !hands.empty();
  std::optional<Json> held_candidate_copy;
  const Json* held_candidate = held_item;
  if (has_hands) {
    std::vector<const Json*> collected;
    for (const char* key : {"left", "right"}) {
      const Json* grabbed = json_path(&hands, key, "grabbedItem");
      if (grabbed == nullptr || grabbed->is_null()) continue;
      bool seen = false;
      // One object grabbed with both hands is collected once, so it still qualifies as the single
      // held item.
      for (const Json* other : collected) seen = seen || is_same_object(grabbed, other);
      if (!seen) collected.push_back(grabbed);
    }
    held_candidate = nullptr;
    // Two different objects leave the candidate null rather than favouring a hand. Equipped items
    // play no part in this choice.
    if (collected.size() == 1) {
      held_candidate_copy = *collected[0];
      held_candidate = &*held_candidate_copy;
    }
  }

  // 12. Merged views.
  std::optional<Json> look_entity;
  if (look_target != nullptr) look_entity = merge_entity_views(look_target, views);
  std::optional<Json> held_entity;
  if (held_candidate != nullptr) held_entity = merge_entity_views(held_candidate, views);

  // 13. Place.
  const std::u16string location_name = display_name(first_truthy({json_field(scene, "location"), json_field(world, "location")}));
  const std::u16string cell_name = display_name(first_truthy({json_field(scene, "cell"), json_field(world, "cell")}));
  const bool interior = is_true(json_field(scene, "isInterior")) || is_true(json_path(scene, "cell", "isInterior"));
  // Indoors the cell name is written as scene.location: location "Village" with cell "Mill" gives
  // "Mill" in an interior and "Village" outside. locationId still comes from the location itself.
  const std::u16string place = interior && !cell_name.empty() ? cell_name : location_name;

  // 14. Assembly.
  Json out = Json::object();
  out["version"] = 1;
  out["gameId"] = text_of(json_field(world, "gameId"), u"unknown");
  out["seq"] = finite_or(json_field(world, "seq"), 0.0);
  // A message without a usable time takes the caller's now instead.
  out["at"] = finite_or(json_field(world, "at"), now);

  Json scene_out = Json::object();
  scene_out["location"] = utf8(place);
  scene_out["cell"] = utf8(cell_name);
  scene_out["worldspace"] = utf8(display_name(json_field(scene, "worldspace")));
  // When the value chosen here is an object, first_form_id does not read the separate locationId,
  // so this choice also settles where the id may come from. The cell below works the same way.
  const Json* location_value = json_field(scene, "location") != nullptr ? json_field(scene, "location") : json_field(world, "location");
  scene_out["locationId"] = utf8(first_form_id(location_value, json_field(scene, "locationId")));
  const Json* cell_value = json_field(scene, "cell") != nullptr ? json_field(scene, "cell") : json_field(world, "cell");
  scene_out["cellId"] = utf8(first_form_id(cell_value, json_field(scene, "cellId")));
  scene_out["worldspaceId"] = utf8(first_form_id(json_field(scene, "worldspace"), json_field(scene, "worldspaceId")));
  scene_out["weather"] = utf8(weather_word(json_field(scene, "weather")));
  scene_out["timeOfDay"] = text_of(first_present({json_path(scene, "time", "timeOfDay"), json_field(scene, "timeOfDay")}));
  scene_out["gameHours"] = game_hours(scene);
  scene_out["background"] = background_words(scene, world);
  scene_out["isInterior"] = interior;
  scene_out["danger"] = fraction(json_field(scene, "danger"));
  out["scene"] = std::move(scene_out);

  Json player_out = Json::object();
  player_out["name"] = text_of(json_field(player, "name"));
  player_out["race"] = text_of(json_field(player, "race"));
  player_out["sex"] = text_of(first_truthy({json_field(player, "sex"), json_field(player, "gender")}));
  player_out["combatTargetEntityId"] = text_of(first_truthy({json_field(player, "combatTargetEntityId"),
                                                             json_path(player, "combatTarget", "targetEntityId"),
                                                             json_path(player, "combatTarget", "id")}));
  player_out["combatTargetRefId"] = form_ref_number(first_present({json_field(player, "combatTargetRefId"),
                                                                   json_path(player, "combatTarget", "targetRefId"),
                                                                   json_path(player, "combatTarget", "refId")}));
  player_out["health"] = health_fraction(json_field(player, "health"));
  put_level(player_out, json_field(player, "level"));
  player_out["isSneaking"] = is_true(json_field(player, "isSneaking"));
  player_out["isInCombat"] = is_true(json_field(player, "isInCombat"));
  player_out["isInDialogue"] = in_dialogue;
  player_out["isInMenu"] = in_menu;
  player_out["isWeaponDrawn"] = is_true(json_field(player, "isWeaponDrawn"));
  for (const char* key : {"forward", "position"}) {
    const Json* value = json_field(player, key);
    player_out[key] = json_truthy(value) ? *value : Json(nullptr);
  }
  // Left out when the game sent no hand at all, so readers can tell that from hands that hold
  // nothing.
  if (has_hands) player_out["hands"] = hands;
  out["player"] = std::move(player_out);

  // Presence decides, so a false from the body overrides a true from the companion. The retreating
  // flag above is wider and accepts either source.
  const auto body_first = [&](const char* key) {
    return json_field(body, key) != nullptr ? json_field(body, key) : json_field(companion, key);
  };
  // Controls the two members below: a combat target that was not resolved to an actor, outside a
  // fight with the player, goes out with an empty id and a null reference.
  const bool has_combat = combat_actor != nullptr || fighting_player;
  Json companion_out = Json::object();
  companion_out["id"] = text_of(json_field(companion, "id"));
  companion_out["refId"] = text_of(first_truthy({json_field(companion, "refId"), json_path(companion, "game", "skyrim", "refId")}));
  const FormId companion_ref = ref_form_id(companion);
  companion_out["targetRefId"] = companion_ref ? Json(static_cast<double>(*companion_ref)) : Json(nullptr);
  companion_out["combatTargetEntityId"] = has_combat ? utf8(combat_id) : std::string();
  companion_out["combatTargetRefId"] = has_combat ? combat_ref : Json(nullptr);
  companion_out["health"] = health_fraction(json_field(companion, "health"));
  put_level(companion_out, json_field(companion, "level"));
  companion_out["mode"] = text_of(json_field(companion, "mode"), u"normal");
  companion_out["bodyMode"] =
      text_of(json_field(body, "mode") != nullptr ? json_field(body, "mode") : json_field(companion, "bodyMode"));
  companion_out["commandMode"] = number_or_null(json_finite_number(json_field(companion, "commandMode")));
  const Json* following = json_field(companion, "isFollowing");
  // Following is the default: only a boolean false from the game turns it off, while null, a
  // number or text gives true.
  companion_out["isFollowing"] = following != nullptr && following->is_boolean() ? following->get<bool>() : true;
  for (const char* key : {"isWaiting", "isSneaking", "isInCombat", "isHostile"}) companion_out[key] = is_true(json_field(companion, key));
  companion_out["targetIsPlayer"] = target_is_player;
  companion_out["isHostileToPlayer"] = fighting_player;
  companion_out["isInWater"] = is_true(json_field(companion, "isInWater"));
  Json distance = nullptr;
  // Takes the first usable distance, body before companion. Null and empty text are skipped before
  // conversion, and values below 0 or from 1000000 up are refused after it: a body value of -1 and
  // a companion value of 350 give 350.
  for (const Json* value : {json_field(body, "distanceToPlayer"), json_field(companion, "distanceToPlayer")}) {
    if (value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) continue;
    const double d = json_number(value);
    if (std::isfinite(d) && d >= 0 && d < 1000000) {
      distance = d;
      break;
    }
  }
  companion_out["distanceToPlayer"] = distance;
  for (const char* key : {"recentlyHit", "isLowHealth", "isRetreating"}) companion_out[key] = is_true(body_first(key));
  companion_out["retreatReason"] = text_of(body_first("retreatReason"));
  companion_out["combatTarget"] = combat_actor != nullptr ? normalize_entity(combat_actor, u"actor") : Json(nullptr);
  companion_out["currentAction"] = text_of(json_field(body, "activeAction") != nullptr ? json_field(body, "activeAction")
                                                                                       : json_field(companion, "currentAction"));
  companion_out["currentTarget"] =
      current_target != nullptr ? normalize_entity(current_target, own_kind(current_target, u"entity")) : Json(nullptr);
  companion_out["distanceToTarget"] = number_or_null(json_finite_number(
      retreating_from_combat ? json_field(body, "distanceToCombatTarget") : json_field(companion, "distanceToTarget")));
  for (const char* key : {"isRestrained", "isKeepingOffset", "isSpeaking", "isListening", "isAmbientAllowed"}) {
    companion_out[key] = is_true(json_field(companion, key));
  }
  Json held = Json::object();
  // The base id is the last fallback, so id and baseId can be equal in the result.
  held["id"] = text_of(first_truthy({json_field(held_record, "id"), json_field(held_record, "targetId"), json_field(held_record, "baseId")}));
  held["baseId"] = text_of(json_field(held_record, "baseId"));
  held["name"] = text_of(json_field(held_record, "name"));
  held["kind"] = utf8(held_kind);
  // Edible tags are worked out only when the record has an object; otherwise the list is made from
  // the record's own tags alone.
  held["tags"] = texts_to_json_array(merge_text_lists(json_field(held_record, "tags"), has_object ? edible_tags(held_record, held_kind) : Texts{}));
  held["origin"] = text_of(json_field(held_record, "origin"));
  held["hasObject"] = has_object;
  held["held"] = has_object || is_true(json_field(held_record, "held"));
  held["believed"] = is_true(json_field(held_record, "believed"));
  held["reported"] = reported;
  companion_out["heldObject"] = std::move(held);
  companion_out["inventory"] = std::move(inventory);
  Json attention = Json::object();
  attention["source"] = text_of(json_field(attention_in, "source"), u"none");
  attention["confidence"] = fraction(json_field(attention_in, "confidence"));
  attention["commandMode"] = number_or_null(json_finite_number(json_field(attention_in, "commandMode")));
  attention["commandModeName"] = text_of(json_field(attention_in, "commandModeName"));
  attention["target"] = normalized_or_null(json_field(attention_in, "target"), u"entity");
  companion_out["attention"] = std::move(attention);
  out["companion"] = std::move(companion_out);

  Json focus_out = Json::object();
  // keep_entity judges the merged view, so details found in other references count in the
  // decision. The held item below is not put to this test.
  focus_out["lookTarget"] = look_entity && keep_entity(&*look_entity)
                                ? normalize_entity(&*look_entity, own_kind(&*look_entity, u"entity"))
                                : Json(nullptr);
  focus_out["lookSurface"] = normalized_or_null(look_surface, u"environment");
  focus_out["heldItem"] = held_entity ? normalize_entity(&*held_entity, own_kind(&*held_entity, u"item")) : Json(nullptr);
  Json forward_out = Json::array();
  for (const Json* element : forward) {
    // Merging comes before the test, unlike in kept_list, which tests and normalises the raw
    // element.
    const Json merged = merge_entity_views(element, views);
    if (keep_entity(&merged)) forward_out.push_back(normalize_entity(&merged, u"entity"));
  }
  focus_out["forwardTargets"] = std::move(forward_out);
  focus_out["pointing"] = std::move(pointing_record);
  // Hand pointing reaches the snapshot only through the reference list; its
  // slots stay null so readers find each hand the game named.
  Json hand_slots = Json::object();
  for (const char* key : {"left", "right"}) {
    if (json_field(hand_pointing, key) != nullptr) hand_slots[key] = nullptr;
  }
  if (!hand_slots.empty()) focus_out["handPointing"] = std::move(hand_slots);
  out["focus"] = std::move(focus_out);

  Json actors_out = Json::object();
  actors_out["nearby"] = kept_list(nearby_actors, u"actor");
  actors_out["recentAttackers"] = kept_list(attackers, u"actor");
  out["actors"] = std::move(actors_out);
  Json objects_out = Json::object();
  objects_out["nearby"] = kept_list(nearby_objects, u"object");
  out["objects"] = std::move(objects_out);

  Json quest_out = Json::object();
  const Json* selected = first_truthy({json_field(quest, "selected"), json_field(world, "selectedQuest")});
  const Json* active = first_truthy({json_field(quest, "active"), json_field(world, "activeQuest")});
  // Quest values are copied as the game sent them, without normalising, so readers must cope with
  // whatever shape they have.
  quest_out["selected"] = selected != nullptr ? *selected : Json(nullptr);
  quest_out["active"] = active != nullptr ? *active : Json(nullptr);
  const Json* own_active = json_field(quest, "active");
  // Supplies only the default for the status text, and looks at the quest section alone: a quest
  // known just from world.selectedQuest gives "none" when no status is sent. An empty active list
  // or object does not count as a quest.
  const bool questing = json_truthy(json_field(quest, "selected")) ||
                        (own_active != nullptr && (own_active->is_array() || own_active->is_object()) && !own_active->empty());
  std::u16string status;
  // completed outranks failed when both are set, and either outranks the status text.
  if (is_true(json_field(quest, "completed"))) {
    status = u"completed";
  } else if (is_true(json_field(quest, "failed"))) {
    status = u"failed";
  } else {
    status = lowercase(json_text(json_field(quest, "status"), questing ? u"active" : u"none"));
  }
  quest_out["status"] = utf8(status);
  // This function sees a single message and has no earlier state to compare it with, so it writes
  // no transitions.
  quest_out["transition"] = nullptr;
  quest_out["transitions"] = Json::array();
  out["quest"] = std::move(quest_out);

  Json crime_out = Json::object();
  crime_out["isTrespassing"] = is_true(json_field(crime, "isTrespassing"));
  crime_out["isObserved"] = is_true(json_field(crime, "isObserved"));
  crime_out["detectionRisk"] = fraction(json_field(crime, "detectionRisk"));
  Json guards_out = Json::array();
  // Guards are not passed through keep_entity, so the result has one entry for each element of the
  // list.
  for (const Json* guard : guards) guards_out.push_back(normalize_entity(guard, u"actor"));
  crime_out["nearbyGuards"] = std::move(guards_out);
  out["crime"] = std::move(crime_out);

  // Both values are moved only now because their flags are read further up; after the move they
  // could no longer be relied on.
  out["ui"] = std::move(ui);
  out["dialogue"] = std::move(dialogue);
  out["suppressions"] = texts_to_json_array(suppressions);
  return out;
}

}  // namespace quorin::game
