/*
 * Feeds player utterances to the explicit-command parser and checks the steps it returns, then the
 * commands those steps bind to. The path is the same in most tests: room() builds a snapshot, the
 * parser gives a step list or nothing, show() turns that into one line of text, and bound()
 * carries the steps on to command JSON. Two smaller tables cover the plate clarifier, which
 * returns an entity id, and the reply reader, which may replace an empty plan with the step that a
 * reply promised. Results are compared as exact strings, so separators and argument order count.
 */
#include "game/commands/command_parser.h"

#include "game/commands/action_layer.h"
#include "game/commands/step_binder.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;
using Steps = std::vector<Step>;

// Readable handles stand in for the "o<n>" keys; the parser only compares them.
Snapshot room(const char* entities = nullptr) {
  // A null argument selects the standard cast below. A caller's own list must be a JSON array of
  // [handle, entity] rows.
  Snapshot snapshot;
  // The gameId matters to the reply-promise test, where the same words have no effect once the
  // world names another game.
  snapshot.world = std::make_shared<const Json>(Json::parse(R"({"gameId": "quorin_web", "companion": {"id": "dog-1"}})"));
  snapshot.place = u"cellar";
  // Ages are measured back from this clock in milliseconds: a referent stamped 99500 is 500 ms
  // old. The value is large enough that subtracting the longest age used here, 15001, still leaves
  // a positive time.
  snapshot.at = 100000;
  // Several entries are near misses of each other. The corpse is an actor carrying the "corpse"
  // tag and can be looted, while the dead guard has the kind "corpse" but no tag and cannot.
  // Likewise the chest is a container and the barrel only an object. Changing a kind or a tag here
  // changes which rows resolve.
  const char* standard = R"([
    ["chest", {"id": "chest-1", "kind": "container", "name": "Chest"}],
    ["corpse", {"id": "corpse-1", "kind": "actor", "name": "Bandit Corpse", "tags": ["corpse"]}],
    ["dead", {"id": "dead-1", "kind": "corpse", "name": "Dead Guard"}],
    ["barrel", {"id": "barrel-1", "kind": "object", "name": "Barrel"}],
    ["sword", {"id": "sword-1", "kind": "item", "name": "Iron Sword"}],
    ["ball", {"id": "ball-1", "kind": "item", "name": "Red Ball", "tags": ["ball"]}],
    ["stick", {"id": "stick-1", "kind": "item", "name": "Stick"}],
    ["door", {"id": "door-1", "kind": "object", "name": "Door", "tags": ["exit"]}],
    ["moon", {"id": "plate-moon", "kind": "object", "name": "Moon Plate", "tags": ["plate"]}],
    ["wolf", {"id": "plate-wolf", "kind": "object", "name": "Wolf Plate", "tags": ["plate"]}],
    ["flame", {"id": "plate-flame", "kind": "object", "name": "Flame Plate", "tags": ["plate"]}],
    ["lever", {"id": "lever-1", "kind": "object", "name": "Lever", "tags": ["usable"]}],
    ["flowers", {"id": "flowers-1", "kind": "plant", "name": "Flowers"}],
    ["rock", {"id": "rock-1", "kind": "object", "name": "Rock"}],
    ["rat", {"id": "rat-1", "kind": "actor", "name": "Rat", "isAlive": true}]
  ])";
  // The parsed array is a temporary, but the range-for binds it directly and so keeps it alive
  // until the loop ends.
  for (const Json& row : Json::parse(entities != nullptr ? entities : standard)) {
    // Both elements must be present, because the const operator[] of the JSON library does not
    // check an array index.
    snapshot.entities.push_back({row[0].get<std::string>(), row[1]});
  }
  return snapshot;
}

// Writes each step as "name target args", joined by "; ", and leaves empty arguments out. No
// result at all gives "none", whereas a list holding a single none step gives "none -", so the two
// outcomes stay distinct in the expected strings.
std::string show(const std::optional<Steps>& steps) {
  if (!steps) return "none";
  std::string out;
  for (const Step& s : *steps) {
    if (!out.empty()) out += "; ";
    out += utf16_to_utf8(s.name) + " " + utf16_to_utf8(s.target);
    if (!s.args.empty()) out += " " + s.args.dump();
  }
  return out;
}

