/*
 * Overlays an entity with the snapshot's live record of the same label, and maps a surface to the
 * live entity that shares its reference key. Both searches walk kLiveLists, but the owner search
 * first tries the player's focus and the companion's targets. A merged record is new, so the
 * request keeps it; otherwise the results point at the argument or into the snapshot.
 */
#include "game/grounding/live_records.h"

#include "game/commands/command_tables.h"
#include "game/grounding/entity_kinds.h"
#include "game/world/snapshot/entity_identity.h"
#include "text/text_convert.h"

#include <unordered_set>

namespace quorin::game::grounding {

namespace {

// The order is a priority: merge_live_record stops at the first hit, so a label under nearby
// actors wins over the same label under recent attackers.
constexpr std::pair<const char*, const char*> kLiveLists[] = {
    {"actors", "nearby"}, {"actors", "recentAttackers"}, {"objects", "nearby"}, {"crime", "nearbyGuards"}};

std::u16string surface_key(const Json* entity) {
  const std::u16string ref = json_text_lower(json_field(entity, "refId"));
  if (!ref.empty()) return ref;
  return id_tail(member_text(entity, "id"));
}

}  // namespace

std::u16string id_tail(std::u16string_view text) {
  const std::size_t colon = text.rfind(u':');
  return lowercase(colon == std::u16string_view::npos ? text : text.substr(colon + 1));
}

const Json* merge_live_record(GroundingRequest& request, const Json* entity) {
  const std::u16string label = entity_label(entity);
  if (label.empty()) return entity;
  const Json* live = nullptr;
  for (const auto& [section, list] : kLiveLists) {
    for (const Json& element : array_or_empty(json_path(&request.snapshot(), section, list))) {
      if (entity_label(&element) == label) {
        live = &element;
        break;
      }
    }
    if (live != nullptr) break;
  }
  if (live == nullptr) return entity;
  Json copy = *entity;
  // Live members overwrite the entity's own, null values included, while members that only the
  // entity has survive.
  for (auto it = live->begin(); it != live->end(); ++it) copy[it.key()] = it.value();
  // Tags are joined rather than overwritten: own tags a, b and live tags b, c give a, b, c. The
  // overlay has already replaced the copy's tags, so both sources are read again here.
  Json tags = Json::array();
  std::unordered_set<std::u16string> seen;
  for (const Json* source : {entity, live}) {
    for (const Json& tag : array_or_empty(json_field(source, "tags"))) {
      std::u16string key = tag.is_string() ? utf8_to_utf16(tag.get_ref<const std::string&>()) : json_compact_text(tag);
      if (seen.insert(std::move(key)).second) tags.push_back(tag);
    }
  }
  copy["tags"] = std::move(tags);
  return request.keep(std::move(copy));
}

const Json* resolve_surface_owner(const GroundingRequest& request, const Json* entity) {
  if (!json_truthy(entity) || !commands::surface_id_rule().test(member_text(entity, "id"))) return entity;
  Texts keys;
  if (std::u16string ref = json_text_lower(json_field(entity, "refId")); !ref.empty()) keys.push_back(std::move(ref));
  if (std::u16string tail = id_tail(member_text(entity, "id")); !tail.empty()) keys.push_back(std::move(tail));
  const Json* snapshot = &request.snapshot();
  const Json* focus = json_field(snapshot, "focus");
  std::vector<const Json*> candidates = {json_field(focus, "lookTarget")};
  for (const Json& e : array_or_empty(json_field(focus, "forwardTargets"))) candidates.push_back(&e);
  candidates.push_back(json_path(snapshot, "companion", "currentTarget"));
  candidates.push_back(json_path(snapshot, "companion", "attention", "target"));
  for (const auto& [section, list] : kLiveLists) {
    for (const Json& e : array_or_empty(json_path(snapshot, section, list))) candidates.push_back(&e);
  }
  std::erase_if(candidates, [](const Json* c) { return !json_truthy(c); });
  // Keys form the outer loop, so a refId match late in the candidates beats an id-tail match early
  // in them.
  for (const std::u16string& key : keys) {
    for (const Json* candidate : candidates) {
      const std::u16string own = surface_key(candidate);
      if (!own.empty() && own == key) return candidate;
    }
  }
  return entity;
}

}  // namespace quorin::game::grounding
