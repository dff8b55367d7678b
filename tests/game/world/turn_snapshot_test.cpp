#include "game/world/snapshot/turn_snapshot.h"
#include "game/world/snapshot/entity_views.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorin::game {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

Json snapshot_of(const std::string& world) { return build_turn_snapshot(parse(world), 5000); }

// Every member of an empty world message with its default, reviewed member by member.
TEST(TurnSnapshot, EmptyMessagesGiveTheDefaultSnapshot) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/game/world/data/empty_snapshot.json");
  std::stringstream golden;
  golden << in.rdbuf();
  const std::string expected = parse(golden.str()).dump();
  EXPECT_EQ(build_turn_snapshot(Json::object(), 5000).dump(), expected);
  EXPECT_EQ(build_turn_snapshot(Json("not a world"), 5000).dump(), expected);
  EXPECT_EQ(build_turn_snapshot(parse(R"({"at": 12})"), 5000)["at"], 12.0);
}

struct SectionRow {
  const char* name;
  std::string world;
  const char* path;  // JSON pointer
  const char* expected;
};

void check(const SectionRow& row) {
  const Json snapshot = snapshot_of(row.world);
  const Json::json_pointer pointer(row.path);
  ASSERT_TRUE(snapshot.contains(pointer)) << row.name << " " << row.path;
  EXPECT_EQ(snapshot[pointer].dump(), parse(row.expected).dump()) << row.name;
}

