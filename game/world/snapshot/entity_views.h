// What the snapshot keeps of an entity, and how it sees one object that the
// world state names in several places: other views merged in, attention tags
// stripped, and merge-keep-normalise in one call.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quorin::game {

using EntityRefs = std::vector<const Json*>;  // entries may be null

// A reference list with each entry's identity and lower-cased identifier keys
// worked out once, so that merging many candidates against it stays linear in it.
struct ReferenceViews {
  struct View {
    const Json* entity = nullptr;
    bool identified = false;
    std::unordered_set<std::u16string> keys;
  };
  std::vector<View> views;
  std::unordered_map<std::u16string, std::vector<std::size_t>> by_key;  // key -> positions, ascending
};
ReferenceViews index_references(const EntityRefs& references);

// The most references merged into one entity: far above the places one object is
// named in a scene, and what keeps a merge's work bounded whatever the message repeats.
inline constexpr std::size_t kMergedViews = 64;

// A proper display name, or none at all, is kept; an editor identifier only
// when the entity is hostile or threatening.
bool keep_entity(const Json* entity);
// The entity with every other record of the same object (by is_same_object) merged in.
Json merge_entity_views(const Json* entity, const EntityRefs& references);
Json merge_entity_views(const Json* entity, const ReferenceViews& references);
// A copy without the tags "focus" and "forward".
Json strip_attention_tags(const Json* entity);
// Merged, kept and normalised, or none when not kept or without an id.
std::optional<Json> kept_entity_with_id(const Json* entity, std::u16string_view default_kind,
                                        const EntityRefs& references);
std::optional<Json> kept_entity_with_id(const Json* entity, std::u16string_view default_kind,
                                        const ReferenceViews& references);

}  // namespace quorin::game
