/*
 * Sends utterances through the fast path, which answers plain commands at once and returns no plan
 * for anything else. play() covers the whole route: it freezes a world into a snapshot, asks the
 * action layer for a plan, reads the steps back from the plan's JSON and binds them to commands.
 * Other tests call the planner directly on a snapshot to control referents, timing or malformed
 * data, and brief() shows those plans with entity ids. Where plans are compared as JSON, targets
 * are handles such as "o0", so the order of entities in the frozen snapshot is part of what is
 * expected.
 */
#include "game/commands/fast_path.h"

#include "command_scene.h"
#include "game/commands/step_binder.h"
#include "game/commands/tarnwick_actions.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorin::game::commands {
namespace {

// The companion is itself marked hostile and alive and is the nearest actor, so it must be left
// out when a target is sought. The two wolves that remain make a bare "attack" ambiguous.
const char* const kTwoWolves = R"({"player": {"id": "player-1"}, "companion": {"id": "dog-1"}, "actors": {"nearby": [
    {"id": "wolf-1", "name": "Grey Wolf", "kind": "actor", "isHostile": true, "isAlive": true, "distance": 300, "tags": ["wolf"]},
    {"id": "wolf-2", "name": "Black Wolf", "kind": "actor", "isHostile": true, "isAlive": true, "distance": 500, "tags": ["wolf"]},
    {"id": "dog-1", "name": "Quorin", "kind": "actor", "isHostile": true, "isAlive": true, "distance": 10}]}})";
// The rabbit is listed second but is nearer, and the expected plans give it o0 and the wolf o1.
// Handles therefore do not simply follow the order of this list.
const char* const kWolfAndRabbit = R"({"player": {"id": "player-1"}, "companion": {"id": "dog-1"}, "actors": {"nearby": [
    {"id": "wolf-1", "name": "Grey Wolf", "kind": "actor", "isHostile": true, "isAlive": true, "distance": 300, "tags": ["wolf"]},
    {"id": "rabbit-1", "name": "White Rabbit", "kind": "actor", "isAlive": true, "distance": 200, "tags": ["rabbit"]}]}})";
// The looked-at rabbit also appears among the nearby actors under the same id. A bare "attack"
// takes the look as its target even with a hostile wolf in range, and becomes a chase.
const char* const kLookingAtRabbit = R"({"player": {"id": "player-1"}, "companion": {"id": "dog-1"},
  "focus": {"lookTarget": {"id": "rabbit-1", "name": "White Rabbit", "kind": "actor", "isAlive": true, "distance": 200, "tags": ["rabbit"]}},
  "actors": {"nearby": [
    {"id": "wolf-1", "name": "Grey Wolf", "kind": "actor", "isHostile": true, "isAlive": true, "distance": 300, "tags": ["wolf"]},
    {"id": "rabbit-1", "name": "White Rabbit", "kind": "actor", "isAlive": true, "distance": 200, "tags": ["rabbit"]}]}})";
// The distances are well apart, so "nearest" has one answer, gap-1. The farmhouse gap is the
// farthest and is chosen only when the utterance names it.
const char* const kGaps = R"({"player": {"id": "player-1"}, "companion": {"id": "dog-1"}, "objects": {"nearby": [
    {"id": "gap-1", "name": "Narrow Gap", "kind": "object", "distance": 300, "tags": ["passage"]},
    {"id": "gap-2", "name": "Low Gap", "kind": "object", "distance": 600, "tags": ["passage"]},
    {"id": "obj:farmhouse_gap", "name": "Farmhouse Gap", "kind": "object", "distance": 900, "tags": ["passage"]}]}})";

// Joins the JSON by hand without escaping, so an id or name must not contain quotes or
// backslashes.
std::string plate(const char* id, const char* name, int distance) {
  return std::string(R"({"id":")") + id + R"(","name":")" + name + R"(","kind":"object","distance":)" +
         std::to_string(distance) + R"(,"tags":["plate"]})";
}

// Builds a world with the first count plates from the list, with ids p0, p1 and so on. The count
// must lie between 0 and 5, the number of names available.
std::string plates(int count) {
  // The first four names have the form "the ... plate", which the clarifying question shortens to
  // "the moon". With all five plates present the question stops listing names and asks "Which
  // plate do you mean?".
  const char* names[] = {"the moon plate", "the wolf plate", "the flame plate", "the counterweight plate", "Sun Plate"};
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (i > 0) list += ",";
    // Distances rise by one per plate, 300, 301 and so on, so no two plates tie. The temporary id
    // string lives until the end of the full expression, which keeps its c_str() valid during the
    // call.
    list += plate(("p" + std::to_string(i)).c_str(), names[i], 300 + i);
  }
  return R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},"objects":{"nearby":[)" + list + "]}}";
}