TEST(TurnSnapshot, CompanionCombatTargetAndTheHeldObject) {
  const std::string nearby = R"("actors": {"nearby": [{"id": "wolf", "name": "Wolf", "kind": "actor"}]})";
  const SectionRow rows[] = {
      {"player target in combat", R"({"companion": {"isInCombat": true, "currentTarget": {"id": "x"},
                                      "combatTarget": {"id": "SKYRIM:PLAYER"}}})",
       "/companion",
       R"({"id":"","refId":"","targetRefId":null,"combatTargetEntityId":"SKYRIM:PLAYER","combatTargetRefId":null,
           "health":1.0,"mode":"normal","bodyMode":"","commandMode":null,"isFollowing":true,"isWaiting":false,
           "isSneaking":false,"isInCombat":true,"isHostile":false,"targetIsPlayer":true,"isHostileToPlayer":true,
           "isInWater":false,"distanceToPlayer":null,"recentlyHit":false,"isLowHealth":false,"isRetreating":false,
           "retreatReason":"","combatTarget":null,"currentAction":"","currentTarget":null,"distanceToTarget":null,
           "isRestrained":false,"isKeepingOffset":false,"isSpeaking":false,"isListening":false,"isAmbientAllowed":false,
           "heldObject":{"id":"","baseId":"","name":"","kind":"item","tags":[],"origin":"","hasObject":false,
                         "held":false,"believed":false,"reported":false},
           "inventory":{"source":"","inventorySeq":0.0,"itemsKnown":false,"heldObject":{"id":"","baseId":"","name":"",
                        "kind":"item","tags":[],"hasObject":false,"held":false},"items":[],"totalStacks":0.0,
                        "includedStacks":0.0,"totalCount":0.0},
           "attention":{"source":"none","confidence":0.0,"commandMode":null,"commandModeName":"","target":null}})"},
      {"player by hex ref", R"({"companion": {"isInCombat": true, "combatTarget": {"refId": "0x14"}}})",
       "/companion/isHostileToPlayer", "true"},
      {"player by hex ref keeps the ref", R"({"companion": {"isInCombat": true, "combatTarget": {"refId": "0x14"}}})",
       "/companion/combatTargetRefId", "20.0"},
      {"body empty, companion target nearby",
       R"({"companionBody": {"combatTarget": {}}, "companion": {"combatTarget": {"id": "wolf"}}, )" + nearby + "}",
       "/companion/combatTarget/name", R"("Wolf")"},
      {"outside target of kind Actor", R"({"companion": {"combatTarget": {"id": "bear", "kind": "Actor"}}})",
       "/companion/combatTarget/id", R"("bear")"},
      {"outside target of kind item", R"({"companion": {"combatTarget": {"id": "rock", "kind": "item"}}})",
       "/companion/combatTarget", "null"},
      {"outside target of kind item leaves no id", R"({"companion": {"combatTarget": {"id": "rock", "kind": "item"}}})",
       "/companion/combatTargetEntityId", R"("")"},
      {"retreating targets the combat actor",
       R"({"companionBody": {"isLowHealth": true, "distanceToCombatTarget": 7, "combatTarget": {"id": "wolf"}},
           "companion": {"distanceToTarget": 99}, )" + nearby + "}",
       "/companion/distanceToTarget", "7.0"},
      {"retreating current target",
       R"({"companionBody": {"isLowHealth": true, "combatTarget": {"id": "wolf"}}, )" + nearby + "}",
       "/companion/currentTarget/id", R"("wolf")"},
      {"distance over the limit", R"({"companionBody": {"distanceToPlayer": 2000000}, "companion": {"distanceToPlayer": 12}})",
       "/companion/distanceToPlayer", "12.0"},
      {"empty body distance", R"({"companionBody": {"distanceToPlayer": ""}, "companion": {"distanceToPlayer": 12}})",
       "/companion/distanceToPlayer", "12.0"},
      {"empty own distance", R"({"companion": {"distanceToPlayer": ""}})", "/companion/distanceToPlayer", "null"},
      {"body recentlyHit wins", R"({"companionBody": {"recentlyHit": false}, "companion": {"recentlyHit": true}})",
       "/companion/recentlyHit", "false"},
      {"following false", R"({"companion": {"isFollowing": false}})", "/companion/isFollowing", "false"},
      {"following text", R"({"companion": {"isFollowing": "false"}})", "/companion/isFollowing", "true"},
      {"health 75", R"({"player": {"health": 75}})", "/player/health", "1.0"},
      {"health text", R"({"player": {"health": "0.5"}})", "/player/health", "0.5"},
      {"health percent", R"({"player": {"health": {"percent": 0.25}}})", "/player/health", "0.25"},
      {"body held object", R"({"companionBody": {"heldObject": {"hasObject": true, "id": "apple", "name": "Red Apple",
                                                                 "tags": ["Fruit"]}}})",
       "/companion/heldObject",
       R"({"id":"apple","baseId":"","name":"Red Apple","kind":"item","tags":["fruit","food","edible"],"origin":"",
           "hasObject":true,"held":true,"believed":false,"reported":true})"},
      {"own held object reported", R"({"companion": {"heldObject": {"hasObject": true, "reported": true, "id": "b"}}})",
       "/companion/heldObject/reported", "true"},
  };
  for (const SectionRow& row : rows) check(row);
}

