/*
 * Feeds hand-built world snapshots to the reactions object at chosen clock times and checks which
 * reaction becomes pending. A test sets the clock, feeds a snapshot and reads the pending kind,
 * while take_line consumes that reaction and leaves memory behind that silences later ones. Many
 * checks need two feeds, because kills, wounds and falls in health are found by comparing a
 * snapshot with the one before it. Several tests clear pending between the feeds so that a
 * reaction to the first cannot pass for one to the second. Numbers in the tables sit on both sides
 * of a limit, so changing a limit by one step breaks a row.
 */
#include "game/world/reactions/game_reactions.h"
#include "tests/game/world/reactions_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorin::game {
namespace {

using testing::base_world;
using testing::Harness;
using testing::hostile;
using testing::Json;
using testing::record;
using testing::with_actors;

// Takes the actor by value, so the caller's living actor stays usable for the earlier snapshot.
// The flag and the health change together to keep the two signs of death in agreement.
Json dead(Json actor) {
  actor["isAlive"] = false;
  actor["health"] = 0;
  return actor;
}

// Replaces the whole scene object, so no scene field of the passed world survives. Cell and
// location are Json rather than strings, which leaves room for values of other types.
Json in_scene(Json world, const Json& cell, const Json& location, bool notable = false) {
  world["scene"] = {{"cellId", cell}, {"location", location}, {"notable", notable}};
  return world;
}

TEST(ReactionsWorld, EnemyNearIsAnnouncedOnceWithItsName) {
  Harness h;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 900)})));
  ASSERT_EQ(h.pending_kind(), "enemy_near");
  const Json line = h.reactions.take_line(false);
  EXPECT_EQ(line["text"], "enemy_near 0: Goblin g1 undefined/undefined");
  EXPECT_EQ(line["style"], "neutral");

  // Staying near, or coming back within 50000 ms of the line, says nothing new.
  h.clock = 1000;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 800)})));
  EXPECT_TRUE(h.reactions.pending.is_null());
  h.clock = 30000;
  // Stepping out to 2000 and back to 900 makes a new approach, but only 30000 ms have passed since
  // the line at 0, so it stays silent.
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 2000)})));
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 900)})));
  EXPECT_TRUE(h.reactions.pending.is_null());
  // The limit itself is already free: 50000 - 0 is no longer inside the wait, so the same approach
  // is announced again.
  h.clock = 50000;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 2000)})));
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 900)})));
  EXPECT_EQ(h.pending_kind(), "enemy_near");
}

TEST(ReactionsWorld, NearEnemySearchSkipsSpokenAndStopsAtPowerful) {
  Harness h;
  // The key holds the lower-cased name, not the id: hostile("a", ...) is called "Goblin a". A
  // spelling that differed in case would not match and the nearer enemy would be chosen.
  h.reactions.spoken_targets.push_back(KeyTime{"type:goblin a", 0});
  h.clock = 1000;
  Json a = hostile("a", 500);
  Json b = hostile("b", 600);
  h.feed(with_actors(base_world(), Json::array({a, b})));
  // Enemy a is nearer, at 500, but was spoken of 1000 ms ago, so the search moves on to b at 600.
  EXPECT_EQ(h.reactions.pending["targetId"], "b");

  Harness p;
  Json strong = hostile("s", 500);
  strong["combatStrength"] = "well_beyond";
  // Powerful enemies are remembered by id under their own prefix, unlike the name key used for
  // ordinary ones above.
  p.reactions.spoken_targets.push_back(KeyTime{"powerful:s", 0});
  p.feed(with_actors(base_world(), Json::array({strong, hostile("w", 600)})));
  // A powerful enemy ends the search even when it has already been spoken of. Were it skipped like
  // a spoken ordinary one, w at 600 would be announced while s stands at 500.
  EXPECT_TRUE(p.reactions.pending.is_null());
}

