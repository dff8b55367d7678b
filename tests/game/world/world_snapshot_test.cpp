/*
 * Turns GameWorld states into snapshots through build_world_snapshot and checks the entity order,
 * handles, listing flags and prompt text that come out. Most tests build a JSON message, feed it
 * to a world and hand that world with a default MemoryStore to the builder, usually through
 * snapshot_of. The entities, lines and listed vectors run parallel, so one index serves them
 * together, while handles maps an entity id back to "o" plus that index. Rank and distance decide
 * the index, so a change in sorting also changes handles, lines and listing flags. A few tests
 * call the sorting and entity helpers directly, with input that is awkward to bring in through a
 * world.
 */
#include "game/world/live/world_snapshot.h"

#include "game/world/world_snapshot_helpers.h"
#include "memory/memory_store.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

// The seq of 3 comes back as the snapshot's seq, which tells an applied message from the -1 that
// stands for none.
Json base(const char* game = "quorin_web") { return {{"gameId", game}, {"full", true}, {"seq", 3}}; }

Json entity(const std::string& id, const char* kind, double distance) {
  return {{"id", id}, {"name", id}, {"kind", kind}, {"distance", distance}};
}

// A null message skips apply_world and so leaves the world as constructed. The world and the store
// are locals that die on return, so what the tests read afterwards has to be kept alive by the
// snapshot itself. The clock captures now by value and stays fixed.
std::shared_ptr<Snapshot> snapshot_of(const Json& message, const char* game = "quorin_web", double now = 0) {
  GameWorld world(game, [now] { return now; });
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns void.
  if (!message.is_null()) EXPECT_TRUE(world.apply_world(message));
  MemoryStore memory(MemoryStore::Options{});
  return build_world_snapshot(world, memory, u"");
}

// Needs a text id on every entity: indexing a const JSON object by an absent key is not allowed,
// and get throws on another type.
std::vector<std::string> handles_in_order(const Snapshot& snapshot) {
  std::vector<std::string> ids;
  for (const auto& ref : snapshot.entities) ids.push_back(ref.entity["id"].get<std::string>());
  return ids;
}

TEST(WorldSnapshot, BeforeAnyWorldMessage) {
  const auto snapshot = snapshot_of(nullptr);
  ASSERT_NE(snapshot->world, nullptr);
  // The world pointer is set even before the first message and points at an empty object, so code
  // reading the snapshot can dereference it without a check.
  EXPECT_EQ(*snapshot->world, Json::object());
  EXPECT_TRUE(snapshot->entities.empty());
  EXPECT_TRUE(snapshot->lines.empty());
  EXPECT_TRUE(snapshot->listed.empty());
  EXPECT_TRUE(snapshot->handles.empty());
  EXPECT_EQ(snapshot->seq, -1);
  EXPECT_FALSE(snapshot->look);
  EXPECT_FALSE(snapshot->ground);
  EXPECT_TRUE(snapshot->companion_game);
}

TEST(WorldSnapshot, RanksSalientThenUsefulThenThingsByDistance) {
  Json m = base();
  // Attention beats distance: looked at 500 must still come ahead of plate at 50. The focus object
  // is extended with forwardTargets below, so it has to be assigned before that.
  m["focus"] = {{"lookTarget", entity("looked", "object", 500)}};
  m["companion"] = {{"inventory", {{"items", {entity("carried", "item", 900)}}}}};
  Json plate = entity("plate", "object", 50);
  plate["tags"] = {"plate"};
  Json near_rank0 = entity("forward", "object", 100);
  m["focus"]["forwardTargets"] = {near_rank0};
  // ghost has no distance and must land behind the entities of its rank that have one, here after
  // the twins at 40.
  m["actors"] = {{"nearby", {entity("wolf", "actor", 30), Json{{"id", "ghost"}, {"kind", "actor"}}}}};
  m["objects"] = {{"nearby", {entity("rock", "object", 1), plate, entity("crate", "container", 30),
                              entity("twin_a", "item", 40), entity("twin_b", "item", 40)}}};
  const auto snapshot = snapshot_of(m);
  // By distance alone rock, at 1, would lead; it comes last because rank is compared first. Equal
  // distances keep the order in which entities were gathered: wolf before crate at 30, and twin_a
  // before twin_b at 40.
  EXPECT_EQ(handles_in_order(*snapshot),
            (std::vector<std::string>{"forward", "looked", "carried", "plate", "wolf", "crate", "twin_a", "twin_b",
                                      "ghost", "rock"}));
  for (std::size_t i = 0; i < snapshot->entities.size(); ++i) {
    EXPECT_EQ(snapshot->entities[i].handle, "o" + std::to_string(i));
    EXPECT_EQ(snapshot->handles.at(snapshot->entities[i].entity["id"].get<std::string>()), "o" + std::to_string(i));
  }
  // The look handle follows the sorted position: forward at 100 takes o0, so the look target at
  // 500 is o1.
  EXPECT_EQ(snapshot->look, "o1");
  EXPECT_FALSE(snapshot->ground);
  // Lines and flags have a slot for each entity, listed or not; a builder that skipped the
  // unlisted ones would shift the indexes.
  EXPECT_EQ(snapshot->lines.size(), snapshot->entities.size());
  EXPECT_EQ(snapshot->listed.size(), snapshot->entities.size());
}

