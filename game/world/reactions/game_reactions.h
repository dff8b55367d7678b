// The companion's spontaneous voice in the dog game: world updates and game
// events become proposals of short reactions, at most one of which waits; the
// runtime asks whether it may cut into speech and takes it as a line with a
// style. Runs on the transport thread only; no locks, no timers.
#pragma once

#include "game/world/live/reaction_lines.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorin::game {

// A key (a JSON string for keys and identities, any JSON value for places and
// items) with the time it was recorded.
struct KeyTime {
  nlohmann::ordered_json key;
  double time = 0.0;
};
using KeyTimes = std::vector<KeyTime>;

struct ChatterEntry {
  double time = 0.0;
  bool danger = false;
};

// One actor of the world as the reactions see it; the pointers reach into the
// world document the owning ReactionWorld keeps alive.
struct ActorFacts {
  const nlohmann::ordered_json* source = nullptr;
  const nlohmann::ordered_json* id = nullptr;
  const nlohmann::ordered_json* name = nullptr;
  const nlohmann::ordered_json* tags = nullptr;
  const nlohmann::ordered_json* kill_context = nullptr;
  bool is_actor = false;
  bool is_corpse = false;
  bool hostile = false;
  bool not_alive = false;
  bool has_health = false;
  bool health_zero = false;
  bool distance_finite = false;
  double health = 0.0;
  double distance = 0.0;
  double level = 0.0;
  std::string_view combat_strength;
};

struct ReactionWorld {
  std::shared_ptr<const nlohmann::ordered_json> document;
  bool own_game = false;
  const nlohmann::ordered_json* cell_id = nullptr;
  const nlohmann::ordered_json* location = nullptr;
  bool notable = false;
  std::string place_key = ":";
  nlohmann::ordered_json place_value;
  double player_health = 0.0;
  double player_level = 0.0;
  double companion_health = 0.0;
  double companion_distance = 0.0;
  bool has_player_health = false;
  bool has_companion_health = false;
  bool companion_distance_finite = false;
  bool player_in_combat = false;
  bool companion_in_combat = false;
  bool companion_dead = false;
  bool player_armed = false;
  const nlohmann::ordered_json* player_position = nullptr;
  std::vector<ActorFacts> actors;
};

struct PlaceEntry {
  nlohmann::ordered_json place;
  nlohmann::ordered_json location;
  double time = 0.0;
  std::string key;
};

// What one world's actors say about an id, gathered once per update so that a
// large world is compared with the previous one without a search per actor.
class ActorIdIndex {
 public:
  struct Answers {
    const ActorFacts* first_living_actor = nullptr;  // first record that is an actor and not down
    bool live_hostile_above_wounded = false;         // some live hostile with health above 0.4
    bool live_hostile_within_near = false;           // some live hostile at most 931 units away
  };

  explicit ActorIdIndex(const std::vector<ActorFacts>& actors);
  // The answers for records with the same id (an absent id matches only records without one).
  const Answers& find(const nlohmann::ordered_json* id) const;

 private:
  std::unordered_map<std::size_t, std::vector<std::pair<const nlohmann::ordered_json*, Answers>>> buckets_;
  Answers without_id_;
};

ActorFacts read_actor_facts(const nlohmann::ordered_json* actor);
const ActorFacts* find_actor_by_id(const std::vector<ActorFacts>& actors, const nlohmann::ordered_json* id);
bool any_live_hostile(const std::vector<ActorFacts>& actors);
bool any_close_hostile(const std::vector<ActorFacts>& actors);
bool is_live_hostile(const ActorFacts& actor);
bool is_down(const ActorFacts& actor);
bool is_powerful_enemy(const ReactionWorld& world, const ActorFacts& actor);
bool chatter_budget_exceeded(const std::vector<ChatterEntry>& log, std::string_view key, double now);
// The time of the first entry whose key is the JSON string `key`.
std::optional<double> find_key_time(const KeyTimes& list, std::string_view key);
void stamp_key_time(KeyTimes& list, std::string_view key, double time);
bool item_has_tag(const nlohmann::ordered_json* item, std::string_view tag);
// floor(draw × count), kept inside the list for any draw (NaN gives 0).
std::size_t reaction_line_index(double draw, std::size_t count);

class GameReactions {
 public:
  using Json = nlohmann::ordered_json;

  // Throws std::invalid_argument when either function is empty.
  GameReactions(std::function<double()> now, std::function<double()> random,
                const ReactionLineTable& lines = reaction_lines());

  void observe_world(std::shared_ptr<const Json> world_json);
  void observe_kill(const Json& entity, bool from_event);
  bool observe_event(const Json& event);

  // The pending record when the proposal now waits, else null.
  Json* propose(std::string_view key, const Json* details);
  bool may_interrupt(std::optional<std::string_view> current);
  Json take_line(bool interrupting);

  bool calm_after_danger() const;
  bool is_echo(std::string_view key, double time) const;

  std::function<double()> now;
  std::function<double()> random;
  std::unique_ptr<ReactionWorld> world;
  Json pending;
  Json world_event;
  double last_line_at;
  double last_strike_at;
  double last_combat_interrupt_at;
  std::int32_t strike_count = 0;
  KeyTimes said_at;
  KeyTimes spoken_targets;
  KeyTimes places_reacted;
  KeyTimes items_reacted;
  std::vector<std::pair<std::string, std::size_t>> line_cursor;
  std::vector<Json> killed_targets;
  bool quiet = false;
  bool long_separation = false;
  std::uint64_t place_changes = 0;
  std::optional<double> separated_since;
  std::optional<double> last_danger_at;
  std::optional<double> soothed_danger_at;
  std::optional<double> last_pet_line_at;
  std::optional<double> last_items_line_at;
  std::vector<ChatterEntry> chatter_log;
  std::optional<PlaceEntry> place_entry;
  // The runtime's own record of its last social opening; the engine never reads it.
  double last_opening_at;

 private:
  void pickup(const Json& event, double t);
  bool gated() const;

  const ReactionLineTable& lines_;
};

}  // namespace quorin::game