TEST(ReactionsWorld, PowerfulEnemy) {
  struct Row {
    const char* name;
    double player_level;
    // Json instead of a number, so that a row can hold null for an enemy whose level is unknown.
    Json level;
    const char* strength;
    bool powerful;
  };
  // Levels need both a gap of at least 10 and a player to enemy ratio below 0.65. 10 against 19
  // has a ratio of 0.53 but a gap of 9, and 20 against 30 has the gap but a ratio of 0.667, so
  // both fail; 20 against 31 gives 11 and 0.645 and passes. Strength words decide alone, even for
  // level 1 against 50. A player level of 0 gives false despite a gap of 40.
  const Row rows[] = {
      {"level gap of ten", 10, 20, "", true},
      {"level gap of nine", 10, 19, "", false},
      {"ratio below 0.65", 20, 31, "", true},
      {"ratio 0.667", 20, 30, "", false},
      {"strength words", 50, 1, "well_beyond", true},
      {"overwhelming", 50, 1, "overwhelming", true},
      {"no level", 1, nullptr, "", false},
      {"player level 0", 0, 40, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReactionWorld world;
    world.player_level = row.player_level;
    Json actor = {{"kind", "actor"}, {"level", row.level}};
    // An empty strength leaves the key out altogether, so the level rows are judged without any
    // strength field.
    if (*row.strength) actor["combatStrength"] = row.strength;
    EXPECT_EQ(is_powerful_enemy(world, read_actor_facts(&actor)), row.powerful);
  }
}

TEST(ReactionsWorld, HurtAndCritical) {
  struct Row {
    const char* name;
    double enemy_distance;
    double health;
    const char* expected;
  };
  // Health of 0.3 is already critical and 0.31 is only hurt. The last row has the same fall to
  // 0.3, but its enemy at 1051 is one unit too far, so the fall says nothing.
  const Row rows[] = {
      {"fall to 0.3", 1000, 0.3, "player_critical"},
      {"fall to 0.31", 1000, 0.31, "player_hurt"},
      {"no enemy within 1050", 1051, 0.3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    const Json actors = Json::array({hostile("g1", row.enemy_distance)});
    // Sets the earlier health to compare with; the enemy stays at the same distance in both
    // snapshots, so health is the only change.
    h.feed(with_actors(base_world(), actors));
    Json hurt = with_actors(base_world(), actors);
    hurt["player"]["health"] = row.health;
    h.clock = 100;
    h.feed(hurt);
    EXPECT_EQ(h.pending_kind(), row.expected);
    // The danger time follows the same rule as the reaction: with the enemy at 1051 it must stay
    // unset as well.
    EXPECT_EQ(h.reactions.last_danger_at.has_value(), *row.expected != '\0');
  }
}

TEST(ReactionsWorld, WoundedEnemyAndCombatStart) {
  Json strong = hostile("s", 2000);
  strong["combatStrength"] = "overwhelming";
  struct Row {
    const char* name;
    double health_before;
    double health_after;
    bool companion_fights;
    bool powerful_near;
    const char* expected;
  };
  // Crossing the wound limit counts, not being below it: 0.5 to 0.4 reacts, while 0.4 to 0.3
  // starts out wounded and stays silent. The last two rows keep health at 1.0, so only the
  // companion's combat flag can cause a reaction.
  const Row rows[] = {
      {"badly wounded now", 0.5, 0.4, false, false, "enemy_wounded"},
      {"already wounded before", 0.4, 0.3, false, false, ""},
      {"the companion joins the fight", 1.0, 1.0, true, false, "combat_start"},
      {"not against a far stronger enemy", 1.0, 1.0, true, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Json before = Json::array({hostile("g1", 1000, row.health_before)});
    Json after = Json::array({hostile("g1", 1000, row.health_after)});
    if (row.powerful_near) {
      strong["distance"] = 1000;
      before.push_back(strong);
      after.push_back(strong);
      // Marks the strong enemy as spoken of, so that its own announcement cannot fill pending. An
      // empty result then shows that its presence holds back combat_start.
      h.reactions.spoken_targets.push_back(KeyTime{"powerful:s", 0});
    }
    h.feed(with_actors(base_world(), before));
    // Drops whatever the first snapshot raised, leaving only the result of the change to be
    // checked.
    h.reactions.pending = nullptr;
    Json world = with_actors(base_world(), after);
    world["companion"]["isInCombat"] = row.companion_fights;
    h.clock = 100;
    h.feed(world);
    EXPECT_EQ(h.pending_kind(), row.expected);
    if (*row.expected) EXPECT_EQ(h.reactions.pending["targetId"], "g1");
  }
}

TEST(ReactionsWorld, KillsAreClassified) {
  Json beast = hostile("g1", 500);
  beast["tags"] = Json::array({"prey"});
  Json peaceful = {{"id", "c1"}, {"kind", "actor"}, {"isHostile", false}, {"isAlive", true}, {"distance", 500}};
  Json peaceful_prey = peaceful;
  peaceful_prey["tags"] = Json::array({"prey"});
  // Has no isHostile key at all, which differs from false: without it no kill context can be built
  // and the death passes in silence.
  Json unknown = {{"id", "u1"}, {"kind", "actor"}, {"isAlive", true}, {"distance", 500}};
  struct Row {
    const char* name;
    Json victim;
    bool other_hostile;
    const char* expected;
  };
  // Hostility is weighed before the animal tag, so hostile prey gives victory and only non-hostile
  // prey gives hunt. A surviving enemy turns victory into enemy_down, even from 5000 units away.
  const Row rows[] = {
      {"last enemy down", hostile("g1", 500), false, "victory"},
      {"another enemy remains", hostile("g1", 500), true, "enemy_down"},
      {"a hostile animal is still an enemy", beast, false, "victory"},
      {"no kill context can be made", unknown, false, ""},
      {"not hostile without tags", peaceful, false, ""},
      {"not hostile prey", peaceful_prey, false, "hunt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Json before = Json::array({row.victim});
    // The same actor, alive in one snapshot and dead in the next, is what makes this a kill; no
    // event is sent.
    Json after = Json::array({dead(row.victim)});
    if (row.other_hostile) {
      before.push_back(hostile("far", 5000));
      after.push_back(hostile("far", 5000));
    }
    h.feed(with_actors(base_world(), before));
    h.reactions.pending = nullptr;
    h.clock = 100;
    h.feed(with_actors(base_world(), after));
    EXPECT_EQ(h.pending_kind(), row.expected);
    if (*row.expected) {
      // Kills found by comparing snapshots are marked as not observed, which lets a later event
      // correct them. Nor do they claim that the player began the fight.
      EXPECT_EQ(h.reactions.pending["observedEvent"], false);
      EXPECT_EQ(h.reactions.pending["playerStartedFight"], false);
    }
  }
}

TEST(ReactionsWorld, EventKills) {
  struct Row {
    const char* name;
    double distance;
    // Json, so that one row can pass the duration as text.
    Json combat_ms;
    bool animal;
    const char* game;
    const char* id;
    const char* expected;
  };
  // A provoked fight turns from short to long at 11000 ms: 10999 gives innocent_killed for a
  // person. The text "11000" is not read as a number and so counts as short. Distance 1050 is
  // still inside the range and 1051 is not. The boss id is silenced only together with its game
  // id.
  const Row rows[] = {
      {"short provoked fight, a person", 100, 10999, false, "quorin_web", "v1", "innocent_killed"},
      {"short provoked fight, an animal", 100, 10999, true, "quorin_web", "v1", "hunt"},
      {"long provoked fight", 100, 11000, false, "quorin_web", "v1", "provoked_fight"},
      {"not a number", 100, "11000", false, "quorin_web", "v1", "innocent_killed"},
      {"at 1050 units", 1050, 11000, false, "quorin_web", "v1", "provoked_fight"},
      {"at 1051 units", 1051, 11000, false, "quorin_web", "v1", ""},
      {"the final boss in the dog game", 100, 11000, false, "quorin_web", "enemy:ashwyrm", ""},
      {"the same id in another game", 100, 11000, false, "other", "enemy:ashwyrm", "provoked_fight"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Json world = base_world();
    world["gameId"] = row.game;
    h.feed(world);
    const Json victim = {{"id", row.id},
                         {"kind", "actor"},
                         {"isAlive", false},
                         {"distance", row.distance},
                         {"killContext",
                          {{"wasHostile", true},
                           {"playerStartedFight", true},
                           {"hostileCombatMs", row.combat_ms},
                           {"wasAnimal", row.animal}}}};
    // The event is accepted even where no reaction follows, so the return value says nothing about
    // pending.
    EXPECT_TRUE(h.reactions.observe_event({{"type", "actor_killed"}, {"victim", victim}}));
    EXPECT_EQ(h.pending_kind(), row.expected);
    if (*row.expected) {
      EXPECT_EQ(h.reactions.pending["observedEvent"], true);
      EXPECT_EQ(h.reactions.pending["playerStartedFight"], true);
    }
  }
}

TEST(ReactionsWorld, EventKillReclassifiesAWorldKill) {
  Harness h;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 500)})));
  h.reactions.pending = nullptr;
  h.clock = 100;
  h.feed(with_actors(base_world(), Json::array({dead(hostile("g1", 500))})));
  ASSERT_EQ(h.pending_kind(), "victory");
  // Set by hand to show that changing the kind keeps the held state of the waiting reaction.
  h.reactions.pending["held"] = true;
  Json victim = dead(hostile("g1", 500));
  victim["killContext"] = {{"wasHostile", false}, {"wasAnimal", true}};
  h.reactions.observe_event({{"type", "actor_killed"}, {"victim", victim}});
  // The event's kill context overrides what the snapshots suggested: not hostile but an animal
  // turns victory into hunt.
  EXPECT_EQ(h.pending_kind(), "hunt");
  EXPECT_EQ(h.reactions.pending["held"], true);
  EXPECT_EQ(h.reactions.pending["observedEvent"], true);
  // Once the pending reaction came from an event, a second report changes nothing.
  victim["killContext"] = {{"wasHostile", false}, {"wasAnimal", false}};
  h.reactions.observe_event({{"type", "actor_killed"}, {"victim", victim}});
  EXPECT_EQ(h.pending_kind(), "hunt");
}

