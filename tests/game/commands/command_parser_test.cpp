/*
 * Checks how a player's command text becomes a cleaned phrase, an object reference, a fetch target
 * or an alias verb. Most tests are tables of rows. Where a row needs a scene, room() builds a
 * Snapshot by hand, the test overwrites fields such as look, ground or referents, and scope_of()
 * wraps the result for the resolver. Missing optional results are turned into the word "none", so
 * a row can state its expectation as plain text. The row's name or text is streamed into the
 * assertion to show which row failed.
 */
#include "game/commands/command_parser.h"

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
  Snapshot snapshot;
  // The companion sits at the origin, so a plate's coordinates in the distance tests are also its
  // offsets from the dog. The gameId matters too: "the golf plate" finds the wolf plate only under
  // "quorin_web".
  snapshot.world = std::make_shared<const Json>(
      Json::parse(R"({"gameId": "quorin_web", "companion": {"id": "dog-1", "position": {"x": 0, "y": 0, "z": 0}}})"));
  snapshot.place = u"cellar";
  // This is the "now" that ages are measured against: a result stamped 70000 is 30000 old.
  // Changing it shifts the window cases that use fixed timestamps.
  snapshot.at = 100000;
  // In the standard room the key and the entity id differ on purpose. Resolvers are expected to
  // return the key ("ball"), while thrown referents and action results name the id ("ball-1"), so
  // a test fails if the two are mixed up.
  const char* standard = R"([
    ["chest", {"id": "chest-1", "kind": "container", "name": "Chest"}],
    ["corpse", {"id": "corpse-1", "kind": "actor", "name": "Bandit Corpse", "tags": ["corpse"]}],
    ["barrel", {"id": "barrel-1", "kind": "object", "name": "Barrel"}],
    ["sword", {"id": "sword-1", "kind": "item", "name": "Iron Sword"}],
    ["ball", {"id": "ball-1", "kind": "item", "name": "Red Ball", "tags": ["ball"]}],
    ["stick", {"id": "stick-1", "kind": "item", "name": "Stick"}],
    ["door", {"id": "door-1", "kind": "object", "name": "Door", "tags": ["exit"]}],
    ["moon", {"id": "plate-moon", "kind": "object", "name": "Moon Plate", "tags": ["plate"]}],
    ["wolf", {"id": "plate-wolf", "kind": "object", "name": "Wolf Plate", "tags": ["plate", "dog_only"]}],
    ["flame", {"id": "plate-flame", "kind": "object", "name": "Flame Plate", "tags": ["plate"]}],
    ["lever", {"id": "lever-1", "kind": "object", "name": "Lever", "tags": ["usable"]}],
    ["flowers", {"id": "flowers-1", "kind": "plant", "name": "Flowers"}],
    ["rock", {"id": "rock-1", "kind": "object", "name": "Rock"}],
    ["rat", {"id": "rat-1", "kind": "actor", "name": "Rat", "isAlive": true}]
  ])";
  // Given entities replace the standard list entirely rather than adding to it. Malformed JSON
  // throws here and fails the calling test.
  for (const Json& row : Json::parse(entities != nullptr ? entities : standard)) {
    snapshot.entities.push_back({row[0].get<std::string>(), row[1]});
  }
  return snapshot;
}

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

// The scope keeps the addresses of the snapshot and the last result, so both must outlive it. A
// null last means there is no earlier action result to fall back on.
CommandScope scope_of(const Snapshot& snapshot, const Json* last = nullptr) { return {&snapshot, last, std::nullopt}; }

