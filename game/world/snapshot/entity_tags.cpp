/*
 * Works out an entity's display name and its derived tags from its JSON record. Naming tries the
 * record's own names, then a table of known base forms, then the surface material, and ends in a
 * class label that always yields text. Tagging starts from a book list supplied by the caller, in
 * the shape book_tags returns, and appends further words in a fixed order. The two paths share the
 * rules of game_labels() but do not call each other.
 */
#include "game/world/snapshot/entity_tags.h"

#include "game/world/snapshot/entity_identity.h"
#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/entity_text.h"
#include "game/world/snapshot/game_labels.h"
#include "text/text_convert.h"

#include <cmath>
#include <unordered_map>

namespace quorin::game {
namespace {

// The base name as the normaliser reads it.
std::u16string base_name_of(const Json* raw) {
  // The first truthy value wins, so a nested name counts only when the entity's own base name is
  // missing or empty.
  for (const Json* value : {json_field(raw, "baseName"), json_path(raw, "game", "skyrim", "baseName"),
                            json_path(json_field(raw, "raw"), "game", "skyrim", "baseName")}) {
    if (json_truthy(value)) return json_text(value, u"");
  }
  return {};
}

// Keys must be spelled the way form_key returns them, with eight lower-case hexadecimal digits; an
// entry written "A731C" would never be found.
const std::unordered_map<std::u16string, std::u16string>& base_form_names() {
  static const std::unordered_map<std::u16string, std::u16string> table = {
      {u"0001306d", u"Pine Tree"},          {u"00018a02", u"Pine Tree"},
      {u"0004b016", u"Pine Tree"},          {u"0004fbb0", u"Pine Tree"},
      {u"00051126", u"Pine Tree"},          {u"0009daa0", u"Pine Shrub"},
      {u"0009daa1", u"Snowy Pine Shrub"},   {u"0009daa2", u"Snowy Pine Shrub"},
      {u"0009daa3", u"Pine Shrub"},         {u"000a731c", u"Dead Shrub"},
      {u"000a731d", u"Snowy Dead Shrub"},   {u"000b927d", u"Dead Pine Tree"},
      {u"000bcf33", u"Snowberries"},        {u"000bcf34", u"Snowberries"},
      {u"000bcf3a", u"Purple Mountain Flower"}, {u"000bcf3c", u"Red Mountain Flower"},
      {u"000bcf3d", u"Blue Mountain Flower"},   {u"000bcf3e", u"Red Mountain Flower"},
      {u"000bcf3f", u"Blue Mountain Flower"},   {u"000b91f0", u"Thistle"},
      {u"000b91f8", u"Purple Mountain Flower"}, {u"000bb947", u"Tundra Cotton"},
      {u"000bb948", u"Juniper"},            {u"000bb949", u"Jazbay Grapes"},
      {u"000bb94a", u"Canis Root"},         {u"000bb94b", u"Deathbell"},
      {u"000bb94c", u"Deathbell"},          {u"000bb94d", u"Dragon's Tongue"},
      {u"000bb94e", u"Dragon's Tongue"},    {u"000bb94f", u"Hanging Moss"},
      {u"000bb950", u"Hanging Moss"},       {u"000bb951", u"Hanging Moss"},
      {u"000bb952", u"Leek"},               {u"000bb953", u"Wheat"},
  };
  return table;
}

// The book test's name text: raw "name", one space, the base name.
std::u16string book_name_text(const Json* raw) { return json_text(json_field(raw, "name"), u"") + u" " + base_name_of(raw); }

// The order of the tests is the priority, because kind and tags are checked together at each step.
// A record of kind "actor" tagged "dead" becomes "Unknown Actor", not "Unknown Corpse", and an
// "item" tagged "container" becomes "Container". The last return keeps the label from being empty.
std::u16string class_label(const Json* work) {
  const std::u16string k = json_text_lower(json_field(work, "kind"));
  const Texts tags = entity_tags(work);
  const auto tag = [&](std::u16string_view t) { return contains_text(tags, t); };
  if (k == u"plant" || tag(u"plant")) return u"Wild Plant";
  if (tag(u"flora")) return u"Wild Plant";
  if (k == u"tree" || tag(u"tree")) return u"Tree";
  if (k == u"actor" || tag(u"actor") || tag(u"npc")) return u"Unknown Actor";
  if (k == u"activator" || tag(u"activator") || tag(u"usable")) return u"Usable Object";
  if (k == u"container" || tag(u"container")) return u"Container";
  if (k == u"door" || tag(u"door")) return u"Door";
  if (k == u"furniture" || tag(u"furniture")) return u"Furniture";
  if (k == u"corpse" || tag(u"corpse") || tag(u"dead")) return u"Unknown Corpse";
  if (k == u"item" || tag(u"item")) return u"Item";
  if (k == u"object" || tag(u"object")) return u"Object";
  if (k == u"environment" || tag(u"surface")) return u"Surface";
  return u"Unknown";
}

}  // namespace

Texts book_tags(const Json* raw, std::u16string_view lower_kind) {
  if (lower_kind == u"actor") return {};
  const Json* nested = json_field(raw, "raw");
  std::optional<double> form_type;
  for (const Json* value : {json_path(raw, "game", "skyrim", "formType"), json_path(nested, "game", "skyrim", "formType"),
                            json_field(raw, "formType"), json_field(nested, "formType")}) {
    // Only null or absent values let the search go on. The first other value ends it, and if that
    // is not a finite number the form type stays unset and the name decides.
    if (value == nullptr || value->is_null()) continue;
    const double number = json_number(value);
    if (std::isfinite(number)) form_type = number;
    break;
  }
  const GameLabels& labels = game_labels();
  const std::u16string name = book_name_text(raw);
  bool book = false;
  if (form_type) {
    // A known form type decides alone: 27 makes a book whatever the name says, while 26 makes none
    // even if the name reads like a journal. Without a type, both the kind and the name must fit.
    book = *form_type == 27;
  } else {
    book = (lower_kind == u"object" || lower_kind == u"entity" || lower_kind == u"item") && labels.readable_rule.test(name);
  }
  if (!book) return {};
  Texts tags = {u"item", u"book"};
  const std::pair<const TextRule*, const char16_t*> kinds[] = {{&labels.journal_rule, u"journal"},
                                                               {&labels.diary_rule, u"diary"},
                                                               {&labels.letter_rule, u"letter"},
                                                               {&labels.note_rule, u"note"},
                                                               {&labels.scroll_rule, u"scroll"}};
  // The rules are independent, so a name matching both the journal and the note rule gains both
  // words after "item" and "book".
  for (const auto& [rule, word] : kinds) {
    if (rule->test(name)) tags.emplace_back(word);
  }
  return tags;
}

std::u16string choose_entity_name(const Json* work) {
  // A. Own names; a generic word is only held as a fallback.
  std::u16string fallback;
  for (const char* key : {"name", "baseName"}) {
    const std::u16string text = json_text(json_field(work, key), u"");
    if (text.empty() || is_form_id_text(text) || is_internal_name(text)) continue;
    if (!is_generic_word(text)) return text;
    // The first generic word is kept for use after the base form and material steps have failed;
    // "pointed location" is never kept, so such a record can fall through to its class label.
    if (fallback.empty() && lowercase(text) != u"pointed location") fallback = text;
  }
  // B. Known base forms.
  const Json* raw = json_field(work, "raw");
  // The four base id places yield one candidate, the first truthy one, so an id absent from the
  // table hides those behind it. Names are listed too, because a name skipped above as a form id
  // can still lead to a table entry here.
  std::vector<const Json*> candidates = {
      first_truthy({json_field(work, "baseId"), json_path(work, "game", "skyrim", "baseId"), json_field(raw, "baseId"),
                       json_path(raw, "game", "skyrim", "baseId")}),
      json_field(work, "targetBaseId"),
      json_field(work, "name"),
      json_field(work, "baseName"),
      json_field(work, "id"),
      json_field(work, "targetEntityId"),
      json_field(work, "refId"),
  };
  if (raw != nullptr && raw->is_object()) {
    candidates.push_back(json_field(raw, "name"));
    candidates.push_back(json_field(raw, "baseName"));
    candidates.push_back(json_field(raw, "id"));
  }
  const auto& table = base_form_names();
  for (const Json* candidate : candidates) {
    const std::u16string key = form_key(candidate);
    if (key.empty()) continue;
    const auto found = table.find(key);
    if (found != table.end()) return found->second;
  }
  // C. Material.
  std::u16string material = surface_material_label(json_text_lower(json_field(work, "material")));
  // The material member goes before the tags, and among the tags the first known surface wins:
  // "large", "stone", "wood" gives "Bare Stone".
  if (material.empty()) {
    const Json* tags = json_field(work, "tags");
    if (tags != nullptr && tags->is_array()) {
      for (const Json& tag : *tags) {
        material = surface_material_label(json_text_lower(&tag));
        if (!material.empty()) break;
      }
    }
  }
  if (!material.empty()) return material;
  // D, E.
  if (!fallback.empty()) return fallback;
  return class_label(work);
}

Texts edible_tags(const Json* raw, std::u16string_view kind) {
  if (kind == u"environment" || kind == u"actor") return {};
  const GameLabels& labels = game_labels();
  // The id is tested as well as the name, so a surface whose name sounds like food gets no food
  // tags.
  if (labels.surface_label_rule.test(json_text(json_field(raw, "id"), u""))) return {};
  if (labels.food_name_rule.test(entity_name_text(raw))) return {u"food", u"edible"};
  return {};
}

DerivedTags derive_entity_tags(const Json* raw, std::u16string_view kind, std::u16string_view relation,
                               const Texts& book) {
  const GameLabels& labels = game_labels();
  const std::u16string name = entity_name_text(raw);
  DerivedTags out;
  Texts& tags = out.tags;
  // Everything below appends without checking for duplicates, so a book of kind "item" carries
  // "item" twice. Code that needs distinct tags has to reduce the list itself.
  tags = book;
  if (kind == u"actor") {
    // Prey is tested first and also receives "animal"; a name matching both rules is therefore
    // tagged as prey.
    if (labels.prey_animal_rule.test(name)) {
      tags.insert(tags.end(), {u"animal", u"prey"});
    } else if (labels.beast_animal_rule.test(name)) {
      tags.emplace_back(u"animal");
    }
  }
  for (std::u16string& tag : edible_tags(raw, kind)) tags.push_back(std::move(tag));
  // A household item gets neither the toy tags nor "giftable", though it may already have food
  // tags. The two inner tests are separate, so one name can earn both groups.
  if (kind != u"environment" && kind != u"actor" && !labels.surface_label_rule.test(json_text(json_field(raw, "id"), u"")) &&
      !labels.household_item_rule.test(name)) {
    if (labels.plaything_rule.test(name)) tags.insert(tags.end(), {u"fetchable", u"toy", u"plaything"});
    if (labels.valuable_rule.test(name)) tags.emplace_back(u"giftable");
  }
  if (json_truthy(json_field(raw, "isHostile")) || relation == u"hostile") tags.insert(tags.end(), {u"enemy", u"hostile"});
  const std::pair<const char*, const char16_t*> flags[] = {{"isGuard", u"guard"},         {"isInCombat", u"combatant"},
                                                           {"isWeaponDrawn", u"armed"},   {"isSpellcaster", u"spellcaster"},
                                                           {"isCasting", u"casting"}};
  for (const auto& [key, tag] : flags) {
    if (json_truthy(json_field(raw, key))) tags.emplace_back(tag);
  }
  if (!kind.empty()) tags.emplace_back(kind);
  const Json* material = first_truthy({json_field(raw, "material"), json_field(raw, "surface"), json_field(raw, "surfaceKind")});
  const std::u16string word = json_text_lower(material);
  // The word is taken whole or not at all: one of 21 UTF-16 units is dropped, not shortened. A
  // rejected material does not lead to a second try with "surface", since the choice was made
  // above.
  if (!word.empty() && word.size() <= 20 && labels.plain_label_rule.test(word) && !in_set(labels.placeholder_label_words, word)) {
    out.material = word;
    tags.push_back(word);
  }
  const std::u16string gender = json_text_lower(first_truthy({json_field(raw, "gender"), json_field(raw, "sex")}));
  if (gender == u"female" || gender == u"male") tags.push_back(gender);
  // Ownership needs a JSON boolean true in either member, a stricter test than the truthiness used
  // for the flags above.
  if (json_flag_either(raw, "owned", "isOwned")) tags.emplace_back(u"owned");
  const Json* nested = json_field(raw, "raw");
  // The call order ranks the sources, because the list is later cut to two. If "weaponTypes"
  // already gives two kinds, a third from "equippedWeapons" or the nested record is lost.
  entity_weapon_types(out.weapon_types, json_field(raw, "weaponTypes"));
  entity_weapon_types(out.weapon_types, json_field(raw, "equippedWeapons"));
  if (nested != nullptr && nested->is_object()) {
    entity_weapon_types(out.weapon_types, json_field(nested, "weaponTypes"));
    entity_weapon_types(out.weapon_types, json_field(nested, "equippedWeapons"));
  }
  // The cut comes before the copy into the tags, so both lists hold the same weapon kinds.
  if (out.weapon_types.size() > 2) out.weapon_types.resize(2);
  tags.insert(tags.end(), out.weapon_types.begin(), out.weapon_types.end());
  return out;
}

}  // namespace quorin::game
