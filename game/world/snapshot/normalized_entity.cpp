/*
 * Turns one raw entity into a record with settled defaults, leaving the input unchanged. Kind and
 * relation are resolved first because tag derivation needs both; ids and base name follow, and the
 * display name is chosen from a working copy. The record is then filled member by member, with the
 * small helpers above normalize_entity bounding health and threat and settling reachability.
 */
#include "game/world/snapshot/normalized_entity.h"

#include "game/world/snapshot/entity_identity.h"
#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/entity_tags.h"
#include "game/world/snapshot/entity_text.h"
#include "game/world/snapshot/snapshot_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin::game {
namespace {

bool boolean_or(const Json* value, bool fallback) {
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

Json form_number(FormId id) { return id ? Json(static_cast<double>(*id)) : Json(nullptr); }

double health_of(const Json* raw) {
  const Json* health = json_field(raw, "health");
  const Json* percent = json_field(health, "percent");
  const Json* source = nullptr;
  // Health may be an object with "percent" or a bare value. The result is a fraction from 0 to 1:
  // 0.35 stays, -0.2 becomes 0, and a number that is not finite counts as full health.
  if (health != nullptr && health->is_object() && percent != nullptr && !percent->is_null()) {
    source = percent;
  } else if (health != nullptr && !health->is_null()) {
    source = health;
  }
  const double h = json_number(source);
  return std::isfinite(h) ? std::clamp(h, 0.0, 1.0) : 1.0;
}

double threat_of(const Json* raw) {
  const Json* threat = json_field(raw, "threat");
  double t = 0.0;
  if (threat != nullptr && threat->is_number()) {
    t = threat->get<double>();
  } else {
    // Text is tried as a word first and as a number second: "High" gives 0.8 from the table, while
    // "0.45" is not listed and goes to parse_number.
    const std::u16string word = json_text_lower(threat);
    if (word.empty()) return 0.0;
    static const std::pair<std::u16string_view, double> words[] = {
        {u"none", 0},   {u"trivial", 0.1}, {u"low", 0.3},     {u"minor", 0.3},     {u"moderate", 0.6}, {u"medium", 0.6},
        {u"high", 0.8}, {u"severe", 0.85}, {u"critical", 0.95}, {u"extreme", 1}, {u"deadly", 1}};
    for (const auto& [name, value] : words) {
      if (name == word) return value;
    }
    t = parse_number(word);
  }
  const double capped = std::min(t, 1.0);
  // Finiteness is tested on t, not on capped, because infinity caps to 1 and would otherwise pass
  // as the highest threat. So 3 gives 1, while -2, NaN and infinity give 0.
  return capped > 0.0 && std::isfinite(t) ? capped : 0.0;
}

bool reachable_of(const Json* raw) {
  const Json* nested = json_field(raw, "raw");
  // Only a boolean false, on the entity or in its nested "raw", makes it unreachable. A missing or
  // differently typed member counts as true.
  const bool own = boolean_or(json_field(raw, "reachable"), true);
  const bool inner = nested != nullptr && nested->is_object() ? boolean_or(json_field(nested, "reachable"), true) : true;
  return own && inner;
}

}  // namespace

Json normalize_entity(const Json* input, std::u16string_view default_kind) {
  // Anything but an object is replaced by the shared empty object, so the lookups below need no
  // checks and fall to their defaults.
  const Json* raw = input != nullptr && input->is_object() ? input : as_object(nullptr);

  // Kind: the book test decides whether an object or entity is an item.
  const Json* kind_value = json_field(raw, "kind");
  const std::u16string kind_text = json_truthy(kind_value) ? json_text(kind_value, default_kind) : std::u16string(default_kind);
  const std::u16string lower_kind = lowercase(kind_text);
  const Texts book = book_tags(raw, lower_kind);
  // Only the vague kinds give way to "item"; a more specific kind stays even when book tags are
  // found. The comparison ignores case, but a kind that is kept retains the case it was sent with.
  const std::u16string kind = !book.empty() && (lower_kind == u"object" || lower_kind == u"entity") ? u"item" : kind_text;

  const Json* relation_value = json_field(raw, "relation");
  // A relation that was sent wins; isHostile only fills the gap.
  const std::u16string relation = json_truthy(relation_value) ? json_text(relation_value, u"")
                                  : json_truthy(json_field(raw, "isHostile")) ? u"hostile"
                                                                               : u"";

  const std::u16string name_text = json_text(json_field(raw, "name"), u"");
  const std::u16string id = target_entity_id(raw, name_text);
  const FormId ref = ref_form_id(raw);
  const FormId base = base_form_id(raw);
  std::u16string base_name;
  // The entity's own member comes first, then its game data, then the game data inside its nested
  // "raw". The first truthy value ends the search.
  for (const Json* value : {json_field(raw, "baseName"), json_path(raw, "game", "skyrim", "baseName"),
                            json_path(json_field(raw, "raw"), "game", "skyrim", "baseName")}) {
    if (json_truthy(value)) {
      base_name = json_text(value, u"");
      break;
    }
  }
  // An unfit base name is blanked in the record only; the working copy below still carries it into
  // choose_entity_name.
  const bool base_name_usable = !base_name.empty() && !is_form_id_text(base_name) && !is_internal_name(base_name);

  // The names are written to a copy because raw is still read below and may be stored whole as the
  // record's "raw".
  Json work = *raw;
  work["name"] = utf8(name_text);
  work["baseName"] = utf8(base_name);
  const std::u16string name = choose_entity_name(&work);
  const DerivedTags derived = derive_entity_tags(raw, kind, relation, book);

  const double confidence = json_number(json_field(raw, "confidence"));
  const double confidence_capped = std::min(confidence, 1.0);

  // ordered_json keeps insertion order, so moving an assignment moves the member in the output.
  // weaponTypes, owned, gender and level are left out altogether when there is nothing to say.
  Json record = Json::object();
  record["id"] = utf8(id);
  record["targetEntityId"] = utf8(id);
  record["refId"] = utf8(json_text(first_truthy({json_field(raw, "refId"), json_path(raw, "game", "skyrim", "refId")}), u""));
  record["targetRefId"] = form_number(ref);
  record["baseId"] = utf8(json_text(first_truthy({json_field(raw, "baseId"), json_path(raw, "game", "skyrim", "baseId")}), u""));
  record["targetBaseId"] = form_number(base);
  record["baseName"] = base_name_usable ? utf8(base_name) : std::string();
  record["kind"] = utf8(kind);
  record["name"] = utf8(name);
  record["material"] = utf8(derived.material);
  record["source"] = utf8(json_text(json_field(raw, "source"), u""));
  record["confidence"] = confidence_capped > 0.0 && std::isfinite(confidence) ? confidence_capped : 0.0;
  // The entity's own tags come before the derived ones, and a tag present in both appears once, at
  // its earlier place.
  record["tags"] = texts_to_json_array(merge_text_lists(json_field(raw, "tags"), derived.tags));
  record["relation"] = utf8(relation);
  if (!derived.weapon_types.empty()) record["weaponTypes"] = texts_to_json_array(derived.weapon_types);
  if (json_flag_either(raw, "owned", "isOwned")) record["owned"] = true;
  const std::u16string gender = json_text_lower(first_truthy({json_field(raw, "gender"), json_field(raw, "sex")}));
  if (gender == u"female" || gender == u"male") record["gender"] = utf8(gender);
  record["health"] = health_of(raw);
  const double level = json_number(json_field(raw, "level"));
  // The comparison is false for NaN, so an unreadable level is omitted along with zero and
  // negative ones.
  if (level > 0) record["level"] = level;
  record["distance"] = number_or_null(json_finite_number(json_field(raw, "distance")));
  record["reachable"] = reachable_of(raw);
  record["threat"] = threat_of(raw);
  record["lineOfSight"] = boolean_or(json_field(raw, "lineOfSight"), true);
  record["isAlive"] = boolean_or(json_field(raw, "isAlive"), true);
  // These flags need a boolean true, so the string "true" gives false. lineOfSight and isAlive
  // above lean the other way and are true unless a boolean false was sent.
  for (const char* flag : {"isHostile", "isGuard", "isInCombat", "isWeaponDrawn", "isSpellcaster", "isCasting"}) {
    record[flag] = is_true(json_field(raw, flag));
  }
  const Json* position = json_field(raw, "position");
  record["position"] = json_truthy(position) ? *position : Json(nullptr);
  const Json* normal = json_field(raw, "normal");
  record["normal"] = json_truthy(normal) ? *normal : Json(nullptr);
  const Json* nested = json_field(raw, "raw");
  // An existing "raw" is carried over instead of being wrapped again, so normalising a finished
  // record keeps its first payload and does not nest deeper each time.
  record["raw"] = nested != nullptr && !nested->is_null() ? *nested : *raw;
  return record;
}

}  // namespace quorin::game