TEST(TurnSnapshot, HandsFocusAndSuppressions) {
  const std::string sword = R"({"id": "sword", "name": "Iron Sword"})";
  const std::string shield = R"({"id": "shield", "name": "Oak Shield"})";
  const SectionRow rows[] = {
      {"both hands on one object",
       R"({"player": {"hands": {"left": {"grabbedItem": )" + sword + R"(}, "right": {"grabbedItem": )" + sword + "}}}}",
       "/focus/heldItem/id", R"("sword")"},
      {"two objects", R"({"focus": {"heldItem": {"id": "cup", "name": "Cup"}}, "player": {"hands": {"left": {"grabbedItem": )" +
                          sword + R"(}, "right": {"grabbedItem": )" + shield + "}}}}",
       "/focus/heldItem", "null"},
      {"empty hand", R"({"focus": {"heldItem": {"id": "cup"}}, "player": {"hands": {"left": {}}}})", "/focus/heldItem",
       "null"},
      {"hands record",
       R"({"player": {"hands": {"right": {"grabbedItem": {"kind": "item"}, "at": "9"}, "left": 3}}})",
       "/player/hands",
       R"({"left":null,"right":{"hand":"right","grabbedItem":null,"equippedItem":null,"source":"quorin_vr_hands","at":9.0}})"},
      {"no hands: top-level held item", R"({"heldItem": {"id": "cup", "name": "Cup"}})", "/focus/heldItem/name",
       R"("Cup")"},
      {"no hands: player's held item", R"({"player": {"heldItem": {"id": "cup", "name": "Cup"}}})", "/focus/heldItem/kind",
       R"("item")"},
      {"suppressions", R"({"suppressions": ["menu", "", "menu", "x"], "ui": {"isItemMenuOpen": true}})", "/suppressions",
       R"(["menu","x"])"},
      {"menus during dialogue", R"({"ui": {"showingMenus": true, "dialogueOpen": true}})", "/suppressions",
       R"(["player_dialogue"])"},
      {"sneaking by truthiness", R"({"player": {"isSneaking": 1}})", "/suppressions", R"(["sneak_context"])"},
      {"sneaking flag stays strict", R"({"player": {"isSneaking": 1}})", "/player/isSneaking", "false"},
      {"hand pointing slots", R"({"focus": {"handPointing": {"right": {"target": {"id": "w"}}}}})", "/focus/handPointing",
       R"({"right":null})"},
      {"look target merged with another view",
       R"({"focus": {"lookTarget": {"id": "wolf", "name": "Unknown Actor"}}, "actors": {"nearby": [{"id": "WOLF", "name": "Grey Wolf"}]}})",
       "/focus/lookTarget/name", R"("Grey Wolf")"},
      {"editor look target dropped", R"({"lookTarget": {"id": "m", "name": "XMarker01"}})", "/focus/lookTarget", "null"},
  };
  for (const SectionRow& row : rows) check(row);
}

TEST(TurnSnapshot, SceneQuestAndLists) {
  const SectionRow rows[] = {
      {"background text", R"({"scene": {"background": "Rain, WIND; rain"}})", "/scene/background", R"(["rain","wind"])"},
      {"background capped", R"({"scene": {"background": "a,b,c,d,e,f,g,h,i,j"}})", "/scene/background",
       R"(["a","b","c","d","e","f","g","h"])"},
      {"background objects", R"({"scene": {"ambiance": [{"label": "Birds"}, 5, "Wind "]}})", "/scene/background",
       R"(["birds","wind"])"},
      {"game hours", R"({"scene": {"time": {"hour": 5, "day": 2, "month": 1, "year": 0}, "gameHours": 3}})",
       "/scene/gameHours", "797.0"},
      {"hour not a number", R"({"scene": {"time": {"hour": "x"}, "gameHours": 3}})", "/scene/gameHours", "0.0"},
      {"game hours text", R"({"scene": {"gameHours": "12.5"}})", "/scene/gameHours", "12.5"},
      {"interior inn", R"({"scene": {"isInterior": true, "cell": {"name": "Inn"}, "location": "Town"}})", "/scene",
       R"({"location":"Inn","cell":"Inn","worldspace":"","locationId":"","cellId":"","worldspaceId":"","weather":"",
           "timeOfDay":"","gameHours":0.0,"background":[],"isInterior":true,"danger":0.0})"},
      {"exterior town", R"({"scene": {"cell": {"name": "Inn"}, "location": "Town"}})", "/scene/location", R"("Town")"},
      {"weather name Interior", R"({"scene": {"weather": {"name": "Interior", "kind": "Storm"}}})", "/scene/weather",
       R"("Storm")"},
      {"weather place words fall to rain", R"({"scene": {"weather": {"name": "Exterior", "isRaining": true}}})",
       "/scene/weather", R"("rain")"},
      {"weather text", R"({"scene": {"weather": "Interior"}})", "/scene/weather", R"("Interior")"},
      {"weather clear", R"({"scene": {"weather": {"name": "Clear"}}})", "/scene/weather", R"("Clear")"},
      {"danger capped", R"({"scene": {"danger": 3}})", "/scene/danger", "1.0"},
      {"danger word", R"({"scene": {"danger": "high"}})", "/scene/danger", "0.0"},
      {"ids", R"({"scene": {"location": {"id": "skyrim:form:0001A2B3"}, "cellId": "0x00ABCDEF"}, "cell": "c:00123456"})",
       "/scene/locationId", R"("0001A2B3")"},
      {"cell id from the top level", R"({"cell": "c:00123456"})", "/scene/cellId", R"("00123456")"},
      {"quest empty active", R"({"quest": {"active": []}})", "/quest/status", R"("none")"},
      {"quest one active", R"({"quest": {"active": [1]}})", "/quest/status", R"("active")"},
      {"quest status text", R"({"quest": {"status": "Done"}})", "/quest/status", R"("done")"},
      {"quest completed wins", R"({"quest": {"completed": true, "failed": true}})", "/quest/status", R"("completed")"},
      {"guards kept whole", R"({"nearbyGuards": [{"id": "g", "name": "XMarker01"}]})", "/crime/nearbyGuards/0/kind",
       R"("actor")"},
      {"nearby objects kept", R"({"objects": {"nearby": [{"id": "m", "name": "XMarker01"}, {"id": "b", "name": "Ball"}]}})",
       "/objects/nearby/0/id", R"("b")"},
  };
  for (const SectionRow& row : rows) check(row);
}