// Normalising lowers the case, collapses spaces and drops closing punctuation, but keeps polite
// words. Stripping goes further: it removes the address and fillers, or refuses the text
// altogether when it is negated or conditional. A leading "no," counts as a filler, whereas
// "don't" refuses the command.
TEST(CommandText, NormalisingAndStripping) {
  struct Case {
    const char* name;
    std::u16string_view text;
    const char* normalised;
    const char* stripped;  // "none" for no command
  };
  const Case cases[] = {
      {"address please and shouting", u"  Quorin, please   FETCH the ball!! ", "quorin, please fetch the ball",
       "fetch the ball"},
      {"fillers and trailing please", u"Okay, so, now fetch the stick, please", "okay, so, now fetch the stick, please",
       "fetch the stick"},
      {"leading no is a filler", u"No, fetch the stick", "no, fetch the stick", "fetch the stick"},
      {"negation", u"Don't fetch the stick", "don't fetch the stick", "none"},
      {"condition", u"fetch the stick if you can", "fetch the stick if you can", "none"},
      {"actually", u"actually fetch the stick", "actually fetch the stick", "none"},
      {"instead", u"fetch it instead", "fetch it instead", "none"},
      {"question framing", u"Could you please pick up the sword?", "could you please pick up the sword",
       "pick up the sword"},
      {"blank", u" \t ", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(normalize_command_text(c.text)), c.normalised) << c.name;
    // Stripping gets the raw text, not the normalised string from the line before, so it has to
    // cope with capitals and stray spaces itself.
    const auto stripped = strip_command_preamble(c.text);
    // An empty command and no command are different results: the blank row expects a present but
    // empty string, the negation row expects no value.
    EXPECT_EQ(stripped ? utf16_to_utf8(*stripped) : "none", c.stripped) << c.name;
  }
}

// Both extractors run on every row, so a phrase accepted by one also proves that the other
// declines it.
TEST(CommandText, PickUpAndFetchObjects) {
  struct Case {
    const char* name;
    std::u16string_view text;
    const char* pick_up;
    const char* fetch;
  };
  // An object phrase holding "and", "then" or "from" is refused instead of being cut short, since
  // it names more than one thing or step. "get" needs more than a bare noun: "get the ball" works,
  // "get ball" does not. A trailing "again" is dropped, and "fetch again" yields "it", a pronoun
  // that resolve_fetch_target can resolve later.
  const Case cases[] = {
      {"question pick up", u"Could you please pick up the sword?", "the sword", "none"},
      {"pick it up form", u"pick the sword up", "the sword", "none"},
      {"go and pick up", u"go and pick up the sword", "the sword", "none"},
      {"two objects", u"pick up the sword and the shield", "none", "none"},
      {"then in object", u"pick up the sword then sit", "none", "none"},
      {"fetch", u"fetch the ball", "none", "the ball"},
      {"go and fetch", u"go and fetch the ball", "none", "the ball"},
      {"bring me", u"bring me the ball", "none", "the ball"},
      {"bring it back", u"bring it back to me", "none", "it"},
      {"get the", u"get the ball", "none", "the ball"},
      {"bare get", u"get ball", "none", "none"},
      {"get a person", u"go get him", "none", "none"},
      {"fetch again", u"fetch again", "none", "it"},
      {"fetch once more", u"fetch once more", "none", "it"},
      {"fetch it again", u"fetch it again", "none", "it"},
      {"object again", u"fetch the stick again", "none", "the stick"},
      {"from in object", u"retrieve the arrow from the chest", "none", "none"},
  };
  for (const Case& c : cases) {
    const auto pick = pick_up_object_text(c.text);
    const auto fetch = fetch_object_text(c.text);
    EXPECT_EQ(pick ? utf16_to_utf8(*pick) : "none", c.pick_up) << c.name;
    EXPECT_EQ(fetch ? utf16_to_utf8(*fetch) : "none", c.fetch) << c.name;
  }
}