// A NaN distance ties with every number; the sort must still keep every entity.
TEST(WorldSnapshot, NonNumericDistanceStaysWithinItsRank) {
  Json m = base();
  Json odd = entity("abc", "item", 0);
  odd["distance"] = "abc";
  Json none = {{"id", "none"}, {"kind", "item"}};
  m["objects"] = {{"nearby", {entity("three", "item", 3), odd, entity("one", "item", 1), none,
                              entity("later_rank", "other", 0)}}};
  const auto snapshot = snapshot_of(m);
  const std::vector<std::string> order = handles_in_order(*snapshot);
  ASSERT_EQ(order.size(), 5u);
  // An id that is missing gives 5, the end of the list, and so fails the exact positions checked
  // below.
  const auto at = [&](const char* id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("one"), at("three"));
  // three, abc and one fill places 0 to 2 in an order that is pinned only for one and three. The
  // entity without a distance closes the rank, and later_rank follows it despite its distance of
  // 0.
  EXPECT_EQ(at("none"), 3);
  EXPECT_EQ(at("later_rank"), 4);

  // The sort directly: rank 1 holding 3, NaN, 1 and no distance.
  std::vector<RankedEntity> ranked;
  // With plain < on distances, 3 ties with NaN and NaN ties with 1, yet 1 is less than 3. Such
  // ties are not transitive, which breaks the ordering std::sort requires and makes its behaviour
  // undefined.
  for (double d : {3.0, std::nan(""), 1.0, std::numeric_limits<double>::infinity()}) {
    ranked.push_back({1, d, Json(d)});
  }
  // Added last and with distance 9, so only its lower rank can bring it to the front.
  ranked.push_back({0, 9, Json("first")});
  sort_ranked_entities(ranked.begin(), ranked.end());
  ASSERT_EQ(ranked.size(), 5u);
  EXPECT_EQ(ranked[0].entity, "first");
  EXPECT_TRUE(std::isinf(ranked[4].distance));
  const auto position = [&](double d) {
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      // NaN equals nothing, itself included, so its slot is passed over and the search still finds
      // the ordinary numbers.
      if (ranked[i].distance == d) return i;
    }
    return ranked.size();
  };
  EXPECT_LT(position(1.0), position(3.0));
}

TEST(WorldSnapshot, ListingLimitsPerGame) {
  // Makes 22 entities: items at 10 to 29, a hostile at 500 and an exit at 600. The last two are
  // too far away to be listed by distance, so their flags show the exceptions.
  const auto world_with = [](const char* game) {
    Json m = base(game);
    Json nearby = Json::array();
    for (int i = 0; i < 20; ++i) nearby.push_back(entity("item" + std::to_string(i), "item", 10 + i));
    Json hostile = entity("hostile", "actor", 500);
    hostile["relation"] = "hostile";
    nearby.push_back(hostile);
    Json exit = entity("exit", "object", 600);
    exit["tags"] = {"exit"};
    nearby.push_back(exit);
    m["objects"] = {{"nearby", nearby}};
    return m;
  };
  {
    const auto snapshot = snapshot_of(world_with("quorin_web"), "quorin_web");
    // Ranks: exit (1) first, then the items and the hostile actor (2) by distance.
    EXPECT_EQ(snapshot->entities[0].entity["id"], "exit");
    for (std::size_t i = 0; i < snapshot->entities.size(); ++i) {
      const std::string id = snapshot->entities[i].entity["id"];
      // The exit holds index 0, so the first ten are the exit and item0 to item8. item9 at index
      // 10 is already unlisted, while the hostile at index 21 is listed regardless of the limit.
      const bool expected = i < 10 || id == "hostile" || id == "exit";
      EXPECT_EQ(snapshot->listed[i], expected) << id << " at " << i;
    }
  }
  {
    const auto snapshot = snapshot_of(world_with("brindlemoor"), "brindlemoor");
    EXPECT_FALSE(snapshot->companion_game);
    for (std::size_t i = 0; i < snapshot->entities.size(); ++i) {
      const std::string id = snapshot->entities[i].entity["id"];
      // This game lists the first 16 and exempts only the exit; a hostile beyond that limit stays
      // unlisted.
      EXPECT_EQ(snapshot->listed[i], i < 16 || id == "exit") << id << " at " << i;
    }
  }
}

