/*
 * Feeds random worlds and events, many of them malformed, into one Harness per run and requires
 * that nothing throws, then checks ActorIdIndex against a plain search over the same actors. The
 * generators build on each other: any_value makes arbitrary JSON, member_or_junk swaps it in for
 * good members, and the actor, world and event builders use that at several levels. Both tests use
 * fixed seeds, so a failure comes back on the next run with the same standard library.
 */
#include "game/world/reactions/game_reactions.h"
#include "tests/game/world/reactions_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorin::game {
namespace {

using testing::Harness;
using testing::Json;

// Values of every JSON kind, including the ones games get wrong.
Json any_value(std::mt19937& rng, int depth = 0) {
  // From depth 2 on only the cases 0 to 7 can be drawn. They hold no containers, so the recursion
  // ends there.
  switch (std::uniform_int_distribution<int>(0, depth > 1 ? 7 : 9)(rng)) {
    case 0: return nullptr;
    case 1: return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2: return std::uniform_int_distribution<int>(-3, 3000)(rng);
    // Reaches below 0 and above 1 on purpose, since a fraction such as health should stay within
    // those bounds.
    case 3: return std::uniform_real_distribution<double>(-1.0, 1.5)(rng);
    // JSON text has no way to write NaN, but a value built in memory can hold it, and each
    // comparison with it except != is false.
    case 4: return std::numeric_limits<double>::quiet_NaN();
    case 5: return std::uniform_int_distribution<int>(0, 1)(rng) ? "crypt" : "deep";
    // The first two bytes are not valid UTF-8, and the rest are characters that name cleaning has
    // to replace.
    case 6: return std::string("\xff\xfe<\n>");
    case 7: return "";
    case 8: {
      Json array = Json::array();
      for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i) array.push_back(any_value(rng, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      static const char* const keys[] = {"x", "y", "z", "id", "name", "tags", "health", "wasHostile", "kind"};
      for (int i = std::uniform_int_distribution<int>(0, 4)(rng); i > 0; --i) {
        // A key drawn twice overwrites its earlier value, so the object can end up with fewer
        // members than the loop has turns.
        object[keys[std::uniform_int_distribution<int>(0, 8)(rng)]] = any_value(rng, depth + 1);
      }
      return object;
    }
  }
}

// Usually the right shape, with any member replaced by anything now and then.
Json member_or_junk(std::mt19937& rng, Json good) {
  // One time in six the good value is replaced. The rate has to stay low: if nearly everything
  // were junk, most inputs would be turned away early and the deeper rules would hardly run.
  return std::uniform_int_distribution<int>(0, 5)(rng) == 0 ? any_value(rng) : std::move(good);
}

Json random_actor(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  static const char* const kinds[] = {"actor", "corpse", "item"};
  Json actor = Json::object();
  // The ids come from a very small set, so the same id turns up several times in one world and
  // again in later ones. That exercises duplicates as well as the memory kept per target.
  actor["id"] = member_or_junk(rng, std::uniform_int_distribution<int>(0, 1)(rng) ? Json("enemy:ashwyrm")
                                                                               : Json(std::uniform_int_distribution<int>(0, 6)(rng)));
  actor["name"] = member_or_junk(rng, "Goblin");
  actor["kind"] = member_or_junk(rng, kinds[std::uniform_int_distribution<int>(0, 2)(rng)]);
  actor["relation"] = member_or_junk(rng, "hostile");
  actor["isAlive"] = member_or_junk(rng, unit(rng) < 0.8);
  actor["health"] = member_or_junk(rng, unit(rng));
  // Ranges up to 3000, so actors fall on both sides of the near limit of 1050.
  actor["distance"] = member_or_junk(rng, unit(rng) * 3000);
  actor["level"] = member_or_junk(rng, std::uniform_int_distribution<int>(0, 40)(rng));
  actor["combatStrength"] = member_or_junk(rng, "well_beyond");
  actor["tags"] = member_or_junk(rng, Json::array({"prey"}));
  actor["killContext"] = member_or_junk(rng, Json{{"wasHostile", unit(rng) < 0.5}, {"playerStartedFight", true},
                                                  {"hostileCombatMs", 11000}, {"wasAnimal", false}});
  return actor;
}

Json random_world(std::mt19937& rng) {
  // About one world in 31 is not a world at all but any JSON value, possibly not even an object.
  if (std::uniform_int_distribution<int>(0, 30)(rng) == 0) return any_value(rng);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Json nearby = Json::array();
  for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; --i) nearby.push_back(random_actor(rng));
  Json world = {
      {"gameId", member_or_junk(rng, "quorin_web")},
      {"scene", member_or_junk(rng, Json{{"cellId", member_or_junk(rng, "crypt")},
                                          {"location", member_or_junk(rng, "Crypt")},
                                          {"notable", unit(rng) < 0.5}})},
      {"player", member_or_junk(rng, Json{{"health", member_or_junk(rng, unit(rng))},
                                           {"level", 10},
                                           {"isInCombat", unit(rng) < 0.5},
                                           {"position", member_or_junk(rng, Json{{"x", 0}, {"y", 0}, {"z", 0}})},
                                           {"hands", member_or_junk(rng, Json{{"r", {{"equippedItem", {{"tags", {"weapon"}}}}}}})}})},
      {"companion", member_or_junk(rng, Json{{"health", member_or_junk(rng, unit(rng))},
                                              {"isInCombat", unit(rng) < 0.5},
                                              {"isAlive", member_or_junk(rng, true)},
                                              {"distanceToPlayer", member_or_junk(rng, unit(rng) * 1500)}})},
      {"actors", member_or_junk(rng, Json{{"nearby", member_or_junk(rng, nearby)}})},
  };
  return world;
}

Json random_event(std::mt19937& rng) {
  static const char* const types[] = {
      "charms_sanctum_entered", "charms_restored", "blood_trail_noticed", "wyrm_approach", "trap_spotted",
      "bell_rung", "container_opened", "companion_ate", "trap_triggered", "ambush_sprung", "darkness_fell",
      "light_returned", "warden_plate_pressed", "warden_reset", "gate_opened", "companion_hit",
      "player_pet_companion", "companion_revived", "companion_struck_by_player", "actor_killed",
      "player_took_item", "player_took_items", "combat_started", "sneezed"};
  if (std::uniform_int_distribution<int>(0, 30)(rng) == 0) return any_value(rng);
  // The upper bound 23 is the last index of the 24 types above and must change together with the
  // list.
  Json event = {{"type", member_or_junk(rng, types[std::uniform_int_distribution<int>(0, 23)(rng)])}};
  const Json position = {{"x", 0}, {"y", 0}, {"z", 0}};
  // The members below are set whatever the type is, so an event also carries details that belong
  // to other types.
  event["victim"] = member_or_junk(rng, random_actor(rng));
  event["trailPosition"] = member_or_junk(rng, position);
  event["gatePosition"] = member_or_junk(rng, position);
  event["trapPosition"] = member_or_junk(rng, position);
  event["trapId"] = member_or_junk(rng, 4);
  event["progress"] = member_or_junk(rng, 2);
  event["total"] = member_or_junk(rng, 3);
  event["sacrificial"] = member_or_junk(rng, false);
  event["items"] = member_or_junk(rng, Json::array({{{"id", 1}, {"name", "Cup"}}, {{"name", "Tonic"}, {"lootType", "potion"}}}));
  event["item"] = member_or_junk(rng, Json{{"name", "Pie"}, {"tags", {"food"}}});
  return event;
}

TEST(ReactionsRobustness, MalformedWorldsAndEventsNeverThrow) {
  std::mt19937 rng(20261215);
  for (int run = 0; run < 40; ++run) {
    // State builds up over the 150 steps of a run, so bad input also meets records, stamps and
    // logs left by earlier steps. A new run starts fresh.
    Harness h;
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    for (int step = 0; step < 150; ++step) {
      // The clock moves forward by 1500 ms on average, about 225000 ms in a run. That is long
      // enough for the chatter minute and the 90000 ms calm limit to pass several times or at
      // least once.
      h.clock += std::uniform_int_distribution<int>(0, 3000)(rng);
      // One draw is added for each step, so a line picked in this step has a random value to use.
      h.draws.push_back(draw(rng));
      h.reactions.quiet = std::uniform_int_distribution<int>(0, 40)(rng) == 0;
      static const char* const current[] = {"enemy_near", "dying words", "victory", "pet"};
      const bool world_step = std::uniform_int_distribution<int>(0, 1)(rng) == 0;
      const Json input = world_step ? random_world(rng) : random_event(rng);
      // Values 0 to 3 pick an entry of current, and 4 skips the question. The check below keeps
      // the index inside the array.
      const int asks = std::uniform_int_distribution<int>(0, 4)(rng);
      const bool interrupting = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      // Declared outside the macro, because ASSERT_NO_THROW runs its statement in a block of its
      // own and the result is needed afterwards.
      Json line;
      ASSERT_NO_THROW(if (world_step) h.feed(input); else h.reactions.observe_event(input));
      if (asks < 4) ASSERT_NO_THROW(h.reactions.may_interrupt(std::string_view(current[asks])));
      // take_line throws for a kind without lines, so this also proves that no world or event in
      // the run left such a kind waiting.
      ASSERT_NO_THROW(line = h.reactions.take_line(interrupting));
      if (line.is_object() && line.contains("text")) ASSERT_TRUE(line["text"].is_string());
    }
  }
}

TEST(ReactionsRobustness, IdIndexAgreesWithTheLiteralSearch) {
  // Repeated, absent, null and differently written equal ids.
  const std::vector<std::optional<Json>> ids = {std::nullopt, Json(nullptr), Json(1), Json(1.0), Json(2u),
                                                Json("a"),    Json("b"),     Json(true), Json::array({1}),
                                                Json{{"k", 1}}};
  std::mt19937 rng(49);
  for (int run = 0; run < 300; ++run) {
    Json list = Json::array();
    for (int i = std::uniform_int_distribution<int>(0, 8)(rng); i > 0; --i) {
      Json actor = Json::object();
      const auto& id = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
      // Leaving the member out is a separate case from storing null, and both are in the list of
      // ids.
      if (id) actor["id"] = *id;
      static const char* const kinds[] = {"actor", "corpse", "item"};
      actor["kind"] = kinds[std::uniform_int_distribution<int>(0, 2)(rng)];
      if (std::uniform_int_distribution<int>(0, 1)(rng)) actor["relation"] = "hostile";
      if (std::uniform_int_distribution<int>(0, 3)(rng)) actor["isAlive"] = std::uniform_int_distribution<int>(0, 4)(rng) > 0;
      // Steps of 0.1 hit the wounded limit of 0.4 exactly, where the strict comparison below must
      // say no.
      if (std::uniform_int_distribution<int>(0, 3)(rng)) actor["health"] = std::uniform_int_distribution<int>(0, 10)(rng) / 10.0;
      // The narrow range lies around the near limit of 931, so both sides of it come up often.
      if (std::uniform_int_distribution<int>(0, 3)(rng)) actor["distance"] = std::uniform_int_distribution<int>(900, 960)(rng);
      list.push_back(actor);
    }
    std::vector<ActorFacts> actors;
    // The loop goes by reference so that each address is that of the element in the list. A copy
    // would be gone after its turn, and facts that point into it would dangle.
    for (const Json& actor : list) actors.push_back(read_actor_facts(&actor));
    // Built once the vector is complete. The answers are compared with addresses inside actors, so
    // the vector must not grow after this.
    const ActorIdIndex index(actors);
    // Asks for every id, including those that no actor in this list has. For them the index must
    // still answer, with no actor and two false flags.
    for (const auto& id : ids) {
      const Json* query = id ? &*id : nullptr;
      const auto same = [&](const ActorFacts& actor) {
        // An absent query matches only actors without an id. Otherwise both ids must exist before
        // the values are compared.
        return query == nullptr ? actor.id == nullptr : actor.id != nullptr && *actor.id == *query;
      };
      const ActorFacts* living = nullptr;
      bool above = false;
      bool within = false;
      for (const ActorFacts& actor : actors) {
        if (!same(actor)) continue;
        // Keeps the first match in list order, so a later living actor with the same id does not
        // replace it. The two flags below are true if any match qualifies.
        if (living == nullptr && actor.is_actor && !is_down(actor)) living = &actor;
        above = above || (is_live_hostile(actor) && actor.health > 0.4);
        within = within || (is_live_hostile(actor) && actor.distance <= 931);
      }
      const ActorIdIndex::Answers& answers = index.find(query);
      SCOPED_TRACE(query ? query->dump() : "absent");
      // Compares addresses, not contents: among actors with equal ids the index must return the
      // very same one as the search.
      EXPECT_EQ(answers.first_living_actor, living);
      EXPECT_EQ(answers.live_hostile_above_wounded, above);
      EXPECT_EQ(answers.live_hostile_within_near, within);
    }
  }
}

}  // namespace
}  // namespace quorin::game