TEST(ObjectReferences, Table) {
  // Two items are named Ball and a third only carries the ball tag, so "ball" alone is ambiguous
  // and must give no key unless the look target settles it.
  const char* two_balls = R"([
    ["b1", {"id": "b1", "kind": "item", "name": "Ball"}], ["b2", {"id": "b2", "kind": "item", "name": "Ball"}],
    ["toy", {"id": "toy", "kind": "item", "name": "Toy", "tags": ["ball"]}]])";
  // One plate is a moon by name and another by tag. Both count, so "the one with the moon" has two
  // answers and resolves to none, while the wolf has a single match.
  const char* moons = R"([
    ["m1", {"id": "m1", "name": "Moon Plate", "tags": ["plate"]}], ["m2", {"id": "m2", "name": "Plate", "tags": ["plate", "moon"]}],
    ["w", {"id": "w", "name": "Wolf Plate", "tags": ["plate"]}]])";
  struct Case {
    const char* name;
    const char* entities;  // null for the standard room
    std::optional<std::string> look;
    std::optional<std::string> ground;
    std::u16string_view text;
    const char* expected;
  };
  const Case cases[] = {
      {"that with full stop", nullptr, "rock", std::nullopt, u"That.", "rock"},
      {"surface when no look", nullptr, std::nullopt, "surface-1", u"over there", "surface-1"},
      {"that without referent", nullptr, std::nullopt, std::nullopt, u"that", "none"},
      {"me", nullptr, std::nullopt, std::nullopt, u"me", "player"},
      {"here", nullptr, "rock", std::nullopt, u"here", "player"},
      {"pointing at a ball", nullptr, "ball", std::nullopt, u"the ball I'm pointing at", "ball"},
      {"pointing at a non-ball", nullptr, "rock", std::nullopt, u"the ball I'm pointing at", "none"},
      {"pointing with no look", nullptr, std::nullopt, std::nullopt, u"the ball I'm pointing at", "none"},
      {"pointing at unknown look", nullptr, "ghost", std::nullopt, u"the thing that i am pointing at", "none"},
      {"generic pointing", nullptr, "rock", std::nullopt, u"the thing that i am pointing at", "rock"},
      {"one with the moon", moons, std::nullopt, std::nullopt, u"the one with the wolf", "w"},
      {"two moons fall through", moons, std::nullopt, std::nullopt, u"the one with the moon", "none"},
      {"golf plate in the web game", nullptr, std::nullopt, std::nullopt, u"the golf plate", "wolf"},
      {"plate name", nullptr, std::nullopt, std::nullopt, u"the moon plate", "moon"},
      {"red ball is not Ball", two_balls, std::nullopt, std::nullopt, u"the red ball", "none"},
      {"ball tag on an item", R"([["toy", {"id": "toy", "kind": "item", "name": "Toy", "tags": ["ball"]}]])",
       std::nullopt, std::nullopt, u"ball", "toy"},
      {"two balls", two_balls, std::nullopt, std::nullopt, u"ball", "none"},
      {"look target wins", two_balls, "b2", std::nullopt, u"the ball", "b2"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot = room(c.entities);
    snapshot.look = c.look;
    snapshot.ground = c.ground;
    const auto key = resolve_object_reference(c.text, scope_of(snapshot));
    EXPECT_EQ(key.value_or("none"), c.expected) << c.name;
  }
  // Outside the web game a plate name is read as entity names: every word must be found.
  Snapshot other = room();
  // The world is held as a pointer to const Json, so it is swapped for a new one rather than
  // edited.
  other.world = std::make_shared<const Json>(Json::parse(R"({"gameId": "other"})"));
  EXPECT_EQ(resolve_object_reference(u"the golf plate", scope_of(other)), std::nullopt);
  EXPECT_EQ(resolve_object_reference(u"the wolf plate", scope_of(other)), std::optional<std::string>("wolf"));
}