// The plan's steps as the runtime reads them back from the hook's JSON.
std::vector<Step> steps_of(const nlohmann::ordered_json& plan) {
  // The hooks exchange plans as JSON while bind() wants Step values, so this conversion stands
  // between the two halves of play().
  std::vector<Step> steps;
  for (const auto& s : plan["steps"]) {
    // The plan is ordered JSON and the arguments are rebuilt as plain JSON, which is a different
    // type. Dumping and parsing again crosses over, and the plain type sorts its keys.
    steps.push_back({utf8_to_utf16(s["name"].get<std::string>()), utf8_to_utf16(s["target"].get<std::string>()),
                     nlohmann::json::parse(s["args"].dump())});
  }
  return steps;
}

// Three outcomes can be told apart in the commands: an empty string means there was no plan to
// bind, "[]" means the plan bound to no command, and "refused: " introduces a binding error.
struct Turn {
  std::string plan;
  std::string commands;
};

// Uses the same utterance for the freeze, the plan and the bind, as one turn of play would. Each
// call makes its own scene, so nothing carries over between rows.
Turn play(const std::string& world, std::u16string_view utterance) {
  const ActionLayer layer = tarnwick_actions();
  CommandScene scene;
  const auto snapshot = scene.freeze(world, utterance);
  const nlohmann::ordered_json plan = layer.fast_plan(utterance, *snapshot, nullptr);
  Turn turn{plan.dump(), ""};
  // A null plan has no steps to read, so binding is skipped and the commands stay empty.
  if (plan.is_null()) return turn;
  try {
    turn.commands = nlohmann::json(layer.bind(steps_of(plan), *snapshot, scene.world, utterance)).dump();
  } catch (const std::runtime_error& error) {
    // Only runtime errors count as a refusal. The JSON library's exceptions are not derived from
    // std::runtime_error, so a malformed plan still fails the test and does not pass for a refused
    // step.
    turn.commands = std::string("refused: ") + error.what();
  }
  return turn;
}

// Checks both ends of the route, the plan's exact JSON and the commands bound from it.
TEST(TarnwickActions, HooksEndToEnd) {
  struct Case {
    const char* name;
    std::string world;
    std::u16string_view utterance;
    const char* plan;
    const char* commands;
  };
  // A plan that asks or reassures has a single none step, which binds to "[]", so the reply is all
  // that comes of the turn. The reply key is written even when empty, whereas "intent" is left out
  // when the plan has none. "Quorin, run!" means follow, but the negated "don't run" and the
  // status question produce no plan at all.
  const Case cases[] = {
      {"attack between two hostiles", kTwoWolves, u"attack",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Which one? Point to it or tell me its name.","reason":"no unambiguous live hostile"})",
       "[]"},
      {"attack with one hostile", kWolfAndRabbit, u"Quorin, attack!",
       R"({"steps":[{"name":"attack","target":"o1","args":{}}],"reply":"","reason":"attack command matched","intent":"attack"})",
       R"([{"arguments":{},"id":"dog_attack","targetId":"wolf-1"}])"},
      {"attack at a looked-at rabbit", kLookingAtRabbit, u"attack",
       R"({"steps":[{"name":"chase","target":"o0","args":{}}],"reply":"","reason":"attack command matched","intent":"attack"})",
       R"([{"arguments":{},"id":"dog_chase","targetId":"rabbit-1"}])"},
      {"rabbit chase and give", kWolfAndRabbit, u"catch the bunny and bring it back",
       R"({"steps":[{"name":"chase","target":"o0","args":{}},{"name":"give","target":"-","args":{}}],"reply":"","reason":"player-grounded rabbit chase"})",
       R"([{"arguments":{},"id":"dog_chase","targetId":"rabbit-1"},{"arguments":{},"id":"dog_give_item","targetId":""}])"},
      {"a gap remark", kGaps, u"I see a gap here, can you squeeze through it?",
       R"({"steps":[{"name":"go","target":"o0","args":{"run":false}}],"reply":"","reason":"gap nearest the player","intent":"go_to"})",
       R"([{"arguments":{"run":false},"id":"dog_go_to","targetId":"gap-1"}])"},
      {"run means follow", kGaps, u"Quorin, run!",
       R"({"steps":[{"name":"follow","target":"-","args":{}}],"reply":"","reason":"explicit run means follow"})",
       R"([{"arguments":{},"id":"dog_follow","targetId":""}])"},
      {"don't run", kGaps, u"don't run", "null", ""},
      {"a status question", kGaps, u"  Quorin, are you still following me right now? ", "null", ""},
      {"four plates", plates(4), u"step on the plate",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Which plate, the moon, the wolf, the flame, or the counterweight?","reason":"ambiguous plate movement"})",
       "[]"},
      {"protect me with no threat in sight", kGaps, u"protect me",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"I'm here. I don't see a live threat right now.","reason":"no live threat in sight; reassure the player","intent":"protect"})",
       "[]"},
      {"five plates", plates(5), u"step on the plate",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Which plate do you mean?","reason":"ambiguous plate movement"})",
       "[]"},
  };
  for (const Case& c : cases) {
    const Turn turn = play(c.world, c.utterance);
    EXPECT_EQ(turn.plan, c.plan) << c.name;
    EXPECT_EQ(turn.commands, c.commands) << c.name;
  }
}

