/*
 * Checks how planned steps are bound to concrete commands, or refused with a fixed sentence. A
 * step names its target by a short reference such as o0; the binder looks it up in the snapshot
 * taken when the turn was spoken, then compares it with the live world, which may have moved on.
 * The fixtures therefore hold a snapshot and a live state that disagree on purpose about some
 * entities. Most cases run through one table, and separate tests cover text length, area changes
 * and the entry point that takes a whole GameWorld.
 */
#include "game/commands/step_binder.h"

#include "game/commands/action_layer.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;

// Each entity is there for a particular refusal or success in the tests below, so changing one row
// can turn a test into a check of something else. For example, o5 lacks a z coordinate, o8 is
// lootable just through its corpse tag, and o10 has no counterpart among the live ids.
Snapshot binder_snapshot() {
  Snapshot snapshot;
  snapshot.world = std::make_shared<const Json>(Json::object());
  snapshot.place = u"cellar";
  const char* entities = R"([
    ["o0", {"id": "ball-1", "kind": "item", "tags": ["ball"]}],
    ["o1", {"id": "chest-1", "kind": "container"}],
    ["o2", {"id": "rat-1", "kind": "actor", "isAlive": true, "health": 10}],
    ["o3", {"id": "ghost-rat", "kind": "actor", "isAlive": true}],
    ["o4", {"id": "surface:floor", "kind": "environment", "position": {"x": 1, "y": 2.5, "z": -3}}],
    ["o5", {"id": "surface:wall", "kind": "environment", "position": {"x": 1, "y": 2}}],
    ["o6", {"id": "lever-1", "kind": "object", "tags": ["usable"]}],
    ["o7", {"id": "dog-1", "kind": "actor"}],
    ["o8", {"id": "bones-1", "kind": "object", "tags": ["corpse"]}],
    ["o9", {"id": "rock-1", "kind": "object"}],
    ["o10", {"id": "gone-1", "kind": "item"}],
    ["o11", {"id": "wolf-1", "kind": "actor", "health": 0}]
  ])";
  // Each row is a pair of the reference used by steps and the entity itself. The entity's own id,
  // not the reference, ends up as targetId in the command.
  for (const Json& row : Json::parse(entities)) snapshot.entities.push_back({row[0].get<std::string>(), row[1]});
  return snapshot;
}

// State of the world at binding time, later than the snapshot. It differs in chosen places: gone-1
// is missing from the ids, ghost-rat is now dead, and wolf-1 is present by id but has no entity
// record, so its health must come from the snapshot.
struct LiveWorld {
  std::unordered_set<std::string> ids{"ball-1", "chest-1", "rat-1", "ghost-rat", "lever-1", "dog-1",
                                      "bones-1", "rock-1", "wolf-1"};
  std::u16string area = u"cellar";
  // Tells the binder which entity is the companion, so that a step such as warn cannot be aimed at
  // dog-1.
  Json message = Json::parse(R"({"companion": {"id": "dog-1"}})");
  std::vector<Json> entities = {Json::parse(R"({"id": "ghost-rat", "isAlive": false})"),
                                Json::parse(R"({"id": "rat-1", "isAlive": true})")};
  // The view receives the address of message, so the LiveWorld has to outlive it. The tests keep
  // the object in a local variable and build a new view for each call.
  LiveWorldView view() const { return LiveWorldView{ids, area, entities, &message}; }
};

// A target of "-" stands for no target. The arguments are parsed into a json with sorted keys, so
// they are visited in alphabetical order whatever order the text has; the last row of the table
// relies on that.
Step step(std::u16string name, std::u16string target, const std::string& args = "{}") {
  return Step{std::move(name), std::move(target), nlohmann::json::parse(args)};
}