// Binds against a live world that agrees with the snapshot, so a refusal comes from the steps
// themselves and not from an entity that has since gone.
std::string bound(const Steps& steps, const Snapshot& snapshot) {
  std::unordered_set<std::string> ids;
  for (const auto& ref : snapshot.entities) ids.insert(ref.entity.value("id", ""));
  // The view takes a raw pointer to the snapshot's world, so the snapshot has to outlive the bind
  // call.
  const LiveWorldView view{ids, snapshot.place, {}, snapshot.world.get()};
  try {
    return nlohmann::json(bind_steps(steps, snapshot, view)).dump();
  } catch (const actions::BindError& e) {
    // A refusal becomes text, so a row that fails to bind shows up as a mismatch under its own
    // name and the remaining rows still run.
    return std::string("refused: ") + e.what();
  }
}

// Checks each row in two stages. The parser's steps speak in handles and short verbs, and the
// binder turns them into entity ids and command ids: "go rock" ends as dog_go_to with targetId
// rock-1. A target of "-" binds to an empty targetId.
TEST(ExplicitCommands, EveryFormParsedAndBound) {
  struct Case {
    const char* name;
    std::u16string_view text;
    // Holds a handle, not an entity id: "rock" stands for the entity whose id is rock-1.
    std::optional<std::string> look;
    const char* steps;
    const char* commands;
  };
  // A loot request yields two steps, loot and then give, and "potions" is reduced to the type
  // "potion" in both. The verb also decides the arguments: "step on" a plate gives go with run
  // false, while "press" gives go with no arguments. Pulling the lever becomes use, and "tell me
  // what is inside" adds no step to the sniff.
  const Case cases[] = {
      {"loot by type", u"Bring me all the potions from the chest", std::nullopt,
       R"(loot chest {"lootDisposition":"carry","lootMode":"types","lootTypes":["potion"]}; give - {"allMatches":true,"itemTypes":["potion"]})",
       R"([{"arguments":{"lootDisposition":"carry","lootMode":"types","lootTypes":["potion"]},"id":"dog_loot","targetId":"chest-1"},{"arguments":{"allMatches":true,"itemTypes":["potion"]},"id":"dog_give_item","targetId":""}])"},
      {"loot by type without all", u"bring me the potions from the chest", std::nullopt,
       R"(loot chest {"lootDisposition":"carry","lootMode":"types","lootTypes":["potion"]}; give - {"allMatches":true,"itemTypes":["potion"]})",
       R"([{"arguments":{"lootDisposition":"carry","lootMode":"types","lootTypes":["potion"]},"id":"dog_loot","targetId":"chest-1"},{"arguments":{"allMatches":true,"itemTypes":["potion"]},"id":"dog_give_item","targetId":""}])"},
      {"loot everything from a tagged corpse", u"give me everything from the bandit corpse", std::nullopt,
       R"(loot corpse {"lootDisposition":"carry","lootMode":"all"}; give - {"allItems":true})",
       R"([{"arguments":{"lootDisposition":"carry","lootMode":"all"},"id":"dog_loot","targetId":"corpse-1"},{"arguments":{"allItems":true},"id":"dog_give_item","targetId":""}])"},
      {"pick up then fetch", u"Pick up the sword then fetch the ball", std::nullopt, "pick_up sword; fetch ball",
       R"([{"arguments":{},"id":"dog_pick_up","targetId":"sword-1"},{"arguments":{},"id":"dog_fetch","targetId":"ball-1"}])"},
      {"play bow", u"Let\u2019s play!", std::nullopt, R"(animation - {"animationEvent":"playbow","durationMs":2000})",
       R"([{"arguments":{"animationEvent":"playbow","durationMs":2000},"id":"dog_play_animation","targetId":""}])"},
      {"alias", u"Quorin, follow me.", std::nullopt, "follow -",
       R"([{"arguments":{},"id":"dog_follow","targetId":""}])"},
      {"lead out", u"Lead us out of here", std::nullopt, "lead door",
       R"([{"arguments":{},"id":"dog_lead_player","targetId":"door-1"}])"},
      {"run over there", u"Run over there", "rock", R"(go rock {"run":true})",
       R"([{"arguments":{"run":true},"id":"dog_go_to","targetId":"rock-1"}])"},
      {"emote lie down", u"Lie down", std::nullopt, R"(emote - {"emote":"lie"})",
       R"([{"arguments":{"emote":"lie"},"id":"dog_emote","targetId":""}])"},
      {"emote wag", u"wag", std::nullopt, R"(emote - {"emote":"wag"})",
       R"([{"arguments":{"emote":"wag"},"id":"dog_emote","targetId":""}])"},
      {"plates then on", u"Step on the moon plate then on the wolf plate", std::nullopt,
       R"(go moon {"run":false}; go wolf {"run":false})",
       R"([{"arguments":{"run":false},"id":"dog_go_to","targetId":"plate-moon"},{"arguments":{"run":false},"id":"dog_go_to","targetId":"plate-wolf"}])"},
      {"press a plate is go", u"press the flame plate", std::nullopt, "go flame",
       R"([{"arguments":{},"id":"dog_go_to","targetId":"plate-flame"}])"},
      {"pull is use", u"Pull the lever", std::nullopt, "use lever",
       R"([{"arguments":{},"id":"dog_use","targetId":"lever-1"}])"},
      {"inspect and tell", u"inspect the chest and tell me what is inside", std::nullopt, "sniff chest",
       R"([{"arguments":{},"id":"dog_sniff","targetId":"chest-1"}])"},
      {"attack", u"attack the rat", std::nullopt, "attack rat",
       R"([{"arguments":{},"id":"dog_attack","targetId":"rat-1"}])"},
      {"investigate", u"investigate the flowers", std::nullopt, "investigate flowers",
       R"([{"arguments":{},"id":"dog_investigate","targetId":"flowers-1"}])"},
      {"fetch it then an object", u"Fetch it. The red ball.", std::nullopt, "fetch ball",
       R"([{"arguments":{},"id":"dog_fetch","targetId":"ball-1"}])"},
  };
  for (const Case& c : cases) {
    // Built anew for each row because the look is written into it.
    Snapshot snapshot = room();
    snapshot.look = c.look;
    // The middle field is the record of an earlier command, left null here. The "Again" check
    // further down is the one that fills it.
    const auto steps = tarnwick_parse_command(c.text, CommandScope{&snapshot, nullptr, std::nullopt});
    EXPECT_EQ(show(steps), c.steps) << c.name;
    // Guards the dereference. A missing result has already failed the line above, since no row in
    // this table expects "none".
    if (steps) EXPECT_EQ(bound(*steps, snapshot), c.commands) << c.name;
  }
}