// Callers of the layer should need to know only std::runtime_error, so the binder's own exception
// type must not come through, while its message must.
TEST(TarnwickActions, BindErrorBecomesARuntimeError) {
  const ActionLayer layer = tarnwick_actions();
  CommandScene scene;
  const auto snapshot = scene.freeze(kGaps);
  const std::vector<Step> unknown{{u"Fly", u"-", nlohmann::json::object()}};
  // The binder's type is caught first. In the other order the wider handler could swallow it,
  // should it derive from std::runtime_error, and the test would pass wrongly.
  try {
    layer.bind(unknown, *snapshot, scene.world, u"fly");
    FAIL() << "bound an unknown action";
  } catch (const actions::BindError&) {
    FAIL() << "the binder's own error type escaped";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unknown action.");
  }
  // The utterance plays no part in binding.
  const std::vector<Step> follow{{u"follow", u"-", nlohmann::json::object()}};
  EXPECT_EQ(nlohmann::json(layer.bind(follow, *snapshot, scene.world, u"anything")),
            nlohmann::json(layer.bind(follow, *snapshot, scene.world, u"")));
}

// Calls the remaining hooks through the layer, which shows that they are wired up. Their behaviour
// in detail is left to the other tests.
TEST(TarnwickActions, OtherHooks) {
  const ActionLayer layer = tarnwick_actions();
  CommandScene scene;
  const auto snapshot = scene.freeze(plates(2));
  EXPECT_TRUE(layer.is_status_question(u"YOU COMING ALONG?"));
  // The wording resembles a status question, but it asks about following a rabbit and not the
  // player.
  EXPECT_FALSE(layer.is_status_question(u"are you following the rabbit"));
  // The answer is the entity id "p0" and not a handle of the "o0" kind.
  EXPECT_EQ(layer.clarify(u"the moon plate", *snapshot), std::optional<std::string>("p0"));
  const auto parsed = layer.parse(u"sit", *snapshot, nullptr);
  // Stops the test before front() would be reached through an empty optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(utf16_to_utf8(parsed->front().name), "sit");
  EXPECT_TRUE(layer.fast_plan(u"how are you today", *snapshot, nullptr).is_null());
}

TEST(FastPath, NotedReferentsWithinTheirWindow) {
  // The two mushrooms are equally far away, so distance cannot choose between them. Only the noted
  // referent can give "it" a meaning.
  const char* world = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},"objects":{"nearby":[
      {"id":"chest-1","name":"Old Chest","kind":"container","distance":200},
      {"id":"shroom-1","name":"Red Mushroom","kind":"plant","distance":300},
      {"id":"shroom-2","name":"Blue Mushroom","kind":"plant","distance":300}]}})";
  struct Case {
    const char* name;
    double age;
    const char* steps;
  };
  // Pins the edge of the window: a referent exactly 15000 ms old still counts, and one millisecond
  // more makes the plan ask.
  const Case cases[] = {
      {"15000 ms old", 15000, R"([{"name":"sniff","target":"o2","args":{}}])"},
      {"15001 ms old", 15001, R"([{"name":"none","target":"-","args":{}}])"},
  };
  for (const Case& c : cases) {
    CommandScene scene;
    scene.freeze(world);
    // The clock is set back only for the note and then restored, so the referent is exactly this
    // old at the second freeze.
    scene.now -= c.age;
    scene.world.note_referent("discussed", "shroom-2");
    scene.now += c.age;
    const auto snapshot = scene.freeze(world, u"sniff it");
    // The expected steps name o2, so the position is confirmed first. Otherwise a change in entity
    // order would look like a fault in resolving the referent.
    ASSERT_EQ(snapshot->entities[2].entity["id"], "shroom-2");
    const auto plan = tarnwick_fast_plan(u"sniff it", *snapshot, nullptr);
    ASSERT_TRUE(plan) << c.name;
    // Only the steps are compared, since the window decides the target and the wording of the
    // reply is of no interest here.
    EXPECT_EQ(plan_json(*plan)["steps"].dump(), c.steps) << c.name;
  }
}

