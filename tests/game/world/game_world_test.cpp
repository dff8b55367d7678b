/*
 * Feeds hand-written world messages to GameWorld and checks what it keeps of them. apply_world is
 * the gate: it accepts or rejects a message by game, full flag and sequence number, and an
 * accepted one with a new place empties the recent lines and the referents. The tests therefore
 * send rising sequence numbers and add lines or referents after the message whose place they
 * belong to. Entities and known ids are derived from the accepted message, while the clock given
 * to the constructor stamps referents and may be null.
 */
#include "game/world/live/game_world.h"

#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

Json message(std::int64_t seq, const char* cell = "crypt") {
  Json m = {{"gameId", "quorin_web"}, {"full", true}, {"seq", seq}};
  m["scene"] = {{"cellId", cell}, {"location", "The Crypt"}};
  return m;
}

struct AcceptRow {
  const char* name;
  const char* first;   // accepted before, or empty for none
  const char* second;  // the message under test
  bool accepted;
};

TEST(GameWorld, AcceptsOnlyNewerFullMessagesOfItsGame) {
  // A message needs the exact game id, full as the boolean true, and a whole seq from 0 to 2^53-1
  // that is above the last accepted one. 7.0 counts as whole, while 7.5 and the text 7 are
  // refused. After seq 5, another 5 is refused just as 4 is.
  const AcceptRow rows[] = {
      {"first seq 0", "", R"({"gameId":"quorin_web","full":true,"seq":0})", true},
      {"first seq -1", "", R"({"gameId":"quorin_web","full":true,"seq":-1})", false},
      {"same seq", R"({"gameId":"quorin_web","full":true,"seq":5})", R"({"gameId":"quorin_web","full":true,"seq":5})", false},
      {"newer seq", R"({"gameId":"quorin_web","full":true,"seq":5})", R"({"gameId":"quorin_web","full":true,"seq":6})", true},
      {"older seq", R"({"gameId":"quorin_web","full":true,"seq":5})", R"({"gameId":"quorin_web","full":true,"seq":4})", false},
      {"seq as text", "", R"({"gameId":"quorin_web","full":true,"seq":"7"})", false},
      {"fractional seq", "", R"({"gameId":"quorin_web","full":true,"seq":7.5})", false},
      {"integral float seq", "", R"({"gameId":"quorin_web","full":true,"seq":7.0})", true},
      {"seq beyond 2^53-1", "", R"({"gameId":"quorin_web","full":true,"seq":9007199254740992})", false},
      {"seq at 2^53-1", "", R"({"gameId":"quorin_web","full":true,"seq":9007199254740991})", true},
      {"full missing", "", R"({"gameId":"quorin_web","seq":1})", false},
      {"full false", "", R"({"gameId":"quorin_web","full":false,"seq":1})", false},
      {"full as 1", "", R"({"gameId":"quorin_web","full":1,"seq":1})", false},
      {"other game", "", R"({"gameId":"brindlemoor","full":true,"seq":1})", false},
      {"game id not a string", "", R"({"gameId":["quorin_web"],"full":true,"seq":1})", false},
      {"not an object", "", R"([1,2])", false},
  };
  for (const AcceptRow& row : rows) {
    GameWorld world("quorin_web", nullptr);
    if (*row.first != '\0') ASSERT_TRUE(world.apply_world(Json::parse(row.first))) << row.name;
    // Keeps a copy of the pointer, so the comparison after a rejection proves that the very same
    // message is still held, not merely an equal one.
    const auto before = world.world;
    const std::int64_t seq_before = world.last_seq;
    const Json candidate = Json::parse(row.second);
    EXPECT_EQ(world.apply_world(candidate), row.accepted) << row.name;
    if (row.accepted) {
      ASSERT_NE(world.world, nullptr) << row.name;
      EXPECT_EQ(*world.world, candidate) << row.name;
      EXPECT_EQ(static_cast<double>(world.last_seq), candidate["seq"].get<double>()) << row.name;
    } else {
      EXPECT_EQ(world.world, before) << row.name;
      EXPECT_EQ(world.last_seq, seq_before) << row.name;
    }
  }
}