TEST(ReactionsWorld, KilledTargetsKeepTheNewest128) {
  Harness h;
  h.feed(base_world());
  // Ids run from 1 to 129, one more than fits, so the oldest id, 1, is dropped and 2 moves to the
  // front.
  for (int i = 0; i < 129; ++i) {
    const Json victim = {{"id", i + 1}, {"kind", "corpse"}, {"distance", 10}, {"killContext", {{"wasHostile", true}}}};
    h.reactions.observe_kill(victim, true);
  }
  ASSERT_EQ(h.reactions.killed_targets.size(), 128u);
  EXPECT_EQ(h.reactions.killed_targets.front(), 2);
  EXPECT_EQ(h.reactions.killed_targets.back(), 129);
}

TEST(ReactionsWorld, CryptEntryWaitsThenRepeatsUntilTaken) {
  Harness h;
  h.feed(base_world());
  h.clock = 1000;
  h.feed(in_scene(base_world(), "crypt", "Crypt Door"));
  ASSERT_TRUE(h.reactions.place_entry.has_value());
  EXPECT_EQ(h.reactions.place_entry->key, "crypt_entry");
  struct Step {
    double at;
    const char* location;
    bool clear_before;
    const char* expected_place;  // "" for nothing pending
    const char* expected_name;
  };
  // The entry at 1000 must last 2000 ms, so 2999 is silent and 3000 reacts. While untaken, the
  // reaction comes back after each clearing, up to 46000, which is 45000 ms after entry; at 46001
  // the visit is given up. In the 5000 step pending is kept, so its place changes to the hall
  // while its name stays the door's.
  const Step steps[] = {
      {2999, "Crypt Door", true, "", ""},
      {3000, "Crypt Door", true, "crypt:Crypt Door", "Crypt Door"},
      // A move inside the crypt refreshes the waiting record's place.
      {5000, "Crypt Hall", false, "crypt:Crypt Hall", "Crypt Door"},
      {46000, "Crypt Hall", true, "crypt:Crypt Hall", "Crypt Hall"},
      {46001, "Crypt Hall", true, "", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    h.clock = step.at;
    // Stands for a reaction that was dropped without being taken, which must not end the visit.
    if (step.clear_before) h.reactions.pending = nullptr;
    h.feed(in_scene(base_world(), "crypt", step.location));
    if (*step.expected_place) {
      ASSERT_EQ(h.pending_kind(), "crypt_entry");
      EXPECT_EQ(h.reactions.pending["place"], step.expected_place);
      EXPECT_EQ(h.reactions.pending["name"], step.expected_name);
    } else {
      EXPECT_TRUE(h.reactions.pending.is_null());
    }
  }
  EXPECT_FALSE(h.reactions.place_entry.has_value());

  // Taken: no text, the visit is over and the place is remembered.
  Harness t;
  t.feed(base_world());
  t.clock = 1000;
  t.feed(in_scene(base_world(), "crypt", "Crypt Door"));
  t.clock = 3000;
  t.feed(in_scene(base_world(), "crypt", "Crypt Door"));
  const Json taken = t.reactions.take_line(false);
  EXPECT_EQ(taken["kind"], "crypt_entry");
  EXPECT_FALSE(taken.contains("text"));
  EXPECT_FALSE(t.reactions.place_entry.has_value());
  // The time is filed under "arrival", not under the kind crypt_entry that was taken.
  EXPECT_EQ(find_key_time(t.reactions.said_at, "arrival"), 3000);
  ASSERT_EQ(t.reactions.places_reacted.size(), 1u);
  EXPECT_EQ(t.reactions.places_reacted[0].key, "crypt:Crypt Door");
}

TEST(ReactionsWorld, FirstPlaceChangeIsNeverAFreshArrival) {
  Harness h;
  h.feed(base_world());
  h.clock = 1000;
  h.feed(in_scene(base_world(), "yard", "Yard", true));
  ASSERT_EQ(h.reactions.places_reacted.size(), 1u);
  // Infinity is later than any clock value, so the place reached by the first change counts as
  // already reacted to and never grows old. Returning to it, as the first row below does, gives
  // nothing.
  EXPECT_EQ(h.reactions.places_reacted[0].time, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(h.reactions.place_entry.has_value());

  struct Row {
    const char* name;
    const char* cell;
    const char* location;
    const char* expected;
  };
  const Row rows[] = {
      {"back to the first changed place", "yard", "Yard", ""},
      {"a new notable place", "garden", "Garden", "arrival"},
      {"a notable place without a location", "garden", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness r;
    r.feed(base_world());
    r.clock = 1000;
    r.feed(in_scene(base_world(), "yard", "Yard", true));
    r.clock = 2000;
    // Going back to the start makes the next feed a later place change, no longer the first one.
    r.feed(base_world());
    r.clock = 3000;
    r.feed(in_scene(base_world(), row.cell, row.location, true));
    // 1999 ms after arriving at 3000 is too early in each row; 5000 completes the 2000 ms stay.
    r.clock = 4999;
    r.feed(in_scene(base_world(), row.cell, row.location, true));
    EXPECT_TRUE(r.reactions.pending.is_null());
    r.clock = 5000;
    r.feed(in_scene(base_world(), row.cell, row.location, true));
    EXPECT_EQ(r.pending_kind(), row.expected);
    if (*row.expected) EXPECT_EQ(r.reactions.pending["name"], row.location);
    // Unlike a crypt visit, the waiting entry is gone once the stay is over, even though the
    // arrival has not been taken.
    EXPECT_FALSE(r.reactions.place_entry.has_value());
  }
}

TEST(ReactionsWorld, NewCellIsACleanBreak) {
  Harness h;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 2000)})));
  h.reactions.pending = record("pet", 0);
  h.reactions.killed_targets.push_back("x");
  h.clock = 100;
  // The enemy's death arrives in the same snapshot as the new cell. In an unchanged cell it would
  // be a victory, but nothing is compared across the break, and older pending and kill records are
  // dropped too.
  h.feed(with_actors(in_scene(base_world(), "cellar", "Cellar"), Json::array({dead(hostile("g1", 2000))})));
  EXPECT_TRUE(h.reactions.pending.is_null());
  EXPECT_TRUE(h.reactions.killed_targets.empty());
}