// These rows tell similar refusals apart by their reason. "attack the bear" and "sniff it" both
// ask "Which one?", but the first names an actor that is absent and the second never finds a
// target. Only the plan is checked, not the commands.
TEST(FastPath, ClassifiedRoad) {
  struct Case {
    const char* name;
    std::string world;
    std::u16string_view utterance;
    const char* plan;
  };
  const char* one_wolf = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},"actors":{"nearby":[
      {"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300,"tags":["wolf"]}]}})";
  // The combat target is the farther wolf, at 500 against 300, and still wins. Without it two live
  // hostiles would leave a bare "attack" undecided.
  const char* combat = R"({"player":{"id":"player-1","combatTargetEntityId":"wolf-2"},"companion":{"id":"dog-1"},"actors":{"nearby":[
      {"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300},
      {"id":"wolf-2","name":"Black Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":500}]}})";
  const char* other_game = R"({"player":{"id":"player-1"}})";
  // Grounding makes the pointed spot a surface entity of its own, which the frozen snapshot lacks.
  const char* pointed_spot = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},
      "focus":{"lookTarget":{"id":"marker","name":"0x0001F00D","kind":"object"},
               "pointing":{"surface":{"id":"vr:point:12,5,0","distance":400,"position":{"x":12,"y":5,"z":0}}}}})";
  // A named target must not fall back to whatever is there: "attack the bear" leaves the wolf
  // alone. "Enemy" names no particular actor, so it does resolve to the only hostile.
  const Case cases[] = {
      {"a named actor that is not here", one_wolf, u"attack the bear",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Which one? Point to it or tell me its name.","reason":"named actor is not present"})"},
      {"a generic role word", one_wolf, u"attack the enemy",
       R"({"steps":[{"name":"attack","target":"o0","args":{}}],"reply":"","reason":"attack command matched","intent":"attack"})"},
      {"the player's combat target", combat, u"attack",
       R"({"steps":[{"name":"attack","target":"o1","args":{}}],"reply":"","reason":"attack command matched","intent":"attack"})"},
      {"not a command", one_wolf, u"how are you", "null"},
      {"a target outside the frozen snapshot", pointed_spot, u"go there",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"I can't find that target here.","reason":"target outside frozen snapshot"})"},
      {"gate without steps", one_wolf, u"sniff it",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Which one? Point to it or tell me its name.","reason":"target required but unresolved","intent":"inspect"})"},
  };
  for (const Case& c : cases) {
    const Turn turn = play(c.world, c.utterance);
    EXPECT_EQ(turn.plan, c.plan) << c.name;
  }
  // Outside the dog game "run" is classified like any utterance.
  Snapshot elsewhere;
  // This snapshot is put together without a CommandScene, and its world has no companion and no
  // gameId.
  elsewhere.world = std::make_shared<const Json>(Json::parse(other_game));
  const auto plan = tarnwick_fast_plan(u"run", elsewhere, nullptr);
  // Accepts either no plan or a plan with some other reason, because the point is only that the
  // follow shortcut stays out of it. The test for a missing plan comes first so that the reason is
  // never read from an empty optional.
  EXPECT_TRUE(!plan || plan->reason != u"explicit run means follow");
}

// Covers commands with their own handling: pointed inspection, recall through a passage, rabbit
// chases, gaps and the farmhouse errand. One world serves them all, so its tags and distances are
// balanced against several rows at once.
TEST(FastPath, SpecialCommands) {
  // Both passages carry "companion_across", which places the dog on the far side. The rabbits
  // share the distance 400 so that neither is nearest. The letter is the look target, which makes
  // "this letter" resolve and "that chest" fail.
  const char* world = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},
    "focus":{"lookTarget":{"id":"note-1","name":"Torn Letter","kind":"item","distance":100,"tags":["note"]}},
    "actors":{"nearby":[
      {"id":"rabbit-1","name":"White Rabbit","kind":"actor","isAlive":true,"distance":400,"tags":["rabbit"]},
      {"id":"rabbit-2","name":"Brown Rabbit","kind":"actor","isAlive":true,"distance":400,"tags":["rabbit"]}]},
    "objects":{"nearby":[
      {"id":"passage-1","name":"Side Gap","kind":"object","distance":250,"tags":["passage","companion_across"]},
      {"id":"obj:farmhouse_gap","name":"Farmhouse Gap","kind":"object","distance":900,"tags":["passage","companion_across"]}]}})";
  struct Case {
    const char* name;
    std::u16string_view utterance;
    const char* plan;
  };
  // "come back" and "follow me" give different steps but share the recall reason. An ordinary gap
  // that the dog has already crossed is refused with a reply, yet the farmhouse gap is entered
  // although it has the same tag. The verb sets the pace: "go through" gives run false and "run
  // into" gives run true.
  const Case cases[] = {
      {"inspect a pointed letter", u"inspect this letter",
       R"({"steps":[{"name":"sniff","target":"o0","args":{}}],"reply":"","reason":"point-grounded inspection"})"},
      {"inspect a pointed chest", u"investigate that chest",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Point at the thing you want me to inspect.","reason":"unresolved pointed inspection"})"},
      {"recall through a passage", u"come back",
       R"({"steps":[{"name":"come","target":"-","args":{}}],"reply":"","reason":"explicit passage recall"})"},
      {"follow through a passage", u"follow me",
       R"({"steps":[{"name":"follow","target":"-","args":{}}],"reply":"","reason":"explicit passage recall"})"},
      {"two rabbits at one distance", u"chase the rabbit",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Which rabbit? Point to it.","reason":"ambiguous rabbit chase"})"},
      {"a rabbit named by colour", u"chase the white rabbit",
       R"({"steps":[{"name":"chase","target":"o3","args":{}}],"reply":"","reason":"player-grounded rabbit chase"})"},
      {"the nearest gap is already crossed", u"crawl through the crawl space",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"I'm already through. Call me when you want me back on your side.","reason":"already through the gap"})"},
      {"the crossed farmhouse gap is still entered", u"go through the gap in the farmhouse",
       R"({"steps":[{"name":"go","target":"o2","args":{"run":false}}],"reply":"","reason":"gap nearest the player","intent":"go_to"})"},
      {"a farmhouse errand", u"i want you to run into the farmhouse",
       R"({"steps":[{"name":"go","target":"o2","args":{"run":true}}],"reply":"","reason":"explicit farmhouse retrieval","intent":"go_to"})"},
  };
  // Each row is played in a new scene, so the recall rows cannot affect the gap rows that follow.
  for (const Case& c : cases) EXPECT_EQ(play(world, c.utterance).plan, c.plan) << c.name;
  CommandScene scene;
  const auto snapshot = scene.freeze(world);
  // Confirms the handles used in the table: o3 is the white rabbit and o2 the farmhouse gap. The
  // farmhouse comes first even though it is farther away, 900 against 400, so distance alone does
  // not order the entities.
  EXPECT_EQ(snapshot->entities[3].entity["id"], "rabbit-1");
  EXPECT_EQ(snapshot->entities[2].entity["id"], "obj:farmhouse_gap");
  // With no rabbit in the world, "get the rabbit" is passed over, while "chase the rabbit" still
  // claims the utterance and asks which one. The verb alone makes the difference.
  EXPECT_EQ(play(kGaps, u"get the rabbit").plan, "null");
  EXPECT_EQ(play(kGaps, u"chase the rabbit").plan,
            R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"Which rabbit? Point to it.","reason":"ambiguous rabbit chase"})");
  // An errand to the farmhouse is answered even when its passage is absent, so the player hears
  // why nothing happens. This world has no player or companion either.
  EXPECT_EQ(play(R"({"objects":{"nearby":[]}})", u"go into the farmhouse and get the charm").plan,
            R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"I can't see the farmhouse opening from here.","reason":"farmhouse passage not present"})");
}

