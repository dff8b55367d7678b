// A reaction engine on a hand-set clock and scripted random draws, with a line
// table of the 38 spoken keys whose lines show which one was chosen.
#pragma once

#include "game/world/reactions/game_reactions.h"
#include "game/world/reactions/reaction_keys.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace quorin::game::testing {

using Json = nlohmann::ordered_json;

// Each line names its key and index, for example "bell 2: {name} {progress}/{total}", so a test
// can tell from the spoken text which line was drawn and how the placeholders were filled.
inline ReactionLineTable test_lines() {
  static const char* const keys[] = {
      "ambush", "arrival", "ate", "bell", "charms_sanctum", "combat_start", "companion_hurt", "darkness",
      "enemy_down", "enemy_near", "enemy_powerful", "enemy_wounded", "gate_open", "hunt", "innocent_killed",
      "light_returned", "pet", "pet_after_danger", "pet_armed", "pickup", "pickup_food", "pickup_haul",
      "pickup_potion", "player_after_battle", "player_critical", "player_hurt", "player_recovered",
      "player_struck_dog", "provoked_fight", "puzzle_progress", "puzzle_reset", "recovered", "reunion", "revived",
      "rummage", "trap", "trap_near", "victory"};
  ReactionLineTable table;
  for (const char* key : keys) {
    const std::string name = key;
    // "pet" has a single line; every other key four.
    const int count = name == "pet" ? 1 : 4;
    for (int i = 0; i < count; ++i) {
      table[name].push_back(name + " " + std::to_string(i) + ": {name} {progress}/{total}");
    }
  }
  return table;
}

// The members are initialised in the order they are declared, so clock, draws and lines must stay
// above reactions, which is built from them. Its two callbacks hold the address of this Harness;
// use it in place, as a copy's callbacks would still read the original.
struct Harness {
  double clock = 0.0;
  std::deque<double> draws;
  ReactionLineTable lines = test_lines();
  GameReactions reactions{[this] { return clock; },
                          [this] {
                            // Draws are used up from the front and then fall back to 0.0: with 0.5
                            // and 0.9 queued, the third call returns 0.
                            if (draws.empty()) return 0.0;
                            const double draw = draws.front();
                            draws.pop_front();
                            return draw;
                          },
                          lines};

  // Hands over a copy, so a test can go on changing its own world without altering the one already
  // observed.
  void feed(const Json& world) { reactions.observe_world(std::make_shared<const Json>(world)); }
  // Gives empty text when nothing is pending or the record has no text kind. The contains check
  // must precede p["kind"], since reading a missing key of a const object is undefined.
  std::string pending_kind() const {
    const Json& p = reactions.pending;
    return p.is_object() && p.contains("kind") && p["kind"].is_string() ? p["kind"].get<std::string>() : "";
  }
};

// A calm dog-game world in the hall, the companion beside the player.
inline Json base_world() {
  return Json::parse(R"({
    "gameId": "quorin_web",
    "scene": {"cellId": "hall", "location": "Hall", "notable": false},
    "player": {"health": 1, "level": 10, "isInCombat": false, "position": {"x": 0, "y": 0, "z": 0}},
    "companion": {"health": 1, "isInCombat": false, "isAlive": true, "distanceToPlayer": 100},
    "actors": {"nearby": []}
  })");
}

inline Json hostile(const std::string& id, double distance, double health = 1.0) {
  return Json{{"id", id},          {"name", "Goblin " + id}, {"kind", "actor"},   {"relation", "hostile"},
              {"isAlive", true},   {"health", health},       {"distance", distance}};
}

// Takes the world by value, so the caller's stays unchanged, and replaces the nearby actors rather
// than adding to them.
inline Json with_actors(Json world, const Json& actors) {
  world["actors"]["nearby"] = actors;
  return world;
}

// Builds a pending record as a test would find it, with the priority from the key table:
// "darkness" gets 90. An unknown kind gets no priority field.
inline Json record(const std::string& kind, double at) {
  const std::optional<double> priority = reaction_priority(kind);
  Json out = {{"kind", kind}, {"at", at}};
  if (priority) out["priority"] = *priority;
  return out;
}

}  // namespace quorin::game::testing
