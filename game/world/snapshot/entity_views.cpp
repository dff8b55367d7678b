#include "game/world/snapshot/entity_views.h"

#include "game/world/snapshot/entity_identity.h"
#include "game/world/snapshot/entity_names.h"
#include "game/world/snapshot/game_labels.h"
#include "game/world/snapshot/normalized_entity.h"
#include "text/text_convert.h"

#include <algorithm>
#include <set>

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

namespace {

std::unordered_set<std::u16string> lowered_ids(const Json* entity) {
  std::unordered_set<std::u16string> keys;
  for (const std::u16string& key : target_entity_ids(entity)) {
    std::u16string lowered = lowercase(trim_utf16(key));
    if (!lowered.empty()) keys.insert(std::move(lowered));
  }
  return keys;
}

// is_same_object of an indexed reference and a view whose lowered keys these are.
bool shares_key(const ReferenceViews::View& view, const std::unordered_set<std::u16string>& keys) {
  if (!view.identified) return false;
  for (const std::u16string& key : view.keys) {
    if (keys.count(key) != 0) return true;
  }
  return false;
}

}  // namespace

ReferenceViews index_references(const EntityRefs& references) {
  ReferenceViews out;
  out.views.reserve(references.size());
  for (const Json* entity : references) {
    ReferenceViews::View view;
    view.entity = entity;
    if (entity != nullptr) {
      view.identified = has_identity(entity);
      if (view.identified) view.keys = lowered_ids(entity);
    }
    for (const std::u16string& key : view.keys) out.by_key[key].push_back(out.views.size());
    out.views.push_back(std::move(view));
  }
  return out;
}

Json merge_entity_views(const Json* entity, const EntityRefs& references) {
  return merge_entity_views(entity, index_references(references));
}

// is_same_object against the precomputed views, visiting in list order only the
// references that shared a key with the merged view when they were queued, and
// testing each again against the view merged so far; its keys are worked out again
// only after a merge changes what names it. At most kMergedViews references are
// visited, the earliest first: one object is named in a handful of places of a real
// scene, and the bound keeps a message that repeats one id thousands of times linear.
Json merge_entity_views(const Json* entity, const ReferenceViews& references) {
  Json merged = entity != nullptr ? *entity : Json();
  if (!has_identity(&merged)) return merged;
  std::unordered_set<std::u16string> keys = lowered_ids(&merged);
  std::set<std::size_t> pending;
  std::size_t visited = 0;
  // Only the first positions of each key past `after` can be visited within the bound.
  const auto add_positions = [&](std::size_t after, bool all) {
    for (const std::u16string& key : keys) {
      const auto found = references.by_key.find(key);
      if (found == references.by_key.end()) continue;
      const std::vector<std::size_t>& positions = found->second;
      auto from = all ? positions.begin() : std::upper_bound(positions.begin(), positions.end(), after);
      for (std::size_t taken = 0; from != positions.end() && taken < kMergedViews - visited; ++from) {
        if (references.views[*from].entity == entity) continue;
        pending.insert(*from);
        ++taken;
      }
    }
  };
  add_positions(0, true);
  while (!pending.empty() && visited < kMergedViews) {
    const std::size_t position = *pending.begin();
    pending.erase(pending.begin());
    const ReferenceViews::View& view = references.views[position];
    ++visited;
    // Queued under a key the merged view may since have lost (a generic name replaced):
    // only a reference that still names the view so far is the same object.
    if (!shares_key(view, keys)) continue;
    if (!merge_entity_record_into(merged, view.entity)) continue;  // nothing that names it changed
    if (!has_identity(&merged)) break;  // no later reference can be the same object
    keys = lowered_ids(&merged);
    add_positions(position, false);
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
  return kept_entity_with_id(entity, default_kind, index_references(references));
}

std::optional<Json> kept_entity_with_id(const Json* entity, std::u16string_view default_kind,
                                        const ReferenceViews& references) {
  if (entity == nullptr || !entity->is_object()) return std::nullopt;
  const Json merged = merge_entity_views(entity, references);
  if (!keep_entity(&merged)) return std::nullopt;
  Json record = normalize_entity(&merged, default_kind);
  if (json_text(json_field(&record, "id"), u"").empty()) return std::nullopt;
  return record;
}

}  // namespace quorin::game