TEST(GameWorld, PlaceChangeEmptiesRecentLinesAndReferents) {
  double now = 1000;
  GameWorld world("quorin_web", [&] { return now; });
  ASSERT_TRUE(world.apply_world(message(1)));
  world.push_recent(u"a bell rang");
  world.note_referent("discussed", "lever");
  ASSERT_TRUE(world.apply_world(message(2)));
  EXPECT_EQ(world.recent.size(), 1u);
  EXPECT_TRUE(world.referents.contains("discussed"));
  ASSERT_TRUE(world.apply_world(message(3, "deep")));
  EXPECT_TRUE(world.recent.empty());
  EXPECT_TRUE(world.referents.empty());
  EXPECT_EQ(world.place, u"deep");
}

TEST(GameWorld, PlaceKeyFromTheScene) {
  const std::string long_cell(130, 'c');
  // The cell id names the place when it is truthy, so an empty text or 0 falls back to the
  // location, while 7 becomes the text 7. Line feeds and angle brackets each turn into one space,
  // which is why the bracketed row ends in a space. Without a scene the key is empty.
  struct Row {
    const char* name;
    Json message;
    std::u16string place;
  } rows[] = {
      {"truthy cell", Json::parse(R"({"scene":{"cellId":"crypt","location":"Hall"}})"), u"crypt"},
      {"empty cell uses location", Json::parse(R"({"scene":{"cellId":"","location":"Hall"}})"), u"Hall"},
      {"absent cell uses location", Json::parse(R"({"scene":{"location":"Hall"}})"), u"Hall"},
      {"number cell", Json::parse(R"({"scene":{"cellId":7}})"), u"7"},
      {"zero cell uses location", Json::parse(R"({"scene":{"cellId":0,"location":"Hall"}})"), u"Hall"},
      {"line feed and brackets", Json::parse(R"({"scene":{"cellId":"a\nb<c>"}})"), u"a b c "},
      {"no scene", Json::parse(R"({"other":1})"), u""},
      {"long cell cut to 120", Json{{"scene", {{"cellId", long_cell}}}}, std::u16string(120, u'c')},
  };
  for (const Row& row : rows) EXPECT_EQ(GameWorld::place_key(&row.message), row.place) << row.name;
  EXPECT_EQ(GameWorld::place_key(nullptr), u"");

  // Cells that agree on their first 120 units, and a line feed against a space, are the same place.
  GameWorld world("quorin_web", nullptr);
  // The two ids are 131 characters long and differ in the last one, beyond the cut at 120, so the
  // line pushed between them survives.
  Json first = message(1);
  first["scene"]["cellId"] = long_cell + "x";
  ASSERT_TRUE(world.apply_world(first));
  world.push_recent(u"kept");
  Json second = message(2);
  second["scene"]["cellId"] = long_cell + "y";
  ASSERT_TRUE(world.apply_world(second));
  EXPECT_EQ(world.recent.size(), 1u);
  Json spaced = message(3, "a b");
  ASSERT_TRUE(world.apply_world(spaced));
  world.push_recent(u"kept too");
  // Moving to "a b" emptied the list, so the single line counted next is the one pushed after that
  // move; another change of place here would leave 0.
  ASSERT_TRUE(world.apply_world(message(4, "a\nb")));
  EXPECT_EQ(world.recent.size(), 1u);
}