// "Red Ball" is an item, so the same words match for "item" and fail for "actor". "the blue ball"
// fails because one matching word is not enough, and "the" alone names nothing.
TEST(ObjectReferences, TextNamesEntityHonoursTheKind) {
  const Snapshot snapshot = room();
  EXPECT_TRUE(text_names_entity(u"the red ball", snapshot, u""));
  EXPECT_TRUE(text_names_entity(u"the red ball", snapshot, u"item"));
  EXPECT_FALSE(text_names_entity(u"the red ball", snapshot, u"actor"));
  EXPECT_FALSE(text_names_entity(u"the blue ball", snapshot, u""));
  EXPECT_FALSE(text_names_entity(u"the", snapshot, u""));
}

TEST(ObjectReferences, PlateNextToTheCompanion) {
  struct Case {
    const char* name;
    double a_x, a_y, b_x, b_y;
    const char* expected;
  };
  // A lead of 3 between two plates is too close to call, a lead of 4 decides. The winner there is
  // b, listed second, which shows that distance and not list order picks it. In the later rows b
  // stands 300 away, beyond the 210 range, so only a's own height or distance can change the
  // answer.
  const Case cases[] = {
      {"40 and 43 too close to call", 40, 0, 43, 0, "none"},
      {"40 and 44 the nearer", 44, 0, 40, 0, "b"},
      {"105 above is out", 10, 105, 300, 0, "none"},
      {"104 above is in", 10, 104, 300, 0, "a"},
      {"210 away counts", 210, 0, 300, 0, "a"},
      {"211 away does not", 211, 0, 300, 0, "none"},
  };
  for (const Case& c : cases) {
    Json rows = Json::array();
    // In these nested braces a list of string-led pairs becomes a JSON object, while {"plate"}
    // becomes a one-element array. The row thus has the same key-and-entity shape as the standard
    // room.
    rows.push_back({"a", {{"id", "a"}, {"tags", {"plate"}}, {"position", {{"x", c.a_x}, {"y", c.a_y}, {"z", 0}}}}});
    rows.push_back({"b", {{"id", "b"}, {"tags", {"plate"}}, {"position", {{"x", c.b_x}, {"y", c.b_y}, {"z", 0}}}}});
    const std::string text = rows.dump();
    const Snapshot snapshot = room(text.c_str());
    EXPECT_EQ(resolve_object_reference(u"the plate next to you", scope_of(snapshot)).value_or("none"), c.expected)
        << c.name;
  }
  // The plate is only 1 from the origin, but the companion has no position, so there is nothing to
  // measure from and no default origin may be assumed.
  Snapshot unplaced = room(R"([["a", {"id": "a", "tags": ["plate"], "position": {"x": 1, "y": 0, "z": 0}}]])");
  unplaced.world = std::make_shared<const Json>(Json::parse(R"({"gameId": "quorin_web", "companion": {}})"));
  EXPECT_EQ(resolve_object_reference(u"the plate next to you", scope_of(unplaced)), std::nullopt);
}

