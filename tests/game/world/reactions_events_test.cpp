/*
 * Feeds single events to the reaction engine and checks what each one leaves behind. A test
 * normally gives a Harness a world first, since an event seen before any world proposes nothing,
 * then sets the clock by hand and calls observe_event. The return value tells whether the event
 * type is relevant; the proposal itself is read from the engine's pending record, which is null
 * when nothing waits. Several tests write the engine's state directly, such as the times of
 * earlier lines, to reach a situation without playing it through. The table-driven tests mostly
 * build a new Harness per row, while the strike test deliberately carries one through its steps.
 */
#include "game/world/reactions/game_reactions.h"
#include "tests/game/world/reactions_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::game {
namespace {

using testing::base_world;
using testing::Harness;
using testing::hostile;
using testing::Json;
using testing::record;
using testing::with_actors;

// Relevance and proposing are separate results: "combat_started" returns true yet leaves nothing
// pending. An unknown type, a type that is not text and an event that is not an object return
// false without failing.
TEST(ReactionEvents, RelevanceOfTypes) {
  struct Row {
    const char* name;
    Json event;
    bool relevant;
    const char* pending;
  };
  const Row rows[] = {
      {"relevant without a key", {{"type", "combat_started"}}, true, ""},
      {"location change", {{"type", "location_changed"}}, true, ""},
      {"unknown type", {{"type", "sneezed"}}, false, ""},
      {"type not a text", {{"type", 5}}, false, ""},
      {"not an object", Json::array({"bell_rung"}), false, ""},
      {"a keyed event", {{"type", "bell_rung"}}, true, "bell"},
      {"a hit marks danger and proposes", {{"type", "companion_hit"}}, true, "companion_hurt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new engine for each row, because a pending record left by an earlier row would affect the
    // next.
    Harness h;
    h.feed(base_world());
    EXPECT_EQ(h.reactions.observe_event(row.event), row.relevant);
    EXPECT_EQ(h.pending_kind(), row.pending);
    if (std::string(row.pending) == "bell") EXPECT_EQ(h.reactions.pending["observedEvent"], true);
  }
  // Without a world the event is still reported as relevant, but no proposal is made.
  Harness before_world;
  EXPECT_TRUE(before_world.reactions.observe_event({{"type", "bell_rung"}}));
  EXPECT_TRUE(before_world.reactions.pending.is_null());
}

TEST(ReactionEvents, StrikesInARow) {
  Harness h;
  h.feed(base_world());
  const Json strike = {{"type", "companion_struck_by_player"}};
  // A staged strike is accepted as an event but does not raise the count, as the step at 2500
  // shows.
  const Json staged = {{"type", "companion_struck_by_player"}, {"sacrificial", true}};
  const struct {
    double at;
    const Json* event;
    // The expected count after each step, which depends on the steps before it. It stops at 4. The
    // strike at 12001 comes 8001 after the previous one and starts again at 1; the one at 20001
    // comes exactly 8000 later and continues to 2.
    int count;
  } steps[] = {{0, &strike, 1},     {1000, &strike, 2}, {2000, &strike, 3},  {2500, &staged, 3},
               {3000, &strike, 4},  {4000, &strike, 4}, {12001, &strike, 1}, {20001, &strike, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    h.clock = step.at;
    EXPECT_TRUE(h.reactions.observe_event(*step.event));
    EXPECT_EQ(h.reactions.strike_count, step.count);
  }
  EXPECT_EQ(h.pending_kind(), "player_struck_dog");
}

TEST(ReactionEvents, ChamberEventsNeedPositions) {
  Harness h;
  h.feed(base_world());
  // The position lacks z, so the event counts as relevant but is stored neither as a proposal nor
  // as a world event.
  const Json no_z = {{"type", "blood_trail_noticed"}, {"trailPosition", {{"x", 1}, {"y", 2}}}};
  EXPECT_TRUE(h.reactions.observe_event(no_z));
  EXPECT_TRUE(h.reactions.pending.is_null());
  EXPECT_TRUE(h.reactions.world_event.is_null());
  // A time other than zero makes the stored "at" recognisable.
  h.clock = 10;
  const Json trail = {{"type", "blood_trail_noticed"}, {"trailPosition", {{"x", 1}, {"y", 2}, {"z", 3}}}};
  EXPECT_TRUE(h.reactions.observe_event(trail));
  // Compares the exact text, so the order of the fields matters as well; ordered_json keeps them
  // in the order they were inserted. The time is a double and prints as 10.0.
  EXPECT_EQ(h.reactions.world_event.dump(),
            R"({"kind":"blood_trail","at":10.0,"observedEvent":true,"trailPosition":{"x":1,"y":2,"z":3}})");
  EXPECT_EQ(h.pending_kind(), "blood_trail");
  EXPECT_EQ(h.reactions.pending["trailPosition"], trail["trailPosition"]);

  // Outside the crypt the world update forgets it; inside it is proposed again.
  h.reactions.pending = nullptr;
  Json crypt = base_world();
  crypt["scene"]["cellId"] = "crypt";
  h.feed(crypt);
  EXPECT_EQ(h.pending_kind(), "blood_trail");
  EXPECT_EQ(h.reactions.pending["at"], 10.0);
  h.feed(base_world());
  EXPECT_TRUE(h.reactions.world_event.is_null());
}

TEST(ReactionEvents, TrapsAndPuzzles) {
  Harness h;
  h.feed(base_world());
  const Json spotted = {{"type", "trap_spotted"}, {"trapId", "t1"}, {"trapPosition", {{"x", 0}, {"y", 0}, {"z", 0}}}};
  h.reactions.observe_event(spotted);
  ASSERT_EQ(h.pending_kind(), "trap_near");
  // The place joins the cell id and the location of the base world, "hall" and "Hall".
  EXPECT_EQ(h.reactions.pending["place"], "hall:Hall");
  // The trap's own line was said a moment ago, so only the removal shows.
  stamp_key_time(h.reactions.said_at, "trap", 0);
  // The id differs from that of the spotted trap, so its warning stays; the same event with "t1"
  // withdraws it.
  h.reactions.observe_event({{"type", "trap_triggered"}, {"trapId", "t2"}});
  EXPECT_EQ(h.pending_kind(), "trap_near");
  h.reactions.observe_event({{"type", "trap_triggered"}, {"trapId", "t1"}});
  EXPECT_TRUE(h.reactions.pending.is_null());
  // Far enough from the "trap" line stamped at 0 that it no longer holds the key back. The trap
  // that springs next is again the other one, so this time the warning gives way to the "trap"
  // proposal and not to a matching id.
  h.clock = 25000;
  h.reactions.observe_event(spotted);
  h.reactions.observe_event({{"type", "trap_triggered"}, {"trapId", "t2"}});
  EXPECT_EQ(h.pending_kind(), "trap");

  struct Row {
    const char* name;
    // Held as Json so that a row can supply a value of the wrong type, such as the text "2".
    Json progress;
    Json total;
    bool proposes;
  };
  const Row rows[] = {
      {"two of three", 2, 3, true},    {"none yet", 0, 3, false},       {"a fraction", 2.5, 3, false},
      {"above the total", 4, 3, false}, {"a text count", "2", 3, false}, {"all three", 3, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness p;
    p.feed(base_world());
    // A waiting "puzzle_reset" is dropped by the plate event even when the progress cannot be
    // used, which is why the refused rows expect nothing pending. Usable progress is a whole
    // number from 1 up to the total: 2 and 3 of 3 pass, while 0, 2.5 and 4 do not.
    p.reactions.pending = record("puzzle_reset", 0);
    p.reactions.observe_event({{"type", "warden_plate_pressed"}, {"progress", row.progress}, {"total", row.total}});
    EXPECT_EQ(p.pending_kind(), row.proposes ? "puzzle_progress" : "");
    if (row.proposes) {
      EXPECT_EQ(p.reactions.pending["progress"], row.progress);
      EXPECT_EQ(p.reactions.pending["total"], row.total);
    }
  }

  Harness d;
  d.feed(base_world());
  // The waiting record carries the "darkness" priority of 90, and the returning light still takes
  // its place.
  d.reactions.pending = record("darkness", 0);
  d.reactions.observe_event({{"type", "light_returned"}});
  EXPECT_EQ(d.pending_kind(), "light_returned");
}

TEST(ReactionEvents, PettingVariants) {
  Json armed = base_world();
  // What makes the player armed here is the "weapon" tag on the item equipped in a hand.
  armed["player"]["hands"] = {{"right", {{"equippedItem", {{"tags", Json::array({"weapon"})}}}}}};
  struct Row {
    const char* name;
    bool armed;
    bool after_danger;
    double since_pet_line;  // < 0: never
    double since_armed_line;
    const char* expected;
  };
  const Row rows[] = {
      {"plain pet", false, false, -1, -1, "pet"},
      {"too soon after the last pet line", false, false, 15000, -1, ""},
      {"after a fight, once calm", false, true, -1, -1, "pet_after_danger"},
      {"holding a weapon", true, false, -1, -1, "pet_armed"},
      {"holding a weapon again within a minute", true, false, -1, 59999, "pet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.clock = 100000;
    h.feed(row.armed ? armed : base_world());
    if (row.after_danger) h.reactions.last_danger_at = 50000;
    // For the row with 15000 this gives 85000, still too recent for another pet line, so nothing
    // is proposed.
    if (row.since_pet_line >= 0) h.reactions.last_pet_line_at = h.clock - row.since_pet_line;
    // Inside the minute the "pet_armed" line is held back, and the armed player gets the plain
    // "pet" instead of silence.
    if (row.since_armed_line >= 0) stamp_key_time(h.reactions.said_at, "pet_armed", h.clock - row.since_armed_line);
    EXPECT_TRUE(h.reactions.observe_event({{"type", "player_pet_companion"}}));
    EXPECT_EQ(h.pending_kind(), row.expected);
    if (std::string(row.expected) == "pet_after_danger") EXPECT_EQ(h.reactions.pending["dangerAt"], 50000.0);
  }
}

// The id is Json so that it can be null. Without a loot argument the lootType field is left out
// rather than set to null.
Json item(const Json& id, const std::string& name, const char* loot = nullptr) {
  Json out = {{"id", id}, {"name", name}};
  if (loot) out["lootType"] = loot;
  return out;
}

TEST(ReactionEvents, Pickups) {
  struct Row {
    const char* name;
    Json event;
    const char* expected;
    Json items;
  };
  // Sixteen coins that the loop below marks as already noticed, then one new gem in seventeenth
  // place. The gem is the sole fresh item but lies beyond the sixteen that are looked at, so
  // nothing is proposed.
  Json seventeen = Json::array();
  for (int i = 0; i < 16; ++i) seventeen.push_back(item("old" + std::to_string(i), "Coin"));
  seventeen.push_back(item("new", "Gem"));
  Json tagged = item("p2", "Vial");
  tagged["tags"] = Json::array({"potion"});
  // The kind follows from what was taken, the item list from what is fresh: three items make a
  // haul although "a" and "b" were noticed before, and just "c" is recorded. The pie has a null id
  // and is recorded by its name. "Potion" with a capital is not the potion loot type, so it falls
  // back to "pickup".
  const Row rows[] = {
      {"a haul of three, one fresh",
       {{"type", "player_took_items"}, {"items", Json::array({item("a", "Apple"), item("b", "Bread"), item("c", "Cup")})}},
       "pickup_haul",
       Json::array({"c"})},
      {"a potion", {{"type", "player_took_item"}, {"item", item("p1", "Tonic", "potion")}}, "pickup_potion", Json::array({"p1"})},
      {"tagged potion", {{"type", "player_took_item"}, {"item", tagged}}, "pickup_potion", Json::array({"p2"})},
      {"loot type in other letter case", {{"type", "player_took_item"}, {"item", item("p3", "Tonic", "Potion")}}, "pickup", Json::array({"p3"})},
      {"food", {{"type", "player_took_item"}, {"item", item(nullptr, "Pie", "food")}}, "pickup_food", Json::array({"Pie"})},
      {"blank names are not items", {{"type", "player_took_item"}, {"item", item("x", " \u3000 ")}}, "", nullptr},
      {"only the first sixteen count", {{"type", "player_took_items"}, {"items", seventeen}}, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.clock = 200000;
    h.feed(base_world());
    // 200000 - 80000 = 120000, an age at which an item still counts as already noticed.
    h.reactions.items_reacted.push_back(KeyTime{"a", 80000});  // 120000 ms ago
    h.reactions.items_reacted.push_back(KeyTime{"b", 80000});
    for (int i = 0; i < 16; ++i) h.reactions.items_reacted.push_back(KeyTime{"old" + std::to_string(i), 80000});
    EXPECT_TRUE(h.reactions.observe_event(row.event));
    EXPECT_EQ(h.pending_kind(), row.expected);
    // Rows that expect no proposal have no pending record to look into.
    if (*row.expected) {
      EXPECT_EQ(h.reactions.pending["items"], row.items);
      EXPECT_EQ(h.reactions.pending["observedEvent"], true);
    }
  }
  Harness h;
  h.clock = 200000;
  h.feed(base_world());
  h.reactions.last_items_line_at = h.clock - 20000;
  h.reactions.observe_event({{"type", "player_took_item"}, {"item", item("z", "Zither")}});
  EXPECT_TRUE(h.reactions.pending.is_null());
}

}  // namespace
}  // namespace quorin::game