// Tests the word matching beneath the rabbit and target rules directly, including tags and fields
// of the wrong type.
TEST(FastPath, EntityWords) {
  const Json rabbit = Json::parse(R"({"name":"Snow Hare","kind":"actor","tags":["rabbit",7,{"a":1}]})");
  // Words are lowercased and split at punctuation, and "bunny" and "hare" both become "rabbit".
  // Repeats stay in place, so "BUNNY, hare-2" yields rabbit, rabbit, 2.
  EXPECT_EQ(noun_words(u"White BUNNY, hare-2"), (std::vector<std::u16string>{u"white", u"rabbit", u"rabbit", u"2"}));
  // Each word asked for must belong to the entity. "Snow Hare" supplies snow and rabbit, so "snow
  // bunny" matches, but the article "the" is not dropped and makes the longer phrase fail.
  EXPECT_TRUE(entity_matches_all_words(u"the snow bunny", &rabbit) == false);
  EXPECT_TRUE(entity_matches_all_words(u"snow bunny", &rabbit));
  // The numeric tag 7 counts as the word "7", and the object among the tags does no harm.
  EXPECT_TRUE(entity_matches_all_words(u"7", &rabbit));
  // Text without any words matches nothing. A plain "all words match" loop would accept it, having
  // nothing to reject.
  EXPECT_FALSE(entity_matches_all_words(u"!!", &rabbit));
  // This entity has neither health nor isAlive, so missing fields count as alive.
  EXPECT_TRUE(is_live_rabbit(&rabbit));
  // A health of 0 is enough to count as dead, without an isAlive flag.
  const Json dead = Json::parse(R"({"kind":"actor","health":0,"tags":["rabbit"]})");
  // The kind is compared with its case, so "Actor" is not an actor.
  const Json toy = Json::parse(R"({"kind":"Actor","tags":["rabbit"]})");
  EXPECT_FALSE(is_live_rabbit(&dead));
  EXPECT_FALSE(is_live_rabbit(&toy));
  // A distance given as text is not converted, even when it reads as a number. The result is NaN,
  // which compares unequal to itself and so has to be tested with isnan.
  const Json text_distance = Json::parse(R"({"distance":"12"})");
  EXPECT_TRUE(std::isnan(entity_distance(&text_distance)));
}

}  // namespace
}  // namespace quorin::game::commands

