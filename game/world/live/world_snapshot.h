// The world as it stood when a human turn began: every merged entity ranked and
// given a handle (o0, o1, ...), one line per entity, which lines the prompt
// lists, and the whole world prompt text. Immutable once built; shares the
// world message it was taken from.
#pragma once

#include "game/world/live/game_world.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorin {
class MemoryStore;
}

namespace quorin::game {

struct Snapshot {
  using Json = nlohmann::ordered_json;

  struct EntityRef {
    std::string handle;  // "o" and the position in the ranking
    Json entity;
  };

  std::shared_ptr<const Json> world;  // never null
  double at = 0.0;
  Json referents = Json::object();
  std::u16string place;
  std::vector<EntityRef> entities;
  std::optional<std::string> look;
  std::optional<std::string> ground;
  std::u16string prompt;
  std::u16string backstory;
  std::int64_t seq = -1;
  bool companion_game = false;
  std::vector<std::u16string> lines;
  std::vector<bool> listed;
  std::unordered_map<std::string, std::string> handles;  // entity id to handle
  std::optional<Json> thrown;
  double thrown_clock = 0.0;
};

// The snapshot of a human turn whose words are `utterance`. The store is only
// read (its recall and backstory match). Never fails on the world's content.
std::shared_ptr<Snapshot> build_world_snapshot(const GameWorld& world, MemoryStore& memory,
                                               std::u16string_view utterance);

// The handle of the entity's string "id" in this snapshot, when it has one.
std::optional<std::string> snapshot_handle(const Snapshot& snapshot, const nlohmann::ordered_json* entity);

// A living hostile actor: kind "actor", not "isAlive" false, a "health" that is
// absent, null or above 0, and "isHostile" true or "relation" "hostile". A
// "health" that is not a number ("abc", "0" is 0) counts as dead.
bool entity_is_live_hostile(const nlohmann::ordered_json& entity);

// The entity's "tags" array holds this exact string.
bool world_entity_has_tag(const nlohmann::ordered_json& entity, std::string_view tag);

// Inserts the value's "id" when it is an object with a string id.
void collect_entity_id(std::unordered_set<std::string>& ids, const nlohmann::ordered_json* value);

}  // namespace quorin::game
