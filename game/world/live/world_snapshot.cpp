/*
 * Freezes the current world into a Snapshot for one human turn. build_world_snapshot gathers the
 * ids that matter now, ranks and sorts the entities, then gives each one a handle, a text line and
 * a listed flag in that order. The steps depend on each other: look and ground are resolved
 * through the finished handle map, and world_block reads handles, lines and flags together. Recall
 * and backstory text from the memory store closes the prompt.
 */
#include "game/world/live/world_snapshot.h"

#include "game/world/live/world_prompt.h"
#include "game/world/world_snapshot_helpers.h"
#include "memory/memory_store.h"
#include "text/json_access.h"
#include "text/json_values.h"

#include <limits>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// Returns a pointer into the given JSON value, or null when there is no string id. It stays usable
// only while that value is neither changed nor moved; numeric ids count as no id.
const std::string* string_id(const Json* value) {
  if (value == nullptr) return nullptr;
  const Json* id = find_member(*value, "id");
  return id != nullptr && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

bool has_any_tag(const Json& entity, std::initializer_list<std::string_view> tags) {
  for (std::string_view tag : tags) {
    if (world_entity_has_tag(entity, tag)) return true;
  }
  return false;
}

// Lower is more important: 0 for what the focus or the companion's inventory names, 1 for things
// to use or pass through, 2 for actors, items and containers, 3 for the rest. The first match
// decides, so a container tagged "usable" has rank 1.
std::int32_t rank_of(const Json& entity, const std::unordered_set<std::string>& salient) {
  if (const std::string* id = string_id(&entity); id != nullptr && salient.count(*id) != 0) return 0;
  if (has_any_tag(entity, {"exit", "plate", "usable", "passage", "companion_view"})) return 1;
  const Json* kind = find_member(entity, "kind");
  if (kind != nullptr && kind->is_string()) {
    const std::string& text = kind->get_ref<const std::string&>();
    if (text == "actor" || text == "item" || text == "container") return 2;
  }
  return 3;
}

}  // namespace