namespace quorin::game::commands {
namespace {

// World data may come in any shape, and planning must cope without an exception. The plans
// themselves are not checked, so a wrong answer here would go unnoticed as long as it does not
// throw.
TEST(FastPath, HostileWorldShapesNeverThrow) {
  // Fields have the wrong type at each depth: text where a group belongs, an object as an id, null
  // and bare numbers among the actors, tags as a single string. The distance 1e308 is close to the
  // largest double, so doubling it would overflow to infinity.
  const char* worlds[] = {
      R"({"gameId":"quorin_web"})",
      R"({"gameId":"quorin_web","actors":"wolves","objects":7,"focus":[],"player":null,"companion":"dog"})",
      R"({"gameId":"quorin_web","focus":{"lookTarget":{"id":{"deep":[1,2]}}},"actors":{"nearby":[null,1,"x",[],{"id":5,"isHostile":"yes","health":"0"}]}})",
      R"({"gameId":"quorin_web","player":{"health":{"percent":"low"},"combatTargetEntityId":{"a":1},"isInCombat":"true"},
          "companion":{"health":-3,"id":["dog"],"heldObject":7,"inventory":{"items":{"a":1}}},
          "actors":{"nearby":[{"id":"w","kind":"actor","isHostile":1,"distance":"near","tags":"enemy","name":7}]},
          "objects":{"nearby":[{"id":"g","name":["gap"],"tags":["passage"],"distance":1e308},{"id":"p","name":"","tags":["plate"]}]}})",
      R"({"gameId":"brindlemoor","actors":{"nearby":[{"id":"w","kind":"actor","isHostile":true}]}})",
  };
  // Picks a phrase for each kind of handling seen above, so the broken fields are reached by
  // different routes, and adds an empty utterance and one with only an apostrophe and a space.
  const std::u16string_view utterances[] = {
      u"attack", u"run", u"chase the rabbit", u"go through the gap", u"step on the plate", u"give me the apple",
      u"protect me", u"inspect this", u"fetch it", u"pick that up", u"sniff it", u"", u"\u2019 ",
  };
  // Half of a surrogate pair, which has no valid UTF-8 form. The string is named because the list
  // below holds only views, and it must outlive them.
  const std::u16string lone_surrogate(1, char16_t(0xD800));
  for (const char* world : worlds) {
    // Filled in by hand so that the malformed values reach the planner as written, without passing
    // through a scene's freeze.
    Snapshot snapshot;
    snapshot.world = std::make_shared<const Json>(Json::parse(world));
    snapshot.at = 100000;
    // The referents are malformed too: a time given as text, a number in place of a record, and a
    // null.
    snapshot.referents = Json::parse(R"({"discussed":{"id":"w","at":"soon"},"thrown":7,"x":null})");
    snapshot.entities.push_back({"o0", Json::parse(R"({"id":"w","kind":"actor","tags":["rabbit"],"distance":null})")});
    // This entity is an array, so looking up a key in it without checking its type first would
    // throw.
    snapshot.entities.push_back({"o1", Json::parse(R"([1,2])")});
    // Names no entity in the snapshot, which holds only o0 and o1.
    snapshot.look = "o9";
    std::vector<std::u16string_view> all(std::begin(utterances), std::end(utterances));
    all.push_back(lone_surrogate);
    for (std::u16string_view utterance : all) {
      // An absent plan is replaced by an empty one, so plan_json also runs on a plan with no
      // steps.
      EXPECT_NO_THROW(plan_json(tarnwick_fast_plan(utterance, snapshot, nullptr).value_or(ActionPlan{})))
          << world << " " << utf16_to_utf8(utterance);
    }
  }
}

}  // namespace
}  // namespace quorin::game::commands