TEST(WorldSnapshot, OtherChamberEntitiesAreUnlistedUnlessAttended) {
  Json m = base();
  Json far_plate = entity("far_plate", "object", 1);
  // Two entities are far below the listing limit, so only the other_chamber tag can unlist this
  // one. looked_plate carries the same tag and stays listed because it is the look target.
  far_plate["tags"] = {"plate", "other_chamber"};
  Json looked = entity("looked_plate", "object", 2);
  looked["tags"] = {"other_chamber"};
  m["focus"] = {{"lookTarget", looked}};
  m["objects"] = {{"nearby", {far_plate}}};
  const auto snapshot = snapshot_of(m);
  ASSERT_EQ(handles_in_order(*snapshot), (std::vector<std::string>{"looked_plate", "far_plate"}));
  EXPECT_TRUE(snapshot->listed[0]);
  EXPECT_FALSE(snapshot->listed[1]);
  // Being unlisted removes neither the line nor the handle, so the entity can still be referred to
  // as o1.
  EXPECT_EQ(snapshot->lines[1].substr(0, 3), u"o1=");
  EXPECT_EQ(snapshot->handles.at("far_plate"), "o1");

  // The same message under the other game id: there the tag has no effect on listing.
  const auto office = snapshot_of([&] { Json o = m; o["gameId"] = "brindlemoor"; return o; }(), "brindlemoor");
  EXPECT_TRUE(office->listed[1]);
}

TEST(WorldSnapshot, LiveHostileRows) {
  // Live hostile means kind "actor", plus either isHostile as a real true or relation "hostile",
  // plus no sign of death. Only a boolean false in isAlive counts as dead. Health that is absent
  // or null is ignored; otherwise it is read as a number and must be above zero, so the text "5"
  // passes while "0", "abc" and -1 do not.
  const struct {
    const char* name;
    const char* entity;
    bool live;
  } rows[] = {
      {"hostile flag", R"({"kind":"actor","isHostile":true})", true},
      {"hostile relation", R"({"kind":"actor","relation":"hostile"})", true},
      {"isAlive false", R"({"kind":"actor","isHostile":true,"isAlive":false})", false},
      {"isAlive as 0 is ignored", R"({"kind":"actor","isHostile":true,"isAlive":0})", true},
      {"health 0", R"({"kind":"actor","isHostile":true,"health":0})", false},
      {"health abc", R"({"kind":"actor","isHostile":true,"health":"abc"})", false},
      {"health text 0", R"({"kind":"actor","isHostile":true,"health":"0"})", false},
      {"health text 5", R"({"kind":"actor","isHostile":true,"health":"5"})", true},
      {"health null and hostile relation", R"({"kind":"actor","health":null,"relation":"hostile"})", true},
      {"negative health", R"({"kind":"actor","relation":"hostile","health":-1})", false},
      {"friendly actor", R"({"kind":"actor","relation":"friendly"})", false},
      {"hostile flag as text", R"({"kind":"actor","isHostile":"true"})", false},
      {"item", R"({"kind":"item","isHostile":true})", false},
      {"no kind", R"({"isHostile":true})", false},
      {"not an object", R"(["actor"])", false},
  };
  for (const auto& row : rows) EXPECT_EQ(entity_is_live_hostile(Json::parse(row.entity)), row.live) << row.name;
}