// Covers the limits of the parser: requests it turns down as a whole, and sentences it splits into
// several steps. A rejected command yields nothing, not the part that could be read.
TEST(ExplicitCommands, ReadingsThatGiveNoneOrSeveralSteps) {
  const std::u16string eight_clauses = u"sit then wag then bark then shake then stretch then sit then wag then bark";
  // One clause more than the accepted eight. The expected result is "none", so the surplus clause
  // is not simply cut off.
  const std::u16string nine_clauses = eight_clauses + u" then shake";
  const std::u16string loot = u"bring me the gold from the chest";
  const std::u16string four_loots = loot + u" then " + loot + u" then " + loot + u" then " + loot;
  // Five clauses are fewer than the eight accepted above, so the clause count does not explain
  // this refusal. Each loot request makes two steps, which would be 5 x 2 = 10 here against 8 for
  // four requests.
  const std::u16string five_loots = four_loots + u" then " + loot;
  struct Case {
    const char* name;
    std::u16string text;
    const char* expected;
  };
  // How moves are joined matters. Two go commands in separate sentences give nothing, but linked
  // by "then" they give two steps, and a run of plates is accepted even across sentences. "Step on
  // the moon plate press the wolf plate" is split at the second verb without any punctuation.
  const Case cases[] = {
      {"not a loot word", u"bring me the swords from the chest", "none"},
      {"loot from an object", u"bring me everything from the barrel", "none"},
      {"corpse kind without its tag", u"bring me everything from the dead guard", "none"},
      {"pick up a door", u"pick up the door", "none"},
      {"plates without on", u"step on the moon plate then the wolf plate",
       R"(go moon {"run":false}; go wolf {"run":false})"},
      {"unpunctuated plates", u"step on the moon plate press the wolf plate", R"(go moon {"run":false}; go wolf)"},
      {"moon wolf flame sentences", u"Step on the moon plate. The wolf plate. The flame plate.",
       R"(go moon {"run":false}; go wolf {"run":false}; go flame {"run":false})"},
      {"two moves in two sentences", u"Go to the door. Go to the chest.", "none"},
      {"two moves in one sentence", u"Go to the door then go to the chest",
       R"(go door {"run":false}; go chest {"run":false})"},
      {"correction", u"Fetch the ball. No, the stick.", "none"},
      {"run with no look", u"run over there", "none"},
      {"eight clauses", eight_clauses,
       R"(sit -; emote - {"emote":"wag"}; emote - {"emote":"bark"}; emote - {"emote":"shake"}; emote - {"emote":"stretch"}; sit -; emote - {"emote":"wag"}; emote - {"emote":"bark"})"},
      {"nine clauses", nine_clauses, "none"},
      {"five loot requests", five_loots, "none"},
      {"negated", u"Don't fetch the ball", "none"},
      {"fetch and sit", u"fetch the ball and sit", "none"},
      {"empty", u"", "none"},
      {"punctuation only", u" ... !? ", "none"},
      {"again without a fetch", u"Again", "none"},
      {"fetch then I threw it", u"Fetch! I threw it.", "none"},
  };
  for (const Case& c : cases) {
    const Snapshot snapshot = room();
    EXPECT_EQ(show(tarnwick_parse_command(c.text, CommandScope{&snapshot, nullptr, std::nullopt})), c.expected)
        << c.name;
  }
  const Snapshot snapshot = room();
  const auto four = tarnwick_parse_command(four_loots, CommandScope{&snapshot, nullptr, std::nullopt});
  // Must be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(four.has_value());
  // Four requests of two steps each, loot and give: 4 x 2 = 8.
  EXPECT_EQ(four->size(), 8u);
}