namespace quorin::game::commands {
namespace {

// "verb entity-id args; ..." of a plan, then its reason.
std::string brief(const std::optional<ActionPlan>& plan, const Snapshot& snapshot) {
  // Each step here ends in "; ", the last one included, because the reason follows it. No plan
  // gives a bare "none", while a none step reads "none -; " and then its reason.
  if (!plan) return "none";
  std::string out;
  for (const Step& step : plan->steps) {
    std::string target = utf16_to_utf8(step.target);
    for (const auto& ref : snapshot.entities) {
      // Swaps the handle for the entity's id, so expected strings do not depend on entity order. A
      // target of "-" matches no handle and stays as it is. The ids in these worlds do not look
      // like handles, so a swapped target is not matched a second time.
      if (ref.handle == target) target = ref.entity["id"].get<std::string>();
    }
    out += utf16_to_utf8(step.name) + " " + target + (step.args.empty() ? "" : " " + step.args.dump()) + "; ";
  }
  return out + utf16_to_utf8(plan->reason);
}

// Runs the shortcuts for plates, pickups, fetches and gaps over one world and names the targets by
// id.
TEST(FastPath, PlatesPickUpsFetchesAndGaps) {
  // The red ball is both the look target and a nearby item, so "that" has a clear meaning although
  // a second ball lies close by.
  const char* world = R"({"player":{"id":"player-1","position":{"x":0,"y":0,"z":0}},
    "companion":{"id":"dog-1","position":{"x":0,"y":0,"z":0}},
    "focus":{"lookTarget":{"id":"ball-1","name":"Red Ball","kind":"item","distance":100}},
    "objects":{"nearby":[
      {"id":"p1","name":"Moon Plate","kind":"object","distance":300,"tags":["plate"],"position":{"x":10,"y":0,"z":0}},
      {"id":"p2","name":"Wolf Plate","kind":"object","distance":310,"tags":["plate"],"position":{"x":20,"y":0,"z":0}},
      {"id":"ball-1","name":"Red Ball","kind":"item","distance":100},
      {"id":"ball-2","name":"Blue Ball","kind":"item","distance":200},
      {"id":"gap-1","name":"Narrow Gap","kind":"object","distance":300,"tags":["passage"]}]}})";
  struct Case {
    const char* name;
    std::u16string_view utterance;
    const char* expected;
  };
  // Pressing a plate gives run false here, where the explicit parser leaves the arguments empty.
  // The pointed item combined with a gap yields only a fetch, without a go step for the passage.
  // Fetching from a container is left without a plan.
  const Case cases[] = {
      {"step on a named plate", u"step on the moon plate", R"(go p1 {"run":false}; explicit plate movement)"},
      {"press a plate", u"press the wolf plate", R"(go p2 {"run":false}; explicit plate movement)"},
      {"pick up the pointed item", u"pick that up", "pick_up ball-1; point-grounded pickup"},
      {"fetch the pointed item", u"fetch that", "fetch ball-1; explicit fetch command"},
      {"fetch from a container goes on to the planner", u"bring me the ball from the chest", "none"},
      {"the pointed item through a passage", u"the one i'm pointing at, go through the gap",
       "fetch ball-1; pointed item through passage"},
      {"the nearest gap", u"go to the nearest gap", R"(go gap-1 {"run":false}; gap nearest the player)"},
      {"run through a gap", u"run through the gap", R"(go gap-1 {"run":true}; gap nearest the player)"},
  };
  CommandScene scene;
  // One snapshot serves the whole table, so a plan that altered it could disturb the rows after
  // it.
  const auto snapshot = scene.freeze(world);
  for (const Case& c : cases) {
    EXPECT_EQ(brief(tarnwick_fast_plan(c.utterance, *snapshot, nullptr), *snapshot), c.expected) << c.name;
  }
  // A name is shortened only when it starts with "the", in either case, and ends in "plate": "The
  // Moon Plate" becomes "the Moon" with its capital kept, while "Wolf Plate" stays whole. Names
  // that differ only in case are both listed, and the empty name is left out.
  const char* two_plates = R"({"objects":{"nearby":[
      {"id":"p1","name":"The Moon Plate","kind":"object","tags":["plate"]},
      {"id":"p2","name":"the moon plate","kind":"object","tags":["plate"]},
      {"id":"p3","name":"Wolf Plate","kind":"object","tags":["plate"]},
      {"id":"p4","name":"","kind":"object","tags":["plate"]}]}})";
  EXPECT_EQ(utf16_to_utf8(plate_choice_question(*scene.freeze(two_plates))), "Which plate, the Moon, the moon, or Wolf Plate?");
}

// A bare attack falls back to the only live hostile whenever the player's combat target
// names none of the hostiles; the companion is never one of them.
TEST(FastPath, BareAttackFallsBackToTheOnlyHostile) {
  // The combat target is inserted as raw JSON, so text needs its own quotes: "null" gives a JSON
  // null, and a null pointer leaves the key out. The dead wolf-2 is in each world, so wolf-1 is
  // the only live hostile unless an extra actor is added.
  const auto world = [](const char* combat, const char* extra_actor) {
    std::string player = R"({"id":"player-1")";
    if (combat != nullptr) player += std::string(R"(,"combatTargetEntityId":)") + combat;
    return R"({"player":)" + player + R"(},"companion":{"id":"dog-1"},"actors":{"nearby":[)" + extra_actor +
           R"({"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300},
               {"id":"wolf-2","name":"Dead Wolf","kind":"actor","isHostile":true,"isAlive":false,"distance":200}]}})";
  };
  // The trailing comma is needed, because this text is placed directly before wolf-1 in the array.
  const char* companion = R"({"id":"dog-1","name":"Quorin","kind":"actor","isHostile":true,"isAlive":true,"distance":5},)";
  const char* second = R"({"id":"wolf-3","name":"Black Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":400},)";
  struct Case {
    const char* name;
    std::string world;
    const char* expected;
  };
  // A combat target counts only if it names a live hostile in view. It then beats distance: wolf-3
  // at 400 is attacked ahead of wolf-1 at 300. Without one, two live wolves lead to a question,
  // and the nearer is not taken by default.
  const Case cases[] = {
      {"no combat target", world(nullptr, ""), "attack wolf-1; attack command matched"},
      {"a null combat target", world("null", ""), "attack wolf-1; attack command matched"},
      {"an empty combat target", world(R"("")", ""), "attack wolf-1; attack command matched"},
      {"a dead combat target", world(R"("wolf-2")", ""), "attack wolf-1; attack command matched"},
      {"a combat target out of sight", world(R"("wolf-9")", ""), "attack wolf-1; attack command matched"},
      {"the companion beside one wolf", world(nullptr, companion), "attack wolf-1; attack command matched"},
      {"a combat target naming one of two", world(R"("wolf-3")", second), "attack wolf-3; attack command matched"},
      {"two live wolves and a dead combat target", world(R"("wolf-2")", second), "none -; no unambiguous live hostile"},
  };
  for (const Case& c : cases) {
    CommandScene scene;
    const auto snapshot = scene.freeze(c.world);
    EXPECT_EQ(brief(tarnwick_fast_plan(u"attack", *snapshot, nullptr), *snapshot), c.expected) << c.name;
  }
}