TEST(GameWorld, MergesEntityViewsInCandidateOrder) {
  GameWorld world("quorin_web", nullptr);
  // The id wolf occurs as look target, nearby actor and nearby object, so its three views must
  // fold into one entity. Other entries try ids that are too long, empty or a number, and tags
  // that are a text or a list of 20.
  Json m = message(1);
  m["focus"] = {{"lookTarget", {{"id", "wolf"}, {"name", "Wolf"}, {"seen", "focus"}, {"tags", {"looked"}}}},
                {"lookSurface", {{"id", "floor"}, {"name", "Floor"}}},
                {"forwardTargets", {{{"id", "door"}}, "not an entity", nullptr}}};
  m["player"] = {{"hands", {{"left", {{"grabbedItem", {{"id", "torch"}}}}}, {"right", 5}}}};
  m["companion"] = {{"inventory", {{"items", {{{"id", "bone"}, {"tags", "chewy"}}}}}}};
  m["actors"] = {{"nearby", {{{"id", "wolf"}, {"name", "Grey Wolf"}, {"health", 3}, {"tags", {"hostile"}}},
                             {{"id", std::string(161, 'x')}},
                             {{"id", ""}, {"name", "blank"}}}}};
  m["objects"] = {{"nearby", {{{"id", "wolf"}, {"name", "Wolf Statue"}, {"tags", ""}},
                              {{"id", "chest"}, {"tags", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})}},
                              {{"id", 12}}}}};
  ASSERT_TRUE(world.apply_world(m));

  std::vector<const Json*> candidates;
  world.index_world(candidates);
  // look, surface, 3 forward, 2 hands x 2 slots, 1 item, 3 actors, 3 objects
  ASSERT_EQ(candidates.size(), 2u + 3u + 4u + 1u + 3u + 3u);
  // Entries 0 to 6 are the look target, the surface, three forward targets and the two slots of
  // the left hand. A hand that cannot be read still takes up its slots, as nulls.
  EXPECT_EQ(candidates[7], nullptr);  // the right hand is not an object

  const std::vector<Json> entities = world.entities();
  std::vector<std::string> ids;
  for (const Json& entity : entities) ids.push_back(entity["id"].get<std::string>());
  // Each id stands where it was first seen, so the later wolves add no entry. The empty id is a
  // valid one, while the id of 161 units, the number 12 and the candidates that are not objects
  // drop out.
  EXPECT_EQ(ids, (std::vector<std::string>{"wolf", "floor", "door", "torch", "bone", "", "chest"}));
  const Json& wolf = entities[0];
  EXPECT_EQ(wolf["name"], "Wolf Statue");  // the last view wins each member
  EXPECT_EQ(wolf["seen"], "focus");        // members of earlier views stay
  EXPECT_EQ(wolf["health"], 3);
  EXPECT_EQ(wolf["tags"], Json::array({"hostile"}));  // the statue's "" is falsy, so the actor's tags stay
  EXPECT_EQ(entities[4]["tags"], Json::array());      // a tags string is no list
  EXPECT_EQ(entities[6]["tags"].size(), 12u);
  EXPECT_EQ(entities[6]["tags"].back(), 12);
  for (const Json& entity : entities) EXPECT_TRUE(entity["tags"].is_array());

  EXPECT_EQ(world.known_ids.count(""), 1u);
  EXPECT_EQ(world.known_ids.count(std::string(161, 'x')), 0u);
  EXPECT_EQ(world.known_ids.size(), 7u);
}

TEST(GameWorld, IdLengthCountsUtf16Units) {
  const std::string astral = "\xF0\x9F\x90\xB6";  // two UTF-16 units
  const std::string accented = "\xC3\xA9";        // one unit
  // The limit is 160 UTF-16 units, not bytes or code points: 160 accented letters take 320 bytes
  // and pass, while one letter plus 80 astral characters is 81 code points but 1 + 160 = 161 units
  // and fails.
  const struct {
    const char* name;
    std::string id;
    bool has_id;
  } rows[] = {
      {"160 ASCII", std::string(160, 'a'), true},
      {"161 ASCII", std::string(161, 'a'), false},
      {"80 astral", [&] { std::string s; for (int i = 0; i < 80; ++i) s += astral; return s; }(), true},
      {"80 astral and one more", [&] { std::string s = "a"; for (int i = 0; i < 80; ++i) s += astral; return s; }(), false},
      {"160 accented", [&] { std::string s; for (int i = 0; i < 160; ++i) s += accented; return s; }(), true},
      {"empty", "", true},
  };
  for (const auto& row : rows) {
    const Json entity = {{"id", row.id}};
    EXPECT_EQ(GameWorld::entity_id(&entity).has_value(), row.has_id) << row.name;
  }
  const Json numeric = {{"id", 5}};
  EXPECT_FALSE(GameWorld::entity_id(&numeric));
  EXPECT_FALSE(GameWorld::entity_id(nullptr));
}