// Every element of every list is read: a scene of 1,000 actors whose combat target is
// the last one finds it, and the thousandth suppression is kept once.
TEST(TurnSnapshot, EveryListIsReadWhole) {
  Json world = Json::object();
  for (int i = 0; i < 1000; ++i) {
    world["actors"]["nearby"].push_back(
        Json{{"id", "a" + std::to_string(i)}, {"name", "Wolf"}, {"kind", "actor"}, {"refId", 0x1000 + i}});
    world["objects"]["nearby"].push_back(Json{{"id", "o" + std::to_string(i)}, {"name", "Stick"}});
    world["focus"]["forwardTargets"].push_back(Json{{"id", "a" + std::to_string(999 - i)}});
    world["suppressions"].push_back(i < 999 ? "quiet" : "last");
  }
  world["companion"]["combatTarget"] = Json{{"id", "a999"}};
  const Json snapshot = build_turn_snapshot(world, 1);
  EXPECT_EQ(snapshot["actors"]["nearby"].size(), 1000u);
  EXPECT_EQ(snapshot["objects"]["nearby"].size(), 1000u);
  EXPECT_EQ(snapshot["focus"]["forwardTargets"].size(), 1000u);
  EXPECT_EQ(snapshot["actors"]["nearby"][999]["id"], "a999");
  ASSERT_TRUE(snapshot["companion"]["combatTarget"].is_object());
  EXPECT_EQ(snapshot["companion"]["combatTarget"]["id"], "a999");
  EXPECT_EQ(snapshot["companion"]["combatTargetEntityId"], "a999");
  // A forward target is merged with its record in the actor list, wherever that stands.
  EXPECT_EQ(snapshot["focus"]["forwardTargets"][0]["name"], "Wolf");
  EXPECT_EQ(snapshot["suppressions"].dump(), R"(["quiet","last"])");
}

// One id repeated in every list merges a bounded number of views per entity, with the
// earliest views first, so the build stays linear in the message.
TEST(TurnSnapshot, ARepeatedIdMergesItsEarliestViews) {
  Json world = Json::object();
  world["focus"]["lookTarget"] = Json{{"id", "e1"}};
  for (int i = 0; i < 3000; ++i) {
    world["actors"]["nearby"].push_back(Json{{"id", "e1"}, {"tag" + std::to_string(i), true}});
  }
  const Json snapshot = build_turn_snapshot(world, 1);
  const Json& look = snapshot["focus"]["lookTarget"];
  ASSERT_TRUE(look.is_object());
  const Json& raw = look["raw"].is_object() ? look["raw"] : look;
  EXPECT_TRUE(raw.contains("tag0"));
  EXPECT_TRUE(raw.contains("tag" + std::to_string(kMergedViews - 1)));
  EXPECT_FALSE(raw.contains("tag" + std::to_string(kMergedViews)));
}

}  // namespace
}  // namespace quorin::game