// Decides which remembered thing "it" means when more than one is on record, or when the record
// has no time.
TEST(FastPath, NotedReferentsByRole) {
  const char* world = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},"objects":{"nearby":[
      {"id":"chest-1","name":"Old Chest","kind":"container","distance":200},
      {"id":"shroom-1","name":"Red Mushroom","kind":"plant","distance":300},
      {"id":"shroom-2","name":"Blue Mushroom","kind":"plant","distance":300}]}})";
  struct Case {
    const char* name;
    const char* referents;
    const char* expected;
  };
  // A referent without a time is still used, so a missing stamp does not count as expired.
  const Case cases[] = {
      {"a referent without a time", R"({"discussed":{"id":"shroom-2"}})", "sniff shroom-2; sniff command matched"},
      // The thrown item is an item event, not the discourse target, which stays the one discussed.
      {"a thrown item beside the one discussed", R"({"discussed":{"id":"shroom-1","at":100000},"thrown":{"id":"shroom-2","at":100000}})",
       "sniff shroom-1; sniff command matched"},
      {"a thrown item alone", R"({"thrown":{"id":"shroom-2","at":100000}})", "sniff shroom-2; sniff command matched"},
  };
  for (const Case& c : cases) {
    CommandScene scene;
    const auto snapshot = scene.freeze(world, u"sniff it");
    // Overwrites the referents after the freeze, which allows records that lack a time and leaves
    // the scene's clock out of it.
    snapshot->referents = Json::parse(c.referents);
    EXPECT_EQ(brief(tarnwick_fast_plan(u"sniff it", *snapshot, nullptr), *snapshot), c.expected) << c.name;
  }
}

TEST(FastPath, RabbitsNamedInAnAttackAndTargetsItCannotTake) {
  // The wolf is the only hostile, so a chase of rabbit-1 shows that the attack followed the named
  // rabbit and did not fall back to the wolf.
  const char* looking_at_rabbit = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},
    "focus":{"lookTarget":{"id":"rabbit-1","name":"Little White Rabbit","kind":"actor","isAlive":true,"distance":200,"tags":["rabbit"]}},
    "actors":{"nearby":[
      {"id":"wolf-1","name":"Grey Wolf","kind":"actor","isHostile":true,"isAlive":true,"distance":300,"tags":["wolf"]},
      {"id":"rabbit-1","name":"Little White Rabbit","kind":"actor","isAlive":true,"distance":200,"tags":["rabbit"]}]}})";
  // The hen is a live actor but neither hostile nor a rabbit, so it can be found as a target and
  // still be unfit for "eat".
  const char* hen = R"({"player":{"id":"player-1"},"companion":{"id":"dog-1"},"actors":{"nearby":[
      {"id":"hen-1","name":"Hen","kind":"actor","isAlive":true,"distance":300,"tags":["bird"]}]}})";
  struct Case {
    const char* name;
    const char* world;
    std::u16string_view utterance;
    const char* plan;
    const char* commands;
  };
  // The refusal for the hen differs from the "Which one?" replies: the target was resolved, and
  // the action turned it down with the reason target_is_actor. The intent stays in the plan, but
  // nothing is bound.
  const Case cases[] = {
      // Words beyond the chase shortcut's; without the rewrite the hint names no actor present.
      {"the looked-at rabbit named in an attack", looking_at_rabbit, u"attack the little white rabbit over there",
       R"({"steps":[{"name":"chase","target":"o0","args":{}}],"reply":"","reason":"attack command matched","intent":"attack"})",
       R"([{"arguments":{},"id":"dog_chase","targetId":"rabbit-1"}])"},
      {"a target the action cannot take", hen, u"eat the hen",
       R"({"steps":[{"name":"none","target":"-","args":{}}],"reply":"I can't do that with the target I can see.","reason":"target_is_actor","intent":"eat"})",
       "[]"},
  };
  for (const Case& c : cases) {
    const Turn turn = play(c.world, c.utterance);
    EXPECT_EQ(turn.plan, c.plan) << c.name;
    EXPECT_EQ(turn.commands, c.commands) << c.name;
  }
}

}  // namespace
}  // namespace quorin::game::commands