// One failing step refuses the whole plan, and the sentence names the first failure found. A lone
// none is a valid plan that yields an empty command list, while a lone stop yields a real command.
TEST(StepBinder, PlansToCommandsOrTheirRefusal) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* expected;  // the commands as JSON, or the refusal text
  };
  std::vector<Step> eight(8, step(u"sit", u"-"));
  std::vector<Step> nine(9, step(u"sit", u"-"));
  // Numbers are judged by value, not by spelling: 12.0 is accepted as the integer 12, while 2.5
  // and the text "5" are refused. Durations run from 0 to 60000 inclusive, and argument lists hold
  // 1 to 16 entries. In the last row "run" sorts before "zz", so the bad value is reported and not
  // the unsupported name.
  const Case cases[] = {
      {"no steps", {}, "Expected one to eight actions."},
      {"nine steps", nine, "Expected one to eight actions."},
      {"sit and none", {step(u"sit", u"-"), step(u"none", u"-")}, "none/stop must stand alone."},
      {"stop and follow", {step(u"stop", u"-"), step(u"follow", u"-")}, "none/stop must stand alone."},
      {"lone none", {step(u"none", u"-")}, "[]"},
      {"lone stop", {step(u"stop", u"-")}, R"([{"arguments":{},"id":"dog_stop","targetId":""}])"},
      {"case differs", {step(u"Fetch", u"o0")}, "Unknown action."},
      {"fetch without target", {step(u"fetch", u"-")}, "fetch needs a target."},
      {"sit with target", {step(u"sit", u"o0")}, "sit takes no target."},
      {"missing reference", {step(u"fetch", u"o99")}, "Target was not in the speaking-turn snapshot."},
      {"vanished", {step(u"fetch", u"o10")}, "Target is no longer present."},
      {"fetch non-item", {step(u"fetch", u"o9")}, "That is not a loose item."},
      {"loot non-container", {step(u"loot", u"o9", R"({"lootMode":"all"})")}, "That is not a lootable container."},
      {"loot corpse by tag",
       {step(u"loot", u"o8", R"({"lootMode":"all"})")},
       R"([{"arguments":{"lootMode":"all"},"id":"dog_loot","targetId":"bones-1"}])"},
      {"use non-usable", {step(u"use", u"o9")}, "That object cannot be used."},
      {"attack item", {step(u"attack", u"o0")}, "That is not an actor."},
      {"attack player", {step(u"attack", u"player")}, "That is not an actor."},
      {"live entity dead behind snapshot", {step(u"chase", u"o3")}, "That is not a living opponent."},
      {"snapshot health zero decides without live one", {step(u"attack", u"o11")}, "That is not a living opponent."},
      {"companion itself", {step(u"warn", u"o7")}, "That is not a living opponent."},
      {"living rat", {step(u"attack", u"o2")}, R"([{"arguments":{},"id":"dog_attack","targetId":"rat-1"}])"},
      {"arguments null", {Step{u"sit", u"-", nullptr}}, "Invalid action arguments."},
      {"arguments array", {Step{u"sit", u"-", nlohmann::json::array()}}, "Invalid action arguments."},
      {"unknown argument", {step(u"sit", u"-", R"({"speed":1})")}, "Unsupported action argument."},
      {"targetId argument", {step(u"fetch", u"o0", R"({"targetId":"ball-1"})")}, "Unsupported action argument."},
      {"integer 0", {step(u"animation", u"-", R"({"animationEvent":"playbow","durationMs":0})")},
       R"([{"arguments":{"animationEvent":"playbow","durationMs":0},"id":"dog_play_animation","targetId":""}])"},
      {"integer 60000", {step(u"animation", u"-", R"({"animationEvent":"playbow","durationMs":60000})")},
       R"([{"arguments":{"animationEvent":"playbow","durationMs":60000},"id":"dog_play_animation","targetId":""}])"},
      {"integer 12.0", {step(u"animation", u"-", R"({"durationMs":12.0,"animationEvent":"playbow"})")},
       R"([{"arguments":{"animationEvent":"playbow","durationMs":12},"id":"dog_play_animation","targetId":""}])"},
      {"integer 60001", {step(u"animation", u"-", R"({"animationEvent":"playbow","durationMs":60001})")},
       "Invalid action argument."},
      {"integer -1", {step(u"animation", u"-", R"({"animationEvent":"playbow","durationMs":-1})")},
       "Invalid action argument."},
      {"integer 2.5", {step(u"animation", u"-", R"({"animationEvent":"playbow","durationMs":2.5})")},
       "Invalid action argument."},
      {"numeric string", {step(u"animation", u"-", R"({"animationEvent":"playbow","durationMs":"5"})")},
       "Invalid action argument."},
      {"enum differs in case", {step(u"animation", u"-", R"({"animationEvent":"PlayBow"})")},
       "Invalid action argument."},
      {"boolean as number", {step(u"go", u"o9", R"({"run":1})")}, "Invalid action argument."},
      {"missing required argument", {step(u"animation", u"-", R"({"durationMs":5})")}, "Missing animationEvent."},
      {"ground point", {step(u"go", u"o4", R"({"run":false})")},
       R"([{"arguments":{"run":false,"targetX":1.0,"targetY":2.5,"targetZ":-3.0},"id":"dog_go_to","targetId":"surface:floor"}])"},
      {"ground point without z", {step(u"go", u"o5")}, "The ground point is unavailable."},
      {"surface fetched", {step(u"fetch", u"o4")}, "That is not a loose item."},
      {"player target", {step(u"go", u"player")}, R"([{"arguments":{},"id":"dog_go_to","targetId":"player"}])"},
      {"array argument", {step(u"loot", u"o1", R"({"lootMode":"types","lootTypes":["potion","gold"]})")},
       R"([{"arguments":{"lootMode":"types","lootTypes":["potion","gold"]},"id":"dog_loot","targetId":"chest-1"}])"},
      {"array with number", {step(u"loot", u"o1", R"({"lootTypes":["potion",3]})")}, "Invalid action argument."},
      {"empty array", {step(u"give", u"-", R"({"itemTypes":[]})")}, "Invalid action argument."},
      {"array outside enum", {step(u"give", u"-", R"({"itemTypes":["sword"]})")}, "Invalid action argument."},
      {"string 121 in array", {step(u"give", u"-", "{\"itemTypes\":[\"" + std::string(121, 'p') + "\"]}")},
       "Invalid action argument."},
      {"array of 17", {step(u"give", u"-", R"({"itemTypes":["gold","gold","gold","gold","gold","gold","gold","gold",
         "gold","gold","gold","gold","gold","gold","gold","gold","gold"]})")}, "Invalid action argument."},
      {"array of 16", {step(u"give", u"-", R"({"itemTypes":["gold","gold","gold","gold","gold","gold","gold","gold",
         "gold","gold","gold","gold","gold","gold","gold","gold"]})")},
       R"([{"arguments":{"itemTypes":["gold","gold","gold","gold","gold","gold","gold","gold","gold","gold","gold","gold","gold","gold","gold","gold"]},"id":"dog_give_item","targetId":""}])"},
      {"first failure in argument order", {step(u"go", u"o9", R"({"run":"yes","zz":1})")}, "Invalid action argument."},
  };
  const LiveWorld live;
  const Snapshot snapshot = binder_snapshot();
  for (const Case& c : cases) {
    std::string got;
    try {
      // Going through a json with sorted keys makes the text independent of the order in which the
      // binder fills a command, which is why the expected texts list arguments, id and targetId
      // alphabetically.
      got = nlohmann::json(bind_steps(c.steps, snapshot, live.view())).dump();
    } catch (const actions::BindError& e) {
      // The refusal sentence takes the place of the commands, so one string comparison serves both
      // outcomes. An exception of another type is not caught here and fails the test.
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Upper bound of the plan length, the partner of the refused nine-step row. Repeated identical
  // steps are not merged: eight sits give eight commands.
  EXPECT_EQ(bind_steps(eight, snapshot, live.view()).size(), 8u);
}

// The limit of 120 is counted in UTF-16 units, not in bytes. The accented letter takes two bytes
// in UTF-8 but one unit, so a byte count would wrongly refuse the first label at 240.
TEST(StepBinder, StringArgumentLengthCountsUtf16Units) {
  const Snapshot snapshot = binder_snapshot();
  const LiveWorld live;
  std::string units120, units121;
  for (int i = 0; i < 120; ++i) units120 += "\xC3\xA9";  // 240 bytes, 120 units
  // One plain letter more gives 121 units, the smallest length that has to be refused.
  units121 = units120 + "e";
  Step fits = step(u"mark", u"o9");
  fits.args["label"] = units120;
  EXPECT_EQ(bind_steps({fits}, snapshot, live.view()).at(0)["arguments"]["label"], units120);
  Step too_long = step(u"mark", u"o9");
  too_long.args["label"] = units121;
  try {
    bind_steps({too_long}, snapshot, live.view());
    // Reached just when the call does not throw; without this line a missing refusal would pass
    // unnoticed.
    ADD_FAILURE() << "121 units bound";
  } catch (const actions::BindError& e) {
    EXPECT_STREQ(e.what(), "Invalid action argument.");
  }
}

TEST(StepBinder, AreaAndLivenessOfTheLiveWorld) {
  const Snapshot snapshot = binder_snapshot();
  LiveWorld live;
  live.area = u"attic";
  // An item, the player and a pointed surface are tried because they differ in what else is
  // checked. The last two need no live id, yet a change of area refuses them as well.
  for (const char16_t* target : {u"o0", u"player", u"o4"}) {
    try {
      bind_steps({step(u"go", target)}, snapshot, live.view());
      ADD_FAILURE() << "bound across areas";
    } catch (const actions::BindError& e) {
      EXPECT_STREQ(e.what(), "The player changed areas.");
    }
  }
  // The area has to match again first, otherwise the two calls below would still be refused for
  // that reason and would say nothing about ids.
  live.area = u"cellar";
  live.ids.clear();  // a pointing surface and the player need no live id
  EXPECT_EQ(bind_steps({step(u"go", u"player")}, snapshot, live.view()).size(), 1u);
  EXPECT_EQ(bind_steps({step(u"sniff", u"o4")}, snapshot, live.view()).size(), 1u);
}

// Here the binder collects the live state from a GameWorld itself. The snapshot shows rat-1 alive
// with health 10, but the nearby actor record has health 0, so the attack must be refused on the
// live value.
TEST(StepBinder, LiveWorldEntitiesAreReadForFightingSteps) {
  GameWorld world("quorin_web", [] { return 0.0; });
  // Area and known ids agree with the snapshot on purpose. EXPECT_THROW checks the exception's
  // type and not its sentence, so a mismatch here would let the attack test pass for the wrong
  // reason; the successful fetch below guards against that.
  world.place = u"cellar";
  world.known_ids = {"rat-1", "ball-1"};
  world.world = std::make_shared<const Json>(
      Json::parse(R"({"companion": {"id": "dog-1"}, "actors": {"nearby": [{"id": "rat-1", "health": 0}]}})"));
  const Snapshot snapshot = binder_snapshot();
  EXPECT_THROW(tarnwick_bind_steps({step(u"attack", u"o2")}, snapshot, world), actions::BindError);
  const auto commands = tarnwick_bind_steps({step(u"fetch", u"o0"), step(u"sit", u"-")}, snapshot, world);
  // Stops the test on a wrong count, because the next line indexes into the list.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].dump(), R"({"arguments":{},"id":"dog_fetch","targetId":"ball-1"})");
}

}  // namespace
}  // namespace quorin::game::commands