TEST(GameWorld, CompanionInventoryPrefersATruthyTopLevelMember) {
  // The top-level member wins if it is truthy, which {} is and 0 is not. A null below companion is
  // still found and comes back as a pointer to a JSON null; a null pointer means that no such
  // member exists, as when companion is the number 5.
  const struct {
    const char* name;
    const char* message;
    const char* inventory;  // dump, or null for none
  } rows[] = {
      {"top level", R"({"companionInventory":{"items":[1]},"companion":{"inventory":2}})", R"({"items":[1]})"},
      {"falsy top level", R"({"companionInventory":0,"companion":{"inventory":2}})", "2"},
      {"empty object is truthy", R"({"companionInventory":{},"companion":{"inventory":2}})", "{}"},
      {"companion only", R"({"companion":{"inventory":null}})", "null"},
      {"none", R"({"companion":5})", nullptr},
  };
  for (const auto& row : rows) {
    const Json parsed = Json::parse(row.message);
    const Json* inventory = companion_inventory(parsed);
    if (row.inventory == nullptr) {
      EXPECT_EQ(inventory, nullptr) << row.name;
    } else {
      ASSERT_NE(inventory, nullptr) << row.name;
      EXPECT_EQ(inventory->dump(), Json::parse(row.inventory).dump()) << row.name;
    }
  }
}

TEST(GameWorld, RecentLinesAreCleanedCutAndBounded) {
  GameWorld dog("quorin_web", nullptr);
  GameWorld office("brindlemoor", nullptr);
  for (int i = 1; i <= 6; ++i) {
    const std::u16string line = u"line " + number_to_utf16(i);
    dog.push_recent(line);
    office.push_recent(line);
  }
  // The bound depends on the game: after six lines quorin_web holds the last 3 and brindlemoor the
  // last 5, oldest at the front.
  EXPECT_EQ(dog.recent, (std::deque<std::u16string>{u"line 4", u"line 5", u"line 6"}));
  EXPECT_EQ(office.recent.size(), 5u);
  EXPECT_EQ(office.recent.front(), u"line 2");

  // Carriage return, line feed and both brackets become one space each, which leaves the length at
  // 6 + 500 = 506 before the cut to 450.
  dog.push_recent(u"a\r\n<b>" + std::u16string(500, u'z'));
  EXPECT_EQ(dog.recent.back().size(), 450u);
  EXPECT_EQ(dog.recent.back().substr(0, 6), u"a   b ");
  dog.push_recent_json(Json::array({1, "two", true}));
  EXPECT_EQ(dog.recent.back(), u"1,two,true");
  dog.push_recent_json(Json("x<y"));
  EXPECT_EQ(dog.recent.back(), u"x y");
}

TEST(GameWorld, ReferentsSkipFalsyValues) {
  double now = 42.5;
  GameWorld world("quorin_web", [&] { return now; });
  const struct {
    const char* name;
    Json value;
    bool stored;
  } rows[] = {
      {"empty string", "", false}, {"null", nullptr, false},        {"false", false, false},
      {"zero", 0, false},          {"NaN", std::nan(""), false},    {"text", "lever", true},
      {"empty object", Json::object(), true}, {"empty array", Json::array(), true}, {"true", true, true},
  };
  for (const auto& row : rows) {
    world.referents = Json::object();
    world.note_referent("discussed", row.value);
    EXPECT_EQ(world.referents.contains("discussed"), row.stored) << row.name;
  }
  const Json item = {{"id", "bone"}, {"name", "Bone"}};
  world.note_referent("thrown", item);
  // The whole item goes under id, not the item's own id, so a reader may find an object or a text
  // there.
  EXPECT_EQ(world.referents["thrown"]["id"], item);
  EXPECT_TRUE(world.referents["thrown"]["at"].is_number_float());
  EXPECT_EQ(world.referents["thrown"]["at"], 42.5);
  // The clock is read at each call, and a second note under the same key replaces both value and
  // time.
  now = 50;
  world.note_referent("thrown", "stick");
  EXPECT_EQ(world.referents["thrown"]["id"], "stick");
  EXPECT_EQ(world.referents["thrown"]["at"], 50.0);

  GameWorld clockless("quorin_web", nullptr);
  clockless.note_referent("acted", "door");
  EXPECT_EQ(clockless.referents["acted"]["at"], 0.0);
}

TEST(GameWorld, EarlierMessagesOutliveTheirReplacement) {
  GameWorld world("quorin_web", nullptr);
  Json first = message(1);
  first["marker"] = "first";
  ASSERT_TRUE(world.apply_world(first));
  // Holding this pointer keeps the first message alive. apply_world must put a new document in
  // place rather than write into the old one, or a holder would see its data change.
  const std::shared_ptr<const Json> held = world.world;
  ASSERT_TRUE(world.apply_world(message(2)));
  EXPECT_EQ((*held)["marker"], "first");
  EXPECT_NE(held, world.world);
}

}  // namespace
}  // namespace quorin::game