TEST(WorldSnapshot, TagsHandlesAndIds) {
  // Tags of other types are skipped rather than ending the search, so "plate" is found between a
  // number and a null. The match is case sensitive and needs a real tags array on an object.
  const Json tagged = Json::parse(R"({"id":"a","tags":[1,"plate",null]})");
  EXPECT_TRUE(world_entity_has_tag(tagged, "plate"));
  EXPECT_FALSE(world_entity_has_tag(tagged, "Plate"));
  EXPECT_FALSE(world_entity_has_tag(Json::parse(R"({"tags":"plate"})"), "plate"));
  EXPECT_FALSE(world_entity_has_tag(Json::array({"plate"}), "plate"));

  std::unordered_set<std::string> ids;
  // Ids are collected at full length, without a cut, and a numeric id or a null pointer adds
  // nothing.
  const Json long_id = {{"id", std::string(300, 'q')}};
  const Json number_id = {{"id", 3}};
  collect_entity_id(ids, &long_id);
  collect_entity_id(ids, &number_id);
  collect_entity_id(ids, nullptr);
  EXPECT_EQ(ids, (std::unordered_set<std::string>{std::string(300, 'q')}));

  Json m = base();
  m["objects"] = {{"nearby", {entity("door", "object", 1)}}};
  const auto snapshot = snapshot_of(m);
  const Json door = {{"id", "door"}};
  const Json unknown = {{"id", "window"}};
  EXPECT_EQ(snapshot_handle(*snapshot, &door), "o0");
  EXPECT_FALSE(snapshot_handle(*snapshot, &unknown));
  EXPECT_FALSE(snapshot_handle(*snapshot, &number_id));
  EXPECT_FALSE(snapshot_handle(*snapshot, nullptr));
}

TEST(WorldSnapshot, ThrownReferentAndClockReadings) {
  // The clock lambda holds this variable by reference, so assigning to it moves the world's time.
  double now = 7000;
  GameWorld world("quorin_web", [&] { return now; });
  ASSERT_TRUE(world.apply_world(base()));
  MemoryStore memory(MemoryStore::Options{});
  EXPECT_FALSE(build_world_snapshot(world, memory, u"")->thrown);
  world.note_referent("thrown", "bone");
  now = 9000;
  const auto snapshot = build_world_snapshot(world, memory, u"");
  ASSERT_TRUE(snapshot->thrown);
  EXPECT_EQ((*snapshot->thrown)["id"], "bone");
  EXPECT_EQ((*snapshot->thrown)["at"], 7000.0);
  // The referent keeps the time it was noted, 7000, and the snapshot adds the clock at build time,
  // 9000; the difference of 2000 is the referent's age.
  EXPECT_EQ(snapshot->thrown_clock, 9000);
  EXPECT_EQ(snapshot->at, 9000);
  EXPECT_EQ(snapshot->seq, 3);
  EXPECT_EQ(snapshot->referents, world.referents);
  EXPECT_EQ(snapshot->world, world.world);  // shared, not copied
}

TEST(WorldSnapshot, GameIdSetsTheCompanionGameFlag) {
  // quorin_web2 shares the whole prefix and must still fail, so the id has to match exactly.
  for (const char* game : {"quorin_web", "brindlemoor", "quorin_web2", ""}) {
    GameWorld world(game, nullptr);
    MemoryStore memory(MemoryStore::Options{});
    EXPECT_EQ(build_world_snapshot(world, memory, u"")->companion_game, std::string(game) == "quorin_web") << game;
  }
}

TEST(WorldSnapshot, PromptEndsWithTheMemoryTexts) {
  const auto options = [] {
    MemoryStore::Options options;
    MemoryRecord record;
    record.key = u"preference:color";
    record.text = u"The human's favourite colour is green";
    record.kind = u"fact";
    record.source = u"human";
    record.importance = 5;
    options.records.push_back(record);
    return options;
  };
  MemoryStore memory(options());
  // A twin store supplies the expected recall, so that the comparison does not depend on what the
  // build may have done to the first one.
  MemoryStore reference(options());
  GameWorld world("quorin_web", nullptr);
  ASSERT_TRUE(world.apply_world(base()));
  const std::u16string words = u"what is my favourite colour";
  const auto snapshot = build_world_snapshot(world, memory, words);
  const std::u16string recall = reference.recall(words);
  // An empty recall would match the end of any prompt, and the size check after it keeps the
  // subtraction below from wrapping around.
  ASSERT_FALSE(recall.empty());
  ASSERT_GT(snapshot->prompt.size(), recall.size());
  EXPECT_EQ(snapshot->prompt.substr(snapshot->prompt.size() - recall.size()), recall);
  EXPECT_TRUE(snapshot->backstory.empty());

  MemoryStore::Options with_past;
  with_past.backstory = true;
  MemoryStore past_store(std::move(with_past));
  const std::u16string past = u"Quorin, who was your first summoner?";
  const auto asked = build_world_snapshot(world, past_store, past);
  MemoryRecord* match = past_store.match_backstory_question(past);
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(asked->backstory, format_backstory_recall(*match));
  ASSERT_FALSE(asked->backstory.empty());
  EXPECT_EQ(asked->prompt.substr(asked->prompt.size() - asked->backstory.size()), asked->backstory);
}

}  // namespace
}  // namespace quorin::game