TEST(FetchTargets, WindowsAndPronouns) {
  struct Case {
    const char* name;
    std::optional<std::string> look;
    double thrown_age;  // negative: nothing thrown
    const char* last;   // last action result, null for none
    std::u16string_view text;
    const char* expected;
  };
  // Taken at 100000, this result is exactly 30000 old and still counts; the next one, a single
  // unit older, does not. The other two are only 10000 old, so their string "true" or different
  // scene must be what rejects them.
  const char* fresh = R"({"succeeded": true, "name": "dog_fetch", "scene": "cellar", "at": 70000, "targetId": "stick-1"})";
  const char* stale = R"({"succeeded": true, "name": "dog_fetch", "scene": "cellar", "at": 69999, "targetId": "stick-1"})";
  const char* as_text = R"({"succeeded": "true", "name": "dog_fetch", "scene": "cellar", "at": 90000, "targetId": "stick-1"})";
  const char* elsewhere = R"({"succeeded": true, "name": "dog_fetch", "scene": "attic", "at": 90000, "targetId": "stick-1"})";
  // For "it" the order is a looked-at item, then a recent throw, then the last fetch. A looked-at
  // door is skipped because it is not an item. Explicit wording does not fall back to the look
  // target: an expired "ball i just threw" and "the rock" both give none with the sword in view.
  const Case cases[] = {
      {"thrown 15000 ago", std::nullopt, 15000, nullptr, u"the ball i just threw", "ball"},
      {"thrown 15001 ago", "sword", 15001, nullptr, u"the ball i just threw", "none"},
      {"it prefers the looked-at item", "sword", 10, nullptr, u"it", "sword"},
      {"it with a non-item looked at", "door", 10, nullptr, u"it", "ball"},
      {"it falls back to the last fetch", std::nullopt, -1, fresh, u"it", "stick"},
      {"last fetch 30000 old", std::nullopt, -1, fresh, u"that", "stick"},
      {"last fetch 30001 old", std::nullopt, -1, stale, u"that", "none"},
      {"succeeded as a string", std::nullopt, -1, as_text, u"that", "none"},
      {"another scene", std::nullopt, -1, elsewhere, u"that", "none"},
      {"that one over there", "sword", -1, nullptr, u"that one over there", "sword"},
      {"named item", std::nullopt, -1, nullptr, u"the red ball", "ball"},
      {"named non-item", std::nullopt, -1, nullptr, u"the rock", "none"},
      {"named non-item while looking", "sword", -1, nullptr, u"the rock", "none"},
      {"this sword while looking at it", "sword", -1, nullptr, u"this sword", "sword"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot = room();
    snapshot.look = c.look;
    // With an age of 15000 the throw is stamped 85000, the oldest that still counts. A negative
    // age leaves the referent out entirely.
    if (c.thrown_age >= 0) snapshot.referents["thrown"] = {{"id", "ball-1"}, {"at", snapshot.at - c.thrown_age}};
    const Json last = c.last != nullptr ? Json::parse(c.last) : Json();
    const CommandScope scope = scope_of(snapshot, c.last != nullptr ? &last : nullptr);
    EXPECT_EQ(resolve_fetch_target(c.text, scope).value_or("none"), c.expected) << c.name;
  }
  // A throw older than the last fetch result: the result's target is wanted.
  Snapshot snapshot = room();
  snapshot.referents["thrown"] = {{"id", "ball-1"}, {"at", 95000}};
  const Json last = Json::parse(R"({"succeeded": true, "name": "dog_fetch", "scene": "cellar", "at": 96000, "targetId": "stick-1"})");
  EXPECT_EQ(last_fetched_item(scope_of(snapshot, &last)), std::optional<std::string>("stick"));
  // Moving the throw from 95000 to 97000 puts it after the fetch at 96000, so the newer event wins
  // and the answer flips to the ball.
  snapshot.referents["thrown"]["at"] = 97000;
  EXPECT_EQ(last_fetched_item(scope_of(snapshot, &last)), std::optional<std::string>("ball"));
}

// Aliases match the whole phrase exactly, so "Follow me" and "follow me." both miss and text has
// to be normalised before the lookup. Longer phrases have their own meaning: "stop sneaking" is
// "unsneak", not "stop".
TEST(CommandAliases, Table) {
  struct Case {
    std::u16string_view text;
    const char* verb;
  };
  const Case cases[] = {
      {u"follow me", "follow"},       {u"halt", "stop"},          {u"sit and stay here", "sit_wait"},
      {u"stop sneaking", "unsneak"},  {u"Follow me", "none"},     {u"follow me.", "none"},
      {u"wait", "stay"},              {u"stay put", "stay"},      {u"teleport to me", "teleport"},
      {u"stop", "stop"},              {u"play bow", "none"},      {u"check it out", "none"},
  };
  for (const Case& c : cases) {
    const auto verb = command_alias_verb(c.text);
    EXPECT_EQ(verb ? utf16_to_utf8(*verb) : "none", c.verb) << utf16_to_utf8(c.text);
  }
}

}  // namespace
}  // namespace quorin::game::commands