bool world_entity_has_tag(const Json& entity, std::string_view tag) {
  const Json* tags = find_member(entity, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  for (const Json& element : *tags) {
    if (element.is_string() && element.get_ref<const std::string&>() == tag) return true;
  }
  return false;
}

void collect_entity_id(std::unordered_set<std::string>& ids, const Json* value) {
  if (const std::string* id = string_id(value)) ids.insert(*id);
}

bool entity_is_live_hostile(const Json& entity) {
  if (!entity.is_object()) return false;
  const Json* kind = find_member(entity, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "actor") return false;
  if (const Json* alive = find_member(entity, "isAlive"); alive != nullptr && alive->is_boolean() && !alive->get<bool>()) {
    return false;
  }
  if (const Json* health = find_member(entity, "health"); health != nullptr && !health->is_null()) {
    if (!(json_number(health) > 0)) return false;
  }
  // A false "isHostile" does not settle the matter: the relation below is still read, so false
  // together with "hostile" counts as hostile.
  if (const Json* hostile = find_member(entity, "isHostile"); hostile != nullptr && hostile->is_boolean() &&
                                                               hostile->get<bool>()) {
    return true;
  }
  const Json* relation = find_member(entity, "relation");
  return relation != nullptr && relation->is_string() && relation->get_ref<const std::string&>() == "hostile";
}

std::optional<std::string> snapshot_handle(const Snapshot& snapshot, const Json* entity) {
  const std::string* id = string_id(entity);
  if (id == nullptr) return std::nullopt;
  const auto found = snapshot.handles.find(*id);
  if (found == snapshot.handles.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<Snapshot> build_world_snapshot(const GameWorld& world, MemoryStore& memory,
                                               std::u16string_view utterance) {
  auto snapshot = std::make_shared<Snapshot>();
  const Json& root = world.world ? *world.world : empty_object();
  const bool companion_game = world.game_id == "quorin_web";
  const Json* focus_member = find_member(root, "focus");
  const Json& focus = focus_member != nullptr && focus_member->is_object() ? *focus_member : empty_object();

  std::vector<Json> merged = world.entities();

  // These ids are collected before ranking because they do two jobs: they give rank 0 and they
  // keep an entity of another chamber in the prompt.
  std::unordered_set<std::string> salient;
  collect_entity_id(salient, find_member(focus, "lookTarget"));
  collect_entity_id(salient, find_member(focus, "lookSurface"));
  if (const Json* forward = find_member(focus, "forwardTargets"); forward != nullptr && forward->is_array()) {
    for (const Json& target : *forward) collect_entity_id(salient, &target);
  }
  if (const Json* inventory = companion_inventory(root); inventory != nullptr && inventory->is_object()) {
    if (const Json* items = find_member(*inventory, "items"); items != nullptr && items->is_array()) {
      for (const Json& item : *items) collect_entity_id(salient, &item);
    }
  }

  std::vector<RankedEntity> ranked;
  ranked.reserve(merged.size());
  for (Json& entity : merged) {
    RankedEntity record;
    record.rank = rank_of(entity, salient);
    const Json* distance = find_member(entity, "distance");
    // A missing or null distance becomes infinity, which compares as farther than any finite
    // distance.
    record.distance = distance != nullptr && !distance->is_null() ? json_number(distance)
                                                                  : std::numeric_limits<double>::infinity();
    record.entity = std::move(entity);
    ranked.push_back(std::move(record));
  }
  sort_ranked_entities(ranked.begin(), ranked.end());

  // The limit covers only the prompt's list. Entities past it still get a handle and a line, so
  // they can be looked up during the turn.
  const std::size_t limit = companion_game ? 10 : 16;
  snapshot->companion_game = companion_game;
  snapshot->lines.reserve(ranked.size());
  snapshot->listed.reserve(ranked.size());
  snapshot->entities.reserve(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    RankedEntity& record = ranked[i];
    std::string handle = "o" + std::to_string(i);
    const std::string* id = string_id(&record.entity);
    // emplace keeps an existing entry, so when two entities share an id at positions 2 and 5, the
    // id leads to "o2", the better placed one.
    if (id != nullptr) snapshot->handles.emplace(*id, handle);
    snapshot->lines.push_back(world_entity_line(handle, record.entity, companion_game, root));
    bool listed;
    // Tested before the limit, so an entity of the other chamber stays out even at position 0,
    // unless it is looked at, ahead or carried.
    if (companion_game && world_entity_has_tag(record.entity, "other_chamber") &&
        (id == nullptr || salient.count(*id) == 0)) {
      listed = false;
    } else if (i < limit) {
      listed = true;
    } else {
      // Past the limit, ranks 0 and 1 are still listed, and in the companion game live hostiles
      // too. At position 12 there, an exit (rank 1) is listed and a plain object (rank 3) is not.
      listed = record.rank < 2 || (companion_game && entity_is_live_hostile(record.entity));
    }
    snapshot->listed.push_back(listed);
    // The move must come last: id points into record.entity, and the flag above still reads the
    // entity's tags and kind.
    snapshot->entities.push_back({std::move(handle), std::move(record.entity)});
  }

  if (const Json* thrown = find_member(world.referents, "thrown"); json_truthy(thrown)) snapshot->thrown = *thrown;
  snapshot->thrown_clock = world.now();

  // Needs the complete handle map from the loop above; a target that is not among the entities
  // leaves the field empty.
  snapshot->look = snapshot_handle(*snapshot, find_member(focus, "lookTarget"));
  snapshot->ground = snapshot_handle(*snapshot, find_member(focus, "lookSurface"));
  std::u16string prompt = world_block(*snapshot, root);
  prompt += recent_block(world.recent);
  prompt += puzzles_block(root);

  const std::u16string recall = memory.recall(utterance);
  std::u16string backstory;
  if (const MemoryRecord* record = memory.match_backstory_question(utterance)) backstory = format_backstory_recall(*record);
  prompt += recall;
  prompt += backstory;

  // Replaces a missing world message with an empty object, so users of the snapshot can
  // dereference it without a check.
  snapshot->world = world.world ? world.world : std::make_shared<const Json>(Json::object());
  snapshot->at = world.now();
  snapshot->referents = world.referents;
  snapshot->place = world.place;
  snapshot->prompt = std::move(prompt);
  // The backstory text is both part of the prompt and kept apart, so it can be used without
  // parsing the prompt. It is empty when no record matches the question.
  snapshot->backstory = std::move(backstory);
  snapshot->seq = world.last_seq;
  return snapshot;
}

}  // namespace quorin::game