TEST(ExplicitCommands, ExitsRepeatsAndThePlateInQuestion) {
  // Two entities tagged "exit" leave "out of here" without a single answer. In the first table the
  // door is the only exit and the same words lead to it.
  Snapshot two_exits = room(R"([["a", {"id": "a", "tags": ["exit"]}], ["b", {"id": "b", "tags": ["exit"]}]])");
  EXPECT_EQ(show(tarnwick_parse_command(u"lead us out of here", {&two_exits, nullptr, std::nullopt})), "none");

  Snapshot snapshot = room();
  // The record describes a fetch that succeeded in the snapshot's own place, 1000 ms before its
  // clock. It holds the entity id stick-1, and the parser has to map that back to the handle
  // "stick".
  const Json fetched =
      Json::parse(R"({"succeeded": true, "name": "dog_fetch", "scene": "cellar", "at": 99000, "targetId": "stick-1"})");
  EXPECT_EQ(show(tarnwick_parse_command(u"Again", {&snapshot, &fetched, std::nullopt})), "fetch stick");
  // Added only after the "Again" check, so the thrown ball cannot have influenced that result. It
  // is 500 ms old when "it" is resolved.
  snapshot.referents["thrown"] = {{"id", "ball-1"}, {"at", 99500}};
  EXPECT_EQ(show(tarnwick_parse_command(u"Fetch it! I threw it.", {&snapshot, nullptr, std::nullopt})), "fetch ball");

  struct Case {
    const char* name;
    double discussed_age;  // negative: nothing discussed
    std::optional<std::string> look;
    const char* expected;
  };
  // A recent discussion outranks the look: at 10000 ms the wolf plate wins although the player
  // looks at the moon plate. At 15001 ms the discussion has lapsed and the look decides. Looking
  // at the rock does not help, since "step on" wants a plate.
  const Case cases[] = {
      {"discussed 10 s ago", 10000, "moon", R"(go wolf {"run":false})"},
      {"discussed too long ago falls to the look", 15001, "moon", R"(go moon {"run":false})"},
      {"looking at a non-plate", -1, "rock", "none"},
      {"nothing at all", -1, std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    Snapshot s = room();
    s.look = c.look;
    // For the first row this stamps 100000 - 10000 = 90000. A negative age leaves the key out
    // altogether.
    if (c.discussed_age >= 0) s.referents["discussed"] = {{"id", "plate-wolf"}, {"at", s.at - c.discussed_age}};
    EXPECT_EQ(show(tarnwick_parse_command(u"Step on it", {&s, nullptr, std::nullopt})), c.expected) << c.name;
  }
  // The rock that "step on it" refused is accepted by "go to it", so the plate restriction belongs
  // to the verb and not to the look.
  Snapshot looking = room();
  looking.look = "rock";
  EXPECT_EQ(show(tarnwick_parse_command(u"go to it", {&looking, nullptr, std::nullopt})), R"(go rock {"run":false})");
}

// The clarifier answers with an entity id and not with a handle, hence "plate-2" and not "p2".
TEST(PlateClarification, Table) {
  // A question about a plate near the dog is answered by the only plate tagged "dog_only". With
  // two such plates, or none, there is no answer.
  const char* one_dog_only = R"([
    ["p1", {"id": "plate-1", "name": "Moon Plate", "tags": ["plate"]}],
    ["p2", {"id": "plate-2", "name": "Wolf Plate", "tags": ["plate", "dog_only"]}]])";
  const char* two_dog_only = R"([
    ["p1", {"id": "plate-1", "name": "Moon Plate", "tags": ["plate", "dog_only"]}],
    ["p2", {"id": "plate-2", "name": "Wolf Plate", "tags": ["plate", "dog_only"]}]])";
  // The name lacks the word "plate", so "the moon plate" does not match it even though the tag is
  // there.
  const char* bare_moon = R"([["p1", {"id": "plate-1", "name": "Moon", "tags": ["plate"]}]])";
  // A plate that matches by name but has no id gives an empty string, which is not the same as
  // finding nothing.
  const char* no_id = R"([["p1", {"name": "Moon Plate", "tags": ["plate"]}]])";
  struct Case {
    const char* name;
    const char* entities;
    std::u16string_view text;
    const char* expected;
  };
  const Case cases[] = {
      {"question with one dog-only plate", one_dog_only, u"Is there a plate next to you?", "plate-2"},
      {"question with two", two_dog_only, u"is there a plate near you", "none"},
      {"question with none", bare_moon, u"is there a plate beside you", "none"},
      {"named plate", one_dog_only, u"Step on the moon plate", "plate-1"},
      {"name lacks plate", bare_moon, u"what about the moon plate?", "none"},
      {"golf is unknown here", one_dog_only, u"the golf plate", "none"},
      {"no id gives empty", no_id, u"the moon plate", ""},
      {"nothing named", one_dog_only, u"sit down", "none"},
  };
  for (const Case& c : cases) {
    const Snapshot snapshot = room(c.entities);
    // value_or keeps those two outcomes apart: no match reads "none", a match without an id reads
    // "".
    EXPECT_EQ(tarnwick_clarify_target(c.text, snapshot).value_or("none"), c.expected) << c.name;
  }
}