TEST(ReactionsWorld, QuietDropsButRemembersKills) {
  Harness h;
  h.feed(with_actors(base_world(), Json::array({hostile("g1", 2000)})));
  h.reactions.pending = record("pet", 0);
  h.reactions.world_event = {{"kind", "blood_trail"}, {"at", 0}};
  h.reactions.quiet = true;
  h.clock = 100;
  // The kill happens during quiet: nothing is said, yet the snapshot is still taken in. Otherwise
  // the corpse at 200 would look like a fresh kill once quiet ends.
  h.feed(with_actors(base_world(), Json::array({dead(hostile("g1", 2000))})));
  EXPECT_TRUE(h.reactions.pending.is_null());
  EXPECT_TRUE(h.reactions.world_event.is_null());
  h.reactions.quiet = false;
  h.clock = 200;
  h.feed(with_actors(base_world(), Json::array({dead(hostile("g1", 2000))})));
  EXPECT_TRUE(h.reactions.pending.is_null());
}

TEST(ReactionsWorld, Reunion) {
  struct Row {
    const char* name;
    double apart_until;
    double draw;
    bool hostile_far_away;
    bool expected;
  };
  // Separation counts from 40000 ms on, and the draw must be below 0.32, since 0.32 itself fails.
  // The enemy at 9000 blocks the reunion, but the separation is still recorded as long.
  const Row rows[] = {
      {"long apart, lucky draw", 40000, 0.31, false, true},
      {"unlucky draw", 40000, 0.32, false, false},
      {"not long enough", 39999, 0.0, false, false},
      {"an enemy anywhere", 40000, 0.0, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    Json apart = base_world();
    apart["companion"]["distanceToPlayer"] = 1150;
    if (row.hostile_far_away) apart = with_actors(apart, Json::array({hostile("g1", 9000)}));
    h.feed(apart);
    h.clock = row.apart_until;
    h.feed(apart);
    EXPECT_EQ(h.reactions.long_separation, row.apart_until >= 40000);
    h.reactions.pending = nullptr;
    Json close = apart;
    close["companion"]["distanceToPlayer"] = 179;
    // Supplies the random number for the meeting, so chance is fixed for each row.
    h.draws = {row.draw};
    h.clock += 1000;
    h.feed(close);
    EXPECT_EQ(h.pending_kind(), row.expected ? "reunion" : "");
    // The separation is used up by coming close, whether or not a reunion followed; a lost draw
    // gets no second try from the same parting.
    EXPECT_FALSE(h.reactions.long_separation);
  }
}

TEST(ReactionsWorld, AfterBattleAndRecovery) {
  Harness h;
  Json fight = with_actors(base_world(), Json::array({hostile("g1", 500)}));
  fight["player"]["isInCombat"] = true;
  h.feed(fight);
  ASSERT_TRUE(h.reactions.last_danger_at.has_value());
  Json calm = base_world();
  calm["player"]["health"] = 0.3;
  // A waiting hurt reaction must give way once the enemies are gone, so that the line fits the
  // calm after the fight.
  h.reactions.pending = record("player_hurt", 0);
  h.clock = 19999;
  h.feed(calm);
  EXPECT_EQ(h.pending_kind(), "player_after_battle");

  Harness r;
  Json low = base_world();
  low["player"]["health"] = 0.3;
  r.feed(low);
  Json high = base_world();
  high["player"]["health"] = 0.51;
  // No fight took place here: the rise from 0.3 to 0.51 is enough for a recovery.
  r.feed(high);
  EXPECT_EQ(r.pending_kind(), "player_recovered");
}

}  // namespace
}  // namespace quorin::game
