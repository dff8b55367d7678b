/*
 * Decides what the companion says unprompted and when. observe_world compares each new world with
 * the previous one and observe_event translates single game events; both hand candidates to
 * propose, which keeps at most one waiting in pending. may_interrupt tells whether that one may
 * cut off current speech, and take_line checks it again against the latest world before releasing
 * it. Histories of past lines, targets, places and items are written in take_line, so a dropped
 * candidate does not count as said. Times are milliseconds from the injected now().
 */
#include "game/world/reactions/game_reactions.h"

#include "game/world/reactions/reaction_keys.h"
#include "game/world/snapshot/game_json.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorin::game {
namespace {

// Stands for "has not happened": now minus this value is infinite, so a test for enough elapsed
// time passes without a special case.
constexpr double kNever = -std::numeric_limits<double>::infinity();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Marks a reading that is absent. Ordered comparisons with NaN are false, so !(x > 0.3) and x <=
// 0.3 differ for it; keep the exact form of such conditions when editing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kListLimit = 128;
constexpr double kNear = 1050.0;
constexpr double kEnemyNear = 931.0;
// Factor from event coordinates to the scale of the player's position. An event x of 10
// corresponds to 700 on the player's axis, and kNear is 15 event units.
constexpr double kEventUnit = 70.0;

std::string kind_of(const Json& record) {
  const Json* kind = json_field(&record, "kind");
  return kind != nullptr && kind->is_string() ? kind->get<std::string>() : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Takes JSON numbers only, so a numeric string is refused here even where json_number would
// convert it.
bool is_finite_number(const Json* value) {
  return value != nullptr && value->is_number() && std::isfinite(value->get<double>());
}

// A JSON-equality-consistent hash: equal numbers of any representation agree.
std::size_t id_hash(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return std::hash<std::string>()(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return std::hash<double>()(value.get<double>()) ^ 0x9e3779b9u;
    case Json::value_t::boolean: return value.get<bool>() ? 1u : 2u;
    case Json::value_t::null: return 3u;
    // Arrays and objects are hashed by size alone, so different ids can share a bucket;
    // ActorIdIndex compares the full values within it.
    default: return 4u + value.size();
  }
}

// Updates an existing key in place, which does not move it to the end. Past the limit the front is
// cut, so entries leave in the order they were first added: with 128 keys stored, a new one
// removes the first.
void record_time(KeyTimes& list, const Json& key, double time, std::size_t limit) {
  auto found = std::find_if(list.begin(), list.end(), [&](const KeyTime& entry) { return entry.key == key; });
  if (found != list.end()) {
    found->time = time;
  } else {
    list.push_back(KeyTime{key, time});
  }
  if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

std::optional<double> find_time(const KeyTimes& list, const Json& key) {
  for (const KeyTime& entry : list) {
    if (entry.key == key) return entry.time;
  }
  return std::nullopt;
}

double position_axis(const Json* position, const char* axis) { return json_number(json_field(position, axis)); }

// Two absent values count as equal, but an absent one does not equal a present one, not even JSON
// null.
bool same_or_both_missing(const Json* a, const Json* b) {
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  return *a == *b;
}

std::unique_ptr<ReactionWorld> build_world(std::shared_ptr<const Json> document) {
  auto world = std::make_unique<ReactionWorld>();
  if (!document) document = std::make_shared<const Json>(nullptr);
  // The document is stored before anything is read, because cell_id, location, player_position and
  // the actor facts point into it. The shared pointer keeps them valid for as long as this
  // ReactionWorld exists.
  world->document = std::move(document);
  const Json* root = world->document.get();
  const Json* scene = json_field(root, "scene");
  const Json* player = json_field(root, "player");
  const Json* companion = json_field(root, "companion");

  world->own_game = json_string_equals(json_field(root, "gameId"), "quorin_web");
  world->cell_id = json_field(scene, "cellId");
  world->location = json_field(scene, "location");
  const Json* notable = json_field(scene, "notable");
  world->notable = notable != nullptr && notable->is_boolean() && notable->get<bool>();

  // The key joins cell and location, as in "crypt:hall", and is ":" when both are missing. It
  // changes with each new location, whereas place_value below uses the location only when there is
  // no cell. Walking within one cell thus changes the key but not the value, which observe_world
  // uses to tell a short move from a clean break.
  std::string place;
  if (json_truthy(world->cell_id)) place = json_display_text(world->cell_id);
  place += ':';
  if (json_truthy(world->location)) place += json_display_text(world->location);
  world->place_key = std::move(place);
  if (json_truthy(world->cell_id)) {
    world->place_value = *world->cell_id;
  } else if (world->location != nullptr) {
    world->place_value = *world->location;
  }

  const Json* player_health = json_field(player, "health");
  const Json* companion_health = json_field(companion, "health");
  const Json* distance = json_field(companion, "distanceToPlayer");
  world->player_health = json_number(player_health);
  world->player_level = json_number(json_field(player, "level"));
  world->companion_health = json_number(companion_health);
  world->companion_distance = json_number(distance);
  // Presence is kept beside the number because null and absent health must mean "unknown" and not
  // "dead" in the checks further on.
  world->has_player_health = player_health != nullptr && !player_health->is_null();
  world->has_companion_health = companion_health != nullptr && !companion_health->is_null();
  world->companion_distance_finite = is_finite_number(distance);
  world->player_in_combat = is_true(json_field(player, "isInCombat"));
  world->companion_in_combat = is_true(json_field(companion, "isInCombat"));
  const Json* alive = json_field(companion, "isAlive");
  // Only an explicit false means dead; a missing or non-boolean value leaves the companion alive.
  world->companion_dead = alive != nullptr && alive->is_boolean() && !alive->get<bool>();
  world->player_position = json_field(player, "position");

  const Json* hands = json_field(player, "hands");
  if (hands != nullptr && hands->is_object()) {
    for (const auto& hand : hands->items()) {
      const Json* item = json_field(&hand.value(), "equippedItem");
      if (item == nullptr || !item->is_object()) continue;
      // One weapon in any hand is enough, so the search ends there.
      if (item_has_tag(item, "weapon")) {
        world->player_armed = true;
        break;
      }
    }
  }

  const Json* nearby = json_path(root, "actors", "nearby");
  if (nearby != nullptr && nearby->is_array()) {
    world->actors.reserve(nearby->size());
    for (const Json& actor : *nearby) world->actors.push_back(read_actor_facts(&actor));
  }
  return world;
}

}  // namespace

// Reads the members in one pass over the object. The result holds pointers into the given JSON and
// source points to the whole actor, so the JSON must outlive the facts. A null pointer or a
// non-object yields NaN readings with no flags set.
ActorFacts read_actor_facts(const Json* actor) {
  ActorFacts facts;
  facts.health = kNaN;
  facts.distance = kNaN;
  facts.level = kNaN;
  facts.source = actor;
  if (actor == nullptr || !actor->is_object()) return facts;
  for (const auto& member : actor->items()) {
    const std::string& key = member.key();
    const Json& value = member.value();
    if (key == "id") {
      facts.id = &value;
    } else if (key == "name") {
      facts.name = &value;
    } else if (key == "tags") {
      facts.tags = &value;
    } else if (key == "killContext") {
      facts.kill_context = &value;
    } else if (key == "kind") {
      if (value.is_string()) {
        facts.is_actor = value.get_ref<const std::string&>() == "actor";
        facts.is_corpse = value.get_ref<const std::string&>() == "corpse";
      }
    } else if (key == "level") {
      facts.level = json_number(&value);
    } else if (key == "health") {
      facts.has_health = !value.is_null();
      facts.health = json_number(&value);
      // Requires a JSON number equal to zero, so a string health does not make an actor count as
      // down.
      facts.health_zero = value.is_number() && value.get<double>() == 0.0;
    } else if (key == "isAlive") {
      if (value.is_boolean()) facts.not_alive = !value.get<bool>();
    } else if (key == "distance") {
      facts.distance = json_number(&value);
      facts.distance_finite = is_finite_number(&value);
    } else if (key == "relation") {
      if (json_string_equals(&value, "hostile")) facts.hostile = true;
    } else if (key == "isHostile") {
      if (is_true(&value)) facts.hostile = true;
    } else if (key == "combatStrength") {
      if (value.is_string()) facts.combat_strength = value.get_ref<const std::string&>();
    }
  }
  return facts;
}

// An unknown health counts as living, while a health that is present but NaN fails the comparison
// and does not.
bool is_live_hostile(const ActorFacts& actor) {
  return actor.is_actor && actor.hostile && !actor.not_alive && (!actor.has_health || actor.health > 0.0);
}

// Not the opposite of is_live_hostile: a friendly living actor is neither down nor a live hostile.
// Code that needs one of the two must ask for it directly.
bool is_down(const ActorFacts& actor) { return actor.not_alive || actor.health_zero || actor.is_corpse; }

namespace {
bool is_close_live_hostile(const ActorFacts& actor) { return is_live_hostile(actor) && actor.distance <= kNear; }
bool is_near(const ActorFacts& actor) { return actor.distance_finite && actor.distance <= kNear; }
}  // namespace

// Returns the first match. A null id matches the first actor that has no id, so a candidate
// without a target can still find such an actor.
const ActorFacts* find_actor_by_id(const std::vector<ActorFacts>& actors, const Json* id) {
  for (const ActorFacts& actor : actors) {
    if (id == nullptr ? actor.id == nullptr : (actor.id != nullptr && *actor.id == *id)) return &actor;
  }
  return nullptr;
}

bool any_live_hostile(const std::vector<ActorFacts>& actors) {
  return std::any_of(actors.begin(), actors.end(), is_live_hostile);
}

bool any_close_hostile(const std::vector<ActorFacts>& actors) {
  return std::any_of(actors.begin(), actors.end(), is_close_live_hostile);
}

// A declared strength decides at once. Otherwise the level gap must be more than 9 and the ratio
// below 0.65: player 10 against enemy 20 qualifies (-10 and 0.5), player 30 against 40 does not
// (0.75), nor does 5 against 10 (-5). For finite levels this is the range strength_phrase calls
// "well beyond us" or stronger.
bool is_powerful_enemy(const ReactionWorld& world, const ActorFacts& actor) {
  if (actor.combat_strength == "overwhelming" || actor.combat_strength == "well_beyond") return true;
  const double player = world.player_level;
  const double enemy = actor.level;
  return player > 0.0 && enemy > 0.0 && player - enemy < -9.0 && player / enemy < 0.65;
}

// Two limits over the last minute: six lines of any sort, and four calm ones for a key that is not
// a danger reaction. With four calm lines and one danger line logged, a calm key is refused and a
// danger key still passes; at six both are refused.
bool chatter_budget_exceeded(const std::vector<ChatterEntry>& log, std::string_view key, double now) {
  int all = 0;
  int calm = 0;
  for (const ChatterEntry& entry : log) {
    if (!(now - entry.time < 60000.0)) continue;
    ++all;
    if (!entry.danger) ++calm;
  }
  return all >= 6 || (!is_danger_reaction(key) && calm >= 4);
}

std::optional<double> find_key_time(const KeyTimes& list, std::string_view key) {
  for (const KeyTime& entry : list) {
    if (entry.key.is_string() && entry.key.get_ref<const std::string&>() == key) return entry.time;
  }
  return std::nullopt;
}

// Unlike record_time this has no size limit, so it suits keys from a small fixed set.
void stamp_key_time(KeyTimes& list, std::string_view key, double time) {
  for (KeyTime& entry : list) {
    if (entry.key.is_string() && entry.key.get_ref<const std::string&>() == key) {
      entry.time = time;
      return;
    }
  }
  list.push_back(KeyTime{Json(std::string(key)), time});
}

bool item_has_tag(const Json* item, std::string_view tag) {
  const Json* tags = json_field(item, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  return std::any_of(tags->begin(), tags->end(), [&](const Json& t) {
    return t.is_string() && t.get_ref<const std::string&>() == tag;
  });
}

std::size_t reaction_line_index(double draw, std::size_t count) {
  if (count == 0) return 0;
  const double scaled = std::floor(draw * static_cast<double>(count));
  if (!(scaled > 0.0)) return 0;  // NaN and negative draws
  if (scaled >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<std::size_t>(scaled);
}

// Groups actors by id once, so observe_world need not search the old list for each new actor.
// Actors sharing an id merge their answers: a flag is set when at least one of them qualifies. The
// index keeps pointers into the vector and its JSON, so both must outlive it unchanged.
ActorIdIndex::ActorIdIndex(const std::vector<ActorFacts>& actors) {
  for (const ActorFacts& actor : actors) {
    Answers* answers = nullptr;
    // Actors without an id share one set of answers, matching find_actor_by_id, where a missing id
    // equals a missing id.
    if (actor.id == nullptr) {
      answers = &without_id_;
    } else {
      auto& bucket = buckets_[id_hash(*actor.id)];
      for (auto& entry : bucket) {
        if (*entry.first == *actor.id) {
          answers = &entry.second;
          break;
        }
      }
      if (answers == nullptr) {
        bucket.emplace_back(actor.id, Answers{});
        answers = &bucket.back().second;
      }
    }
    if (answers->first_living_actor == nullptr && actor.is_actor && !is_down(actor)) answers->first_living_actor = &actor;
    if (is_live_hostile(actor)) {
      if (actor.health > 0.4) answers->live_hostile_above_wounded = true;
      if (actor.distance <= kEnemyNear) answers->live_hostile_within_near = true;
    }
  }
}

const ActorIdIndex::Answers& ActorIdIndex::find(const Json* id) const {
  // A shared empty answer lets callers read the flags directly for an unknown id, without a null
  // check.
  static const Answers none;
  if (id == nullptr) return without_id_;
  const auto bucket = buckets_.find(id_hash(*id));
  if (bucket == buckets_.end()) return none;
  for (const auto& entry : bucket->second) {
    if (*entry.first == *id) return entry.second;
  }
  return none;
}

GameReactions::GameReactions(std::function<double()> now_fn, std::function<double()> random_fn,
                             const ReactionLineTable& lines)
    : now(std::move(now_fn)),
      random(std::move(random_fn)),
      last_line_at(kNever),
      last_strike_at(kNever),
      last_combat_interrupt_at(kNever),
      last_opening_at(kNever),
      lines_(lines) {
  // Checked once here, so the other methods can call both functions without testing them.
  if (!now || !random) throw std::invalid_argument("GameReactions needs now and random");
}

// True for up to 90 seconds after the last danger, provided nobody is fighting and no hostile is
// close. Without a recorded danger it is false, so it means "just after danger" and not merely
// "calm". observe_event uses it to pick the petting line and take_line to confirm the after-battle
// line.
bool GameReactions::calm_after_danger() const {
  if (!last_danger_at || !(now() - *last_danger_at <= 90000.0)) return false;
  if (!world) return true;
  return !world->player_in_combat && !world->companion_in_combat && !any_close_hostile(world->actors);
}

// Detects a line that would only repeat what was just conveyed: a hurt line within 2 seconds of
// any line, or combat_start within 4 seconds of enemy_near. The time is a parameter because
// take_line and may_interrupt may judge by the moment of the proposal.
bool GameReactions::is_echo(std::string_view key, double time) const {
  if (key == "player_hurt" || key == "companion_hurt") return time - last_line_at < 2000.0;
  if (key == "combat_start") {
    const std::optional<double> said = find_key_time(said_at, "enemy_near");
    return said.has_value() && time - *said < 4000.0;
  }
  return false;
}

// Blocks new candidates while quiet, without a world, or when either of the two is dead. Because
// the world is part of the test, code behind a false result may dereference it.
bool GameReactions::gated() const {
  return quiet || !world || (world->has_player_health && world->player_health <= 0.0) ||
         (world->has_companion_health && world->companion_health <= 0.0) || world->companion_dead;
}

// Offers a candidate and returns the stored record, or null when it was refused. The pointer
// refers to pending itself, so callers add their fields right away, before anything can replace
// pending. Checks run from repetition through expiry and the special rules for victory and held
// lines to plain priority.
Json* GameReactions::propose(std::string_view key, const Json* details) {
  const double t = now();
  const bool details_object = details != nullptr && details->is_object();
  const Json* id = details_object ? json_field(details, "id") : nullptr;

  if (key == "enemy_powerful") {
    // A powerful enemy is announced once per id: any entry blocks it, however old, until the
    // bounded list pushes it out.
    const Json identity = "powerful:" + json_display_text(id);
    if (find_time(spoken_targets, identity)) return nullptr;
  }
  if (key == "enemy_near") {
    // An ordinary enemy is remembered by type text for 50 seconds, so a second one of the same
    // type does not raise the line again.
    const Json identity = entity_type_text(details_object ? json_field(details, "name") : nullptr, id);
    const std::optional<double> said = find_time(spoken_targets, identity);
    if (said && t - *said < 50000.0) return nullptr;
  }
  const std::optional<double> said = find_key_time(said_at, key);
  const double elapsed = t - (said ? *said : kNever);
  if (const std::optional<double> window = reaction_repeat_window(key)) {
    if (key == "player_struck_dog") {
      const int n = strike_count;
      // The wait shrinks with repeated strikes: 6500 ms after the first, 5000 after the second,
      // 3500 after the third. At a count of 4 this test no longer refuses, though take_line still
      // keeps 2 seconds between these lines.
      if (n <= 3 && elapsed < std::max(2000.0, 8000.0 - 1500.0 * n)) return nullptr;
    } else if (elapsed < *window) {
      return nullptr;
    }
  }

  Json record = Json::object();
  record["kind"] = std::string(key);
  if (details_object) {
    if (const Json* target = json_field(details, "id")) record["targetId"] = *target;
    if (const Json* name = json_field(details, "name")) record["name"] = *name;
  }
  record["at"] = t;
  const std::optional<double> priority = reaction_priority(key);
  if (priority) record["priority"] = *priority;

  if (pending.is_null()) {
    pending = std::move(record);
    return &pending;
  }
  const std::string pk = kind_of(pending);
  const double age = t - json_number(json_field(&pending, "at"));
  // An expired candidate gives way to any new one, whatever their priorities.
  if (age > reaction_pending_expiry(pk)) {
    pending = std::move(record);
    return &pending;
  }

  if ((key == "victory" || pk == "victory") && !chatter_budget_exceeded(chatter_log, "victory", t)) {
    // Victory replaces the kinds it makes obsolete without comparing priority. The held mark is
    // carried over so that the replacement keeps the right to skip the gap in take_line.
    if (key == "victory" && is_superseded_by_victory(pk)) {
      if (is_true(json_field(&pending, "held"))) record["held"] = true;
      pending = std::move(record);
      return &pending;
    }
    if (pk == "victory" && is_hurt_reaction(key)) {
      const ActorFacts* target = world ? find_actor_by_id(world->actors, json_field(&pending, "targetId")) : nullptr;
      // The fight counts as won when the target is down, or when an event reported the kill and
      // the target has since left the world. With no live hostile remaining, a late hurt line must
      // not push the victory aside.
      const bool won = (is_true(json_field(&pending, "observedEvent")) && target == nullptr) ||
                       (target != nullptr && is_down(*target));
      if (won && (!world || !any_live_hostile(world->actors))) return nullptr;
    }
  }

  if (is_true(json_field(&pending, "held")) && is_combat_reaction(key)) {
    // A held candidate was stopped by the pause between interruptions, so a newer combat candidate
    // takes its place regardless of priority and inherits the mark. Two cases keep the older one:
    // an echo, and a critical player while a hostile is still close.
    if (is_echo(key, t)) return nullptr;
    if (pk == "player_critical" && key != "player_critical" && world && any_close_hostile(world->actors)) {
      return nullptr;
    }
    record["held"] = true;
    pending = std::move(record);
    return &pending;
  }

  const Json* old_priority = json_field(&pending, "priority");
  // The comparison is strict, so at equal priority the earlier candidate stays. The order of the
  // propose calls in observe_world therefore matters.
  if (priority && old_priority != nullptr && *priority > json_number(old_priority)) {
    pending = std::move(record);
    return &pending;
  }
  return nullptr;
}

// Not a pure query: it may mark pending as held or discard it. The argument is the kind being
// spoken now, empty for other speech.
bool GameReactions::may_interrupt(std::optional<std::string_view> current) {
  if (pending.is_null()) return false;
  const std::string pk = kind_of(pending);
  if (pk == "player_struck_dog") {
    // A single strike does not cut off speech; from the second on it does, except over dying words
    // or an earlier strike line.
    if (strike_count < 2) return false;
    return !current || (*current != "dying words" && *current != "player_struck_dog");
  }
  bool verdict = false;
  if (!is_interrupting_reaction(pk)) {
    verdict = false;
  } else if (!current || !is_interrupting_reaction(*current)) {
    // Danger cuts off anything that is not danger, but one danger line does not cut off another.
    // An interrupting kind without danger needs a higher priority than an interrupting line that
    // is being spoken.
    verdict = true;
  } else if (is_danger_reaction(pk) && is_danger_reaction(*current)) {
    verdict = false;
  } else if (is_danger_reaction(pk)) {
    verdict = true;
  } else {
    const Json* mine = json_field(&pending, "priority");
    const std::optional<double> theirs = reaction_priority(*current);
    verdict = mine != nullptr && theirs && json_number(mine) > *theirs;
  }
  if (is_combat_reaction(pk) && now() - last_combat_interrupt_at < 7000.0) {
    if (verdict) {
      // Within 7 seconds of the last combat interruption the answer is no. A candidate that would
      // have qualified is held for the next opening, or dropped if it was an echo when proposed.
      if (is_echo(pk, json_number(json_field(&pending, "at")))) {
        pending = nullptr;
      } else {
        pending["held"] = true;
      }
    }
    return false;
  }
  return verdict;
}

void GameReactions::observe_world(std::shared_ptr<const Json> world_json) {
  const double t = now();
  // The previous world stays alive until the function ends, because the index and the kill check
  // below hold pointers into its document.
  std::unique_ptr<ReactionWorld> old = std::move(world);
  world = build_world(std::move(world_json));
  const ReactionWorld& fresh = *world;
  // A JSON null document counts as no world, so nothing is compared against it.
  bool has_old = old && !old->document->is_null();

  // Place change: the pending place reactions and the place visit follow the new place.
  if (has_old && old->place_key != fresh.place_key) {
    // When special is true, cell_id is known to be a string, which makes the dereference and the
    // string conversion further down valid.
    const bool special = json_string_equals(fresh.cell_id, "crypt") || json_string_equals(fresh.cell_id, "deep");
    const bool same_cell = special && old->cell_id != nullptr && !old->cell_id->is_null() && *old->cell_id == *fresh.cell_id;
    if (pending.is_object()) {
      const std::string kind = kind_of(pending);
      if (is_place_entry_key(kind) && same_cell) {
        // Moving inside the same special cell keeps the entry line and gives it the new place key;
        // without that, take_line would find a different place and drop it.
        pending["place"] = fresh.place_key;
      } else if (kind == "arrival" || is_place_entry_key(kind)) {
        pending = nullptr;
      }
    }
    const Json new_location = fresh.location != nullptr ? *fresh.location : Json();
    if (place_entry && is_place_entry_key(place_entry->key) && same_cell) {
      place_entry->place = fresh.place_key;
      place_entry->location = new_location;
    } else {
      std::string entry_key;
      if (fresh.own_game && special && !same_cell) entry_key = fresh.cell_id->get<std::string>() + "_entry";
      const std::uint64_t before = place_changes++;
      // The first change of place is no arrival. The place is stamped with infinity, so the
      // elapsed time is minus infinity and does not reach the 300000 ms that an arrival needs.
      if (before == 0 && entry_key.empty()) {
        place_entry.reset();
        stamp_key_time(places_reacted, fresh.place_key, kInfinity);
      } else if (entry_key.empty() && !fresh.notable) {
        place_entry.reset();
      } else {
        place_entry = PlaceEntry{Json(fresh.place_key), new_location, t, entry_key.empty() ? "arrival" : entry_key};
      }
    }
  }

  // A new cell, or a new location without a cell, is a clean break.
  if (has_old && old->place_value != fresh.place_value) {
    // Comes after the place handling so that the new visit survives, while everything tied to the
    // old place is cleared. Resetting has_old switches off the later comparisons; otherwise a
    // health difference across a change of cell would look like a hit.
    pending = nullptr;
    separated_since.reset();
    long_separation = false;
    killed_targets.clear();
    has_old = false;
  }

  for (const ActorFacts& actor : fresh.actors) {
    // An actor seen alive leaves the killed list, so its next death is reported again.
    if (!actor.is_actor || is_down(actor) || actor.id == nullptr) continue;
    killed_targets.erase(std::remove(killed_targets.begin(), killed_targets.end(), *actor.id), killed_targets.end());
  }

  std::vector<const ActorFacts*> near;
  bool hostiles = false;
  for (const ActorFacts& actor : fresh.actors) {
    if (!is_live_hostile(actor)) continue;
    hostiles = true;
    if (is_near(actor)) near.push_back(&actor);
  }

  // A hostile nearby is not danger by itself; it takes a fight or a loss of health as well. This
  // time starts the calm period that petting and after-battle lines depend on.
  if (!near.empty() &&
      (fresh.player_in_combat || fresh.companion_in_combat ||
       (has_old && (fresh.companion_health < old->companion_health || fresh.player_health < old->player_health)))) {
    last_danger_at = t;
  }

  if (quiet || (fresh.has_player_health && fresh.player_health <= 0.0) ||
      (fresh.has_companion_health && fresh.companion_health <= 0.0) || fresh.companion_dead) {
    // By now the new world is already stored, so the next call compares against it. That is how a
    // companion at health 0 can be seen to recover later.
    pending = nullptr;
    world_event = nullptr;
    return;
  }

  // The chamber reaction of a trail or gate event waits for the player to be in its cell.
  if (world_event.is_object()) {
    const std::string kind = kind_of(world_event);
    const char* cell = kind == "blood_trail" ? "crypt" : "deep";
    if (!json_string_equals(fresh.cell_id, cell) ||
        t - json_number(json_field(&world_event, "at")) > 45000.0) {
      // The event is given up when the player is not in its cell or 45 seconds have passed. Until
      // then it is proposed again with each world, which lets it wait behind a more important
      // candidate.
      world_event = nullptr;
    } else if (Json* record = propose(kind, nullptr)) {
      // Copies all members, "at" included, so expiry counts from the event and not from this
      // proposal.
      for (const auto& member : world_event.items()) (*record)[member.key()] = member.value();
    }
  }

  // Looks for the moment a fight ends with the player at 0.3 or lower: combat was on in the old
  // world, is off now, no hostile is close, and danger was under 20 seconds ago.
  if (has_old && (old->player_in_combat || old->companion_in_combat) && !fresh.player_in_combat &&
      !fresh.companion_in_combat && !any_close_hostile(fresh.actors) && fresh.player_health <= 0.3 && last_danger_at &&
      t - *last_danger_at < 20000.0) {
    const std::string kind = kind_of(pending);
    // A hurt line from comparing worlds is out of date once the fight is over; one confirmed by an
    // event stays and competes by priority.
    if ((kind == "player_critical" || kind == "player_hurt" || kind == "companion_hurt") &&
        !json_truthy(json_field(&pending, "observedEvent"))) {
      pending = nullptr;
    }
    propose("player_after_battle", nullptr);
  }

  static const std::vector<ActorFacts> no_actors;
  // Without a comparable old world the index is empty. enemy_wounded then cannot fire, as it needs
  // an earlier healthier state, but enemy_near can, so enemies already present in a new place are
  // still announced.
  const ActorIdIndex old_ids(has_old ? old->actors : no_actors);
  if (!near.empty()) {
    if (has_old) {
      if (fresh.player_health < old->player_health) {
        // Reacts to a drop and picks the kind by the new value: from 0.5 to 0.28 is critical, from
        // 0.5 to 0.45 is hurt.
        propose(fresh.player_health <= 0.3 ? "player_critical" : "player_hurt", nullptr);
      }
      if (fresh.companion_health < old->companion_health) propose("companion_hurt", nullptr);
    }
    for (const ActorFacts* actor : near) {
      // Fires on crossing the limit, since the old world must have shown this id above 0.4. The
      // loop stops at the first such enemy.
      if (actor->health <= 0.4 && old_ids.find(actor->id).live_hostile_above_wounded) {
        propose("enemy_wounded", actor->source);
        break;
      }
    }
    for (const ActorFacts* actor : near) {
      if (actor->distance > kEnemyNear) continue;
      // Only an enemy that was not yet within 931 is news. One that stays close is passed over,
      // and so is a type named in the last 50 seconds, so the search can reach another enemy
      // behind it.
      if (old_ids.find(actor->id).live_hostile_within_near) continue;
      const std::optional<double> said = find_time(spoken_targets, Json(entity_type_text(actor->name, actor->id)));
      if (said && t - *said < 50000.0) continue;
      // A powerful enemy is left to enemy_powerful below, but the search still ends with it.
      if (!is_powerful_enemy(fresh, *actor)) propose("enemy_near", actor->source);
      break;
    }
    const bool was_in_combat = has_old && old->companion_in_combat;
    const bool any_powerful = std::any_of(near.begin(), near.end(),
                                          [&](const ActorFacts* actor) { return is_powerful_enemy(fresh, *actor); });
    if (fresh.companion_in_combat && !was_in_combat && !any_powerful) propose("combat_start", near.front()->source);
  }

  for (const ActorFacts& actor : fresh.actors) {
    // Powerful enemies are noticed at up to 2100, twice kNear, so this loop goes over all actors
    // and not just the near ones.
    if (!is_live_hostile(actor) || !actor.distance_finite || !(actor.distance <= 2100.0)) continue;
    if (!is_powerful_enemy(fresh, actor)) continue;
    // Unknown health counts as full here; an enemy already at 0.4 or less is not announced as
    // powerful.
    if (!((actor.has_health ? actor.health : 1.0) > 0.4)) continue;
    if (find_time(spoken_targets, Json("powerful:" + json_display_text(actor.id)))) continue;
    propose("enemy_powerful", actor.source);
    break;
  }

  if (place_entry && t - place_entry->time >= 2000.0) {
    const bool entry = is_place_entry_key(place_entry->key);
    const std::optional<double> reacted = find_time(places_reacted, place_entry->place);
    // A plain arrival needs quiet surroundings and no reaction to this place in the last five
    // minutes. Entry lines for the special cells skip these conditions.
    const bool fresh_arrival = near.empty() && !fresh.player_in_combat && !fresh.companion_in_combat &&
                               (!reacted || t - *reacted >= 300000.0);
    if (t - place_entry->time > 45000.0) {
      place_entry.reset();
    } else {
      if (json_truthy(&place_entry->location) && (entry || fresh_arrival)) {
        const PlaceEntry visit = *place_entry;
        if (Json* record = propose(visit.key, nullptr)) {
          (*record)["name"] = visit.location;
          (*record)["place"] = visit.place;
        }
      }
      // An arrival gets one try, two seconds after the change. An entry stays and is offered again
      // with later worlds until take_line speaks it or 45 seconds pass.
      if (!entry) place_entry.reset();
    }
  }

  if (has_old) {
    // Recovery is judged between two successive worlds. For the player, 0.28 followed by 0.6
    // qualifies, and the space between 0.3 and 0.5 keeps small changes around one limit from
    // raising the line. A health missing from the new world counts as 0, so it is no recovery.
    if (old->has_companion_health && old->companion_health <= 0.0 &&
        (fresh.has_companion_health ? fresh.companion_health : 0.0) > 0.0) {
      propose("recovered", nullptr);
    }
    if (old->has_player_health && old->player_health <= 0.3 &&
        (fresh.has_player_health ? fresh.player_health : 0.0) > 0.5) {
      propose("player_recovered", nullptr);
    }
  }

  if (fresh.companion_distance_finite) {
    // At 1150 or more the timer runs, and after 40 seconds the separation counts as long. Coming
    // closer resets the timer but not the flag; only a distance under 180 clears it and may raise
    // a reunion. The random draw comes last in the condition, so it is taken only when a reunion
    // is possible.
    if (fresh.companion_distance >= 1150.0) {
      if (!separated_since) separated_since = t;
      if (t - *separated_since >= 40000.0) long_separation = true;
    } else {
      separated_since.reset();
      if (fresh.companion_distance < 180.0) {
        const bool was_separated = long_separation;
        long_separation = false;
        if (was_separated && !hostiles && random() < 0.32) propose("reunion", nullptr);
      }
    }
  }

  if (has_old) {
    for (const ActorFacts& actor : fresh.actors) {
      if (!is_down(actor)) continue;
      // A kill is an actor that is down now and had a living actor under the same id in the old
      // world. A corpse that was there from the start raises nothing.
      const ActorFacts* before = old_ids.find(actor.id).first_living_actor;
      if (before == nullptr) continue;
      // Works on a copy, because the world document is shared and constant while the context has
      // to be added.
      Json kill = *actor.source;
      if (!json_truthy(json_field(&kill, "killContext"))) {
        if (json_truthy(before->kill_context)) {
          kill["killContext"] = *before->kill_context;
        } else {
          // Rebuilds the context from the last living state, as the dead actor may no longer show
          // it. An unknown member is left out instead of set to false, and observe_kill gives no
          // verdict when the member it needs is missing.
          Json context = Json::object();
          const Json* was_hostile = json_field(before->source, "isHostile");
          if (is_live_hostile(*before)) {
            context["wasHostile"] = true;
          } else if (was_hostile != nullptr && was_hostile->is_boolean() && !was_hostile->get<bool>()) {
            context["wasHostile"] = false;
          }
          if (before->tags != nullptr && before->tags->is_array()) {
            context["wasAnimal"] = item_has_tag(before->source, "animal") || item_has_tag(before->source, "beast") ||
                                   item_has_tag(before->source, "prey");
          }
          kill["killContext"] = std::move(context);
        }
      }
      observe_kill(kill, false);
    }
  }
}

// Handles a death from either source, an event or a comparison of worlds. It checks the victim,
// classifies the kill, filters repeats through killed_targets and then proposes. Both sources can
// report the same death in either order.
void GameReactions::observe_kill(const Json& entity, bool from_event) {
  const ActorFacts facts = read_actor_facts(&entity);
  const Json* id = json_field(&entity, "id");
  if (!json_truthy(id) || !is_down(facts)) return;
  if (world && world->own_game && json_string_equals(id, "enemy:ashwyrm")) return;
  // An event can report a death anywhere, so it needs a known distance from 0 to 1050. A death
  // found by comparing worlds is not limited this way.
  if (from_event && !(facts.distance_finite && facts.distance >= 0.0 && facts.distance <= kNear)) return;
  const bool more_enemies = world && any_live_hostile(world->actors);

  const Json* context = json_field(&entity, "killContext");
  if (context == nullptr || !context->is_object()) return;
  const Json* was_hostile = json_field(context, "wasHostile");
  if (was_hostile == nullptr || !was_hostile->is_boolean()) return;
  const bool started = is_true(json_field(context, "playerStartedFight"));
  const Json* combat_ms = json_field(context, "hostileCombatMs");
  std::string key;
  // A hostile the player did not provoke gives victory, or enemy_down while others live. A
  // provoked one counts as a fight from 11 seconds of combat: 12000 ms gives provoked_fight, while
  // 5000 ms falls through to hunt or innocent_killed, depending on whether it was an animal.
  if (was_hostile->get<bool>() && !started) {
    key = more_enemies ? "enemy_down" : "victory";
  } else if (was_hostile->get<bool>() && is_finite_number(combat_ms) && combat_ms->get<double>() >= 11000.0) {
    key = "provoked_fight";
  } else {
    const Json* animal = json_field(context, "wasAnimal");
    if (animal == nullptr || !animal->is_boolean()) return;
    key = animal->get<bool>() ? "hunt" : "innocent_killed";
  }

  bool reclassified_held = false;
  if (std::find(killed_targets.begin(), killed_targets.end(), *id) != killed_targets.end()) {
    // A repeat from comparing worlds ends here. A repeat from an event may reclassify the kill,
    // but only while the outcome for the same target is still waiting and came from a comparison.
    // The old candidate is then removed and its held mark kept.
    if (!from_event) return;
    const Json* target = json_field(&pending, "targetId");
    if (!pending.is_object() || target == nullptr || *target != *id || !is_outcome_reaction(kind_of(pending)) ||
        json_truthy(json_field(&pending, "observedEvent"))) {
      return;
    }
    reclassified_held = is_true(json_field(&pending, "held"));
    pending = nullptr;
  } else {
    killed_targets.push_back(*id);
    if (killed_targets.size() > kListLimit) {
      killed_targets.erase(killed_targets.begin(),
                           killed_targets.begin() + static_cast<std::ptrdiff_t>(killed_targets.size() - kListLimit));
    }
  }

  // The gate comes after the target was recorded, so a kill during quiet is not announced once the
  // quiet ends.
  if (gated()) return;
  if (Json* record = propose(key, &entity)) {
    if (reclassified_held) (*record)["held"] = true;
    (*record)["observedEvent"] = from_event;
    (*record)["playerStartedFight"] = started;
  }
}

// Returns whether the type is known, not whether a reaction came of it: a known event that is
// refused or incomplete still gives true.
bool GameReactions::observe_event(const Json& event) {
  const double t = now();
  const Json* type_value = json_field(&event, "type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";

  // Runs before the gate, so a hit counts as danger even while no line may be proposed.
  if (type == "companion_hit") last_danger_at = t;
  if (type == "actor_killed") {
    const Json* victim = json_field(&event, "victim");
    observe_kill(victim != nullptr && victim->is_object() ? *victim : Json::object(), true);
    return true;
  }
  if (type == "player_took_item" || type == "player_took_items") {
    if (!gated()) pickup(event, t);
    return true;
  }
  if (type == "trap_triggered" && kind_of(pending) == "trap_near" &&
      same_or_both_missing(json_field(&pending, "trapId"), json_field(&event, "trapId"))) {
    // Once the trap has gone off, a warning still waiting for that same trap has no use.
    pending = nullptr;
  }

  std::optional<std::string> mapped = reaction_key_for_event(type);
  if (!mapped) {
    // These types raise no line of their own but are still reported as known, so the caller can
    // tell them from foreign events.
    return type == "enemy_defeated" || type == "combat_victory" || type == "combat_started" ||
           type == "combat_end" || type == "player_hit" || type == "companion_hit" || type == "location_changed";
  }
  std::string key = std::move(*mapped);
  if (gated()) return true;

  if (key == "player_struck_dog") {
    if (is_true(json_field(&event, "sacrificial"))) return true;
    // Strikes more than 8 seconds apart start a new series. The count runs from 1 to 4 and stays
    // at 4, the value at which propose stops applying its wait.
    if (t - last_strike_at > 8000.0) strike_count = 0;
    last_strike_at = t;
    strike_count = std::min(strike_count, 3) + 1;
  } else if (key == "blood_trail" || key == "wyrm_approach") {
    const char* member = key == "blood_trail" ? "trailPosition" : "gatePosition";
    const Json* position = json_field(&event, member);
    if (!has_position(position)) return true;
    Json record = Json::object();
    record["kind"] = key;
    record["at"] = t;
    record["observedEvent"] = true;
    record[member] = *position;
    // Stored besides being proposed below, so observe_world can offer it again if this attempt is
    // refused or the candidate expires.
    world_event = std::move(record);
  } else if (key == "trap_near") {
    if (!json_truthy(json_field(&event, "trapId")) || !has_position(json_field(&event, "trapPosition"))) return true;
  } else if (key == "pet") {
    if (last_pet_line_at && t - *last_pet_line_at < reaction_repeat_window("pet").value_or(0.0)) return true;
    const std::optional<double> armed_said = find_key_time(said_at, "pet_armed");
    // Each danger is soothed once: take_line stores the danger time it answered, and while that
    // equals the latest one this line is not chosen. If it does not apply, an armed player may get
    // pet_armed, which has a repeat window of its own.
    if (calm_after_danger() && last_danger_at != soothed_danger_at) {
      key = "pet_after_danger";
    } else if (world && world->player_armed &&
               t - armed_said.value_or(kNever) >= reaction_repeat_window("pet_armed").value_or(0.0)) {
      key = "pet_armed";
    }
  }

  const std::string kind = kind_of(pending);
  // The newer event cancels a waiting one that it contradicts or updates. For two progress events
  // in a row this is needed because propose keeps the older one at equal priority, and the line
  // would then name an outdated count.
  if ((key == "light_returned" && kind == "darkness") || (key == "darkness" && kind == "light_returned") ||
      (key == "puzzle_reset" && kind == "puzzle_progress") ||
      (key == "puzzle_progress" && (kind == "puzzle_progress" || kind == "puzzle_reset"))) {
    pending = nullptr;
  }

  const Json* progress = json_field(&event, "progress");
  const Json* total = json_field(&event, "total");
  if (key == "puzzle_progress") {
    // Both values must be integers with progress from 1 to total, so 3 of 4 passes while 0 of 4
    // and 5 of 4 are ignored.
    if (!is_integer_number(progress) || !is_integer_number(total)) return true;
    const double done = json_number(progress);
    if (!(done >= 1.0 && done <= json_number(total))) return true;
  }

  Json* record = propose(key, nullptr);
  if (record == nullptr) return true;
  (*record)["observedEvent"] = true;
  // The members copied here were checked before the proposal, and gated() has ruled out a missing
  // world, so the dereferences hold.
  if (key == "blood_trail") {
    (*record)["trailPosition"] = *json_field(&event, "trailPosition");
  } else if (key == "wyrm_approach") {
    (*record)["gatePosition"] = *json_field(&event, "gatePosition");
  } else if (key == "trap_near") {
    (*record)["trapId"] = *json_field(&event, "trapId");
    (*record)["trapPosition"] = *json_field(&event, "trapPosition");
    (*record)["place"] = world->place_key;
  } else if (key == "pet_after_danger") {
    if (last_danger_at) (*record)["dangerAt"] = *last_danger_at;
  } else if (key == "puzzle_progress") {
    (*record)["progress"] = *progress;
    (*record)["total"] = *total;
  }
  return true;
}

// Proposes one line for a pickup of one or more items. The fresh items travel in the record, and
// take_line stamps them only when the line is released, so a refused line leaves them fresh.
void GameReactions::pickup(const Json& event, double t) {
  std::vector<const Json*> items;
  const Json* list = json_field(&event, "items");
  if (list != nullptr && list->is_array()) {
    for (const Json& item : *list) items.push_back(&item);
  } else if (const Json* one = json_field(&event, "item")) {
    items.push_back(one);
  }

  std::vector<const Json*> named;
  for (const Json* item : items) {
    // Looks no further than 16 usable items, which bounds the work for a very large list. Items
    // without a name that is more than blank space are skipped, since the record takes its name
    // from one of them.
    if (named.size() == 16) break;
    if (!json_truthy(item)) continue;
    const Json* name = json_field(item, "name");
    if (name == nullptr || !name->is_string()) continue;
    if (trim_utf16(utf8_to_utf16(name->get_ref<const std::string&>())).empty()) continue;
    named.push_back(item);
  }

  // Falls back to the name when there is no usable id; the filter above ensures that a name
  // exists, which makes the dereference valid.
  const auto identity = [](const Json* item) -> const Json& {
    const Json* id = json_field(item, "id");
    return json_truthy(id) ? *id : *json_field(item, "name");
  };
  std::vector<const Json*> fresh;
  for (const Json* item : named) {
    const std::optional<double> reacted = find_time(items_reacted, identity(item));
    if (!reacted || t - *reacted >= 300000.0) fresh.push_back(item);
  }
  if (fresh.empty()) return;
  if (last_items_line_at && t - *last_items_line_at < 30000.0) return;

  const Json* first = fresh.front();
  const Json* loot = json_field(first, "lootType");
  std::string key = "pickup";
  // Counts all named items, not just the fresh ones: three items of which one is fresh still make
  // a haul, with the fresh one giving its name.
  if (named.size() >= 2) {
    key = "pickup_haul";
  } else if (json_string_equals(loot, "potion") || item_has_tag(first, "potion")) {
    key = "pickup_potion";
  } else if (json_string_equals(loot, "food") || item_has_tag(first, "food")) {
    key = "pickup_food";
  }
  Json* record = propose(key, nullptr);
  if (record == nullptr) return;
  (*record)["name"] = *json_field(first, "name");
  (*record)["observedEvent"] = true;
  Json identities = Json::array();
  for (const Json* item : fresh) identities.push_back(identity(item));
  (*record)["items"] = std::move(identities);
}

// Releases the waiting candidate or returns null. Null has two meanings for the state: drop()
// discards a candidate that no longer fits, while a plain null return keeps it for a later call.
// All bookkeeping comes after the last check, so until then nothing records the line as spoken.
Json GameReactions::take_line(bool interrupting) {
  if (!pending.is_object()) return nullptr;
  const double t = now();
  const std::string pk = kind_of(pending);
  const bool entry = is_place_entry_key(pk);
  const auto drop = [this] {
    pending = nullptr;
    return Json();
  };

  if (quiet || !world || (world->has_player_health && !(world->player_health > 0.0)) ||
      (world->has_companion_health && !(world->companion_health > 0.0)) || world->companion_dead) {
    return drop();
  }
  const ReactionWorld& w = *world;
  if (t - json_number(json_field(&pending, "at")) > reaction_pending_expiry(pk)) return drop();

  const bool fighting = w.player_in_combat || w.companion_in_combat;
  if (pk == "pet_after_danger") {
    const Json* danger_at = json_field(&pending, "dangerAt");
    // The danger this line refers to must still be the latest one; after newer danger it would
    // soothe the wrong moment.
    const bool matches = danger_at != nullptr ? (last_danger_at && json_number(danger_at) == *last_danger_at)
                                              : !last_danger_at;
    const double since = last_danger_at ? t - *last_danger_at : kInfinity;
    if (since > 90000.0 || fighting || any_close_hostile(w.actors) || !matches) return drop();
  }

  const Json* target_id = json_field(&pending, "targetId");
  const ActorFacts* target = find_actor_by_id(w.actors, target_id);
  const bool hostiles_left = any_live_hostile(w.actors);

  if (pk == "charms_sanctum" &&
      !(json_string_equals(w.cell_id, "deep") && json_string_equals(w.location, "the last chamber"))) {
    return drop();
  }

  const Json* player = w.player_position;
  const double px = position_axis(player, "x");
  const double py = position_axis(player, "y");
  const double pz = position_axis(player, "z");
  const auto event_axis = [](const Json* position, const char* axis) { return position_axis(position, axis) * kEventUnit; };
  if (pk == "blood_trail") {
    const Json* trail = json_field(&pending, "trailPosition");
    const double dx = px - event_axis(trail, "x");
    const double dy = py - event_axis(trail, "y");
    const double dz = pz - event_axis(trail, "z");
    // The limit is 700 in all three axes together, or 10 event units. The condition is negated as
    // a whole, so a distance that is NaN drops the line too; the two checks below work the same
    // way.
    if (!(json_string_equals(w.cell_id, "crypt") && json_truthy(player) && json_truthy(trail) &&
          std::sqrt(dx * dx + dy * dy + dz * dz) <= 700.0 && !fighting)) {
      return drop();
    }
  } else if (pk == "trap_near") {
    const Json* place = json_field(&pending, "place");
    if (place == nullptr || *place != Json(w.place_key)) return drop();
    const Json* trap = json_field(&pending, "trapPosition");
    const double dx = px - event_axis(trap, "x");
    const double dz = pz - event_axis(trap, "z");
    // Height is tested apart from the ground distance: within 6 event units on the ground and 1.5
    // in height, so a trap on another floor raises no warning.
    if (!(json_truthy(player) && json_truthy(trap) && std::sqrt(dx * dx + dz * dz) <= 420.0 &&
          std::fabs(py - event_axis(trap, "y")) <= 105.0 && !fighting)) {
      return drop();
    }
  } else if (pk == "wyrm_approach") {
    const Json* gate = json_field(&pending, "gatePosition");
    const double gx = event_axis(gate, "x");
    const double dx = px - gx;
    const double dz = pz - event_axis(gate, "z");
    // The player must still be on the lower x side of the gate. The line is dropped once the gate
    // is passed, even at close range.
    if (!(json_string_equals(w.cell_id, "deep") && json_truthy(player) && json_truthy(gate) && px < gx &&
          std::sqrt(dx * dx + dz * dz) <= 980.0 && std::fabs(py - event_axis(gate, "y")) <= 140.0 && !fighting)) {
      return drop();
    }
  }

  const bool observed = is_true(json_field(&pending, "observedEvent"));
  const bool has_target = json_truthy(target_id);
  const bool place_match = json_string_equals(json_field(&pending, "place"), w.place_key);
  const bool target_live = target != nullptr && is_live_hostile(*target);
  bool relevant = false;
  // Decides by kind whether the situation still holds. The order of the branches matters, as
  // specific kinds come before the groups that might also contain them.
  if (pk == "wyrm_approach" || pk == "trap_near") {
    relevant = observed;
  } else if (pk == "player_after_battle") {
    relevant = !(w.player_health > 0.3) && calm_after_danger();
  } else if (entry) {
    relevant = place_match;
  } else if (pk == "arrival") {
    relevant = place_match && !fighting && !any_close_hostile(w.actors);
  } else if (starts_with(pk, "pickup")) {
    relevant = observed;
  } else if (is_chamber_reaction(pk)) {
    relevant = observed;
  } else if (pk == "pet_armed") {
    relevant = w.player_armed;
  } else if (pk == "companion_hurt" && observed) {
    relevant = true;
  } else if (is_calm_reaction(pk)) {
    relevant = pk != "reunion" || !hostiles_left;
  } else if (is_outcome_reaction(pk)) {
    // The target must be down or gone, and gone is accepted only for a kill reported by an event.
    // Victory and enemy_down also depend on whether hostiles remain now, so a victory is dropped
    // if a new enemy has appeared.
    relevant = (observed || target != nullptr) && (target == nullptr || is_down(*target));
    if (pk == "victory") relevant = relevant && !hostiles_left;
    if (pk == "enemy_down") relevant = relevant && hostiles_left;
  } else if (pk == "combat_start") {
    relevant = w.companion_in_combat && target_live;
  } else if (pk == "enemy_powerful") {
    relevant = target_live && target->distance <= 2100.0 && (!target->has_health || target->health > 0.4) &&
               is_powerful_enemy(w, *target);
  } else if (pk == "enemy_wounded") {
    relevant = target_live && target->health <= 0.4;
  } else {
    // The remaining kinds need their own target alive and close; without a target id, any close
    // hostile will do.
    relevant = has_target ? target_live && target->distance <= kNear : any_close_hostile(w.actors);
  }
  if (!relevant) return drop();

  const bool held = is_true(json_field(&pending, "held"));
  // A held line is judged by the time it was proposed, because the wait was forced on it; the
  // others are judged by the present moment.
  if (is_echo(pk, held ? json_number(json_field(&pending, "at")) : t)) return drop();
  chatter_log.erase(std::remove_if(chatter_log.begin(), chatter_log.end(),
                                   [t](const ChatterEntry& entry) { return t - entry.time >= 60000.0; }),
                    chatter_log.end());
  const bool exempt = pk == "player_struck_dog" || pk == "charms_sanctum" || pk == "blood_trail" ||
                      pk == "wyrm_approach" || entry;
  if (!exempt && chatter_budget_exceeded(chatter_log, pk, t)) return drop();
  if (pk == "player_struck_dog") {
    const std::optional<double> said = find_key_time(said_at, pk);
    // Too soon, but still valid, so the candidate stays and may be released by a later call.
    if (said && t - *said < 2000.0) return nullptr;
  }
  double gap = 6500.0;
  if (pk == "player_struck_dog") {
    gap = 2000.0;
  } else if (pk == "combat_start" || pk == "victory" || pk == "gate_open" || pk == "player_after_battle" ||
             pk == "wyrm_approach") {
    gap = 1500.0;
  }
  // The usual gap of 6.5 seconds does not apply to a critical player, nor to an interrupting kind
  // that is held or was cleared to interrupt. For the others the candidate waits until the gap has
  // passed or it expires.
  if (t - last_line_at < gap && pk != "player_critical" && !((held || interrupting) && is_interrupting_reaction(pk))) {
    return nullptr;
  }

  // These kinds are returned without text or style, so the caller has to supply the words from the
  // record.
  const bool lineless = starts_with(pk, "jar_departure") || pk == "blood_trail" || pk == "wyrm_approach" ||
                        pk == "charms_restored" || entry;
  // Looked up before any bookkeeping, so a kind without lines leaves no trace of a line never spoken.
  const auto lines = lines_.find(pk);
  if (!lineless && (lines == lines_.end() || lines->second.empty())) {
    // Cleared before the throw, so the next call does not fail on the same candidate.
    pending = nullptr;
    throw std::runtime_error("no reaction lines for " + pk);
  }

  if (entry) place_entry.reset();
  if (world_event.is_object() && kind_of(world_event) == pk) world_event = nullptr;
  // From here on the line counts as spoken, and the code below updates the histories that later
  // proposals are checked against.
  Json result = std::move(pending);
  pending = nullptr;
  last_line_at = t;
  stamp_key_time(said_at, pk, t);
  if (interrupting && is_combat_reaction(pk)) last_combat_interrupt_at = t;
  if (pk == "pet" || starts_with(pk, "pet_")) last_pet_line_at = t;
  if (pk == "pet_after_danger") {
    const Json* danger_at = json_field(&result, "dangerAt");
    soothed_danger_at = danger_at != nullptr ? std::optional<double>(json_number(danger_at)) : std::nullopt;
  }
  // Strike lines stay out of the chatter log, so they do not use up the budget of other lines.
  // Speaking one also ends the current series.
  if (pk == "player_struck_dog") {
    strike_count = 0;
  } else {
    chatter_log.push_back(ChatterEntry{t, is_danger_reaction(pk)});
  }
  // An entry line also counts as an arrival, which starts the arrival's repeat window and avoids
  // two greetings for one place.
  if (entry) stamp_key_time(said_at, "arrival", t);
  if (entry || pk == "arrival") {
    const Json* place = json_field(&result, "place");
    record_time(places_reacted, place != nullptr ? *place : Json(), t, kListLimit);
  }
  if (const Json* items = json_field(&result, "items")) {
    last_items_line_at = t;
    for (const Json& item : array_or_empty(items)) record_time(items_reacted, item, t, kListLimit);
  }
  const Json* target_name = target != nullptr ? target->name : nullptr;
  const Json* target_key = target != nullptr ? target->id : nullptr;
  if (pk == "enemy_near") {
    record_time(spoken_targets, Json(entity_type_text(target_name, target_key)), t, kListLimit);
  } else if (pk == "enemy_powerful") {
    record_time(spoken_targets, Json("powerful:" + json_display_text(json_field(&result, "targetId"))), t, kListLimit);
    // Stamping the type as well keeps enemy_near from announcing the same enemy again within its
    // 50 seconds.
    record_time(spoken_targets, Json(entity_type_text(target_name, target_key)), t, kListLimit);
  }

  if (lineless) return result;

  const std::vector<std::string>& choices = lines->second;
  const std::size_t count = choices.size();
  auto cursor = std::find_if(line_cursor.begin(), line_cursor.end(),
                             [&](const std::pair<std::string, std::size_t>& entry) { return entry.first == pk; });
  std::size_t index = 0;
  // The first line of a kind is drawn at random, later ones follow in order and wrap around. With
  // three lines and a start at 2 the order is 2, 0, 1, so no line returns before the others were
  // used.
  if (cursor != line_cursor.end()) {
    index = (cursor->second + 1) % count;
    cursor->second = index;
  } else {
    index = reaction_line_index(random(), count);
    line_cursor.emplace_back(pk, index);
  }

  const Json* name_value = json_field(&result, "name");
  // Without a usable name the line says "It". Line breaks and angle brackets become spaces so that
  // a name from the game cannot break up the text, and the length is held to 60 UTF-16 units.
  std::u16string name = json_truthy(name_value) ? json_to_text(name_value) : std::u16string(u"It");
  for (char16_t& unit : name) {
    if (unit == u'\n' || unit == u'\r' || unit == u'<' || unit == u'>') unit = u' ';
  }
  if (name.size() > 60) name.resize(60);

  std::u16string text;
  if (pk == "innocent_killed" && is_true(json_field(&result, "playerStartedFight"))) {
    // Two cases override the chosen line with a fixed text: a kill the player started, and the
    // last step of a puzzle, where progress equals total and a count such as 4 of 4 would miss the
    // point.
    text = u"We started that. I won't call it a victory.";
  } else if (pk == "puzzle_progress" && json_same(json_field(&result, "progress"), json_field(&result, "total"))) {
    text = u"That's the sequence. Nicely done.";
  } else {
    text = replace_placeholders(utf8_to_utf16(choices[index]), u"{name}", name);
    text = replace_placeholders(text, u"{progress}", utf8_to_utf16(json_display_text(json_field(&result, "progress"))));
    text = replace_placeholders(text, u"{total}", utf8_to_utf16(json_display_text(json_field(&result, "total"))));
  }
  result["text"] = utf16_to_utf8(text);
  result["style"] = std::string(reaction_style(pk));
  return result;
}

}  // namespace quorin::game