TEST(ReplyPromise, Table) {
  struct Case {
    const char* name;
    std::u16string_view reply;
    std::u16string_view utterance;
    const char* expected;
  };
  const Case cases[] = {
      {"kept", u"Okay, I'll go fetch it!", u"Quorin, can you get the red ball for me?", "fetch ball"},
      {"later", u"I'll fetch it later", u"get the red ball", "none -"},
      {"but", u"I'll get it, but carefully", u"get the red ball", "none -"},
      {"would", u"I would fetch it", u"get the red ball", "none -"},
      {"typographic apostrophe", u"I\u2019ll fetch it", u"get the red ball", "fetch ball"},
      {"promise not first", u"Sure. I'll fetch it.", u"get the red ball", "none -"},
      {"negated utterance", u"I'll fetch it", u"don't get the red ball", "none -"},
      {"through the gap", u"I'll get it", u"get the stick through the gap", "fetch stick"},
      {"pick up", u"Of course, I am going to pick up the sword", u"pick up the sword", "pick_up sword"},
      {"container target", u"I'll fetch it", u"fetch the chest", "none -"},
      {"two steps", u"I'll fetch it", u"fetch the ball then fetch the stick", "none -"},
  };
  for (const Case& c : cases) {
    const Snapshot snapshot = room();
    EXPECT_EQ(show(parse_reply_promise({none_step()}, c.reply, c.utterance, snapshot)), c.expected) << c.name;
  }
  const Snapshot snapshot = room();
  // A plan that already holds a real step is left alone, whatever the reply says.
  const Steps sit = {make_step(u"sit", std::nullopt)};
  EXPECT_EQ(show(parse_reply_promise(sit, u"I'll fetch it", u"fetch the stick", snapshot)), "sit -");
  // Only the world differs from the standard room, so the unchanged plan is down to the gameId.
  Snapshot other = room();
  other.world = std::make_shared<const Json>(Json::parse(R"({"gameId": "office"})"));
  EXPECT_EQ(show(parse_reply_promise({none_step()}, u"I'll fetch it", u"fetch the stick", other)), "none -");
}

}  // namespace
}  // namespace quorin::game::commands
