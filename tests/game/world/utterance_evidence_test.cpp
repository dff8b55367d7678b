/*
 * Checks the evidence text that utterance_evidence_prompt builds from a frozen world snapshot and
 * the words of one utterance. A Scene is turned into a full world message, applied to a fresh
 * GameWorld, frozen by build_world_snapshot and rendered, and the result is mostly compared as one
 * exact string. The scene also sets the clock, so the age of a throw is a fixed number. Handles
 * such as o0 follow the order entities take in the snapshot, so reordering the entities in a
 * test's message changes the text it must expect.
 */
#include "game/world/live/utterance_evidence.h"

#include "memory/memory_store.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

std::string ascii(const std::u16string& text) { return utf16_to_utf8(text); }

struct Scene {
  // The message without gameId, full and seq: snapshot_of writes those three itself and overwrites
  // them if a test sets them here.
  Json message = Json::object();
  const char* game = "quorin_web";
  // In milliseconds, like thrown_at: a gap of 30000 between the two is printed as "30s ago".
  double now = 100000;
  std::optional<Json> thrown;  // the value noted as the "thrown" referent
  double thrown_at = 0;
};

// The clock reads thrown_at while the world is filled and the throw is noted, then jumps to now
// before the snapshot is built. The printed age is therefore now - thrown_at; setting the clock to
// now before note_referent would make a throw look 0 s old.
std::shared_ptr<Snapshot> snapshot_of(const Scene& scene) {
  double clock = scene.thrown_at;
  // The lambda captures clock by reference so that the later assignment reaches the world; a copy
  // would stay at thrown_at.
  GameWorld world(scene.game, [&clock] { return clock; });
  Json full = scene.message;
  full["gameId"] = scene.game;
  full["full"] = true;
  full["seq"] = 1;
  // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
  // checks. After a rejected message the text comparison may fail as well, as a consequence.
  EXPECT_TRUE(world.apply_world(full));
  if (scene.thrown) world.note_referent("thrown", *scene.thrown);
  clock = scene.now;
  MemoryStore memory(MemoryStore::Options{});
  return build_world_snapshot(world, memory, u"");
}

std::string evidence(const Scene& scene, std::u16string_view words, bool followup = false) {
  return ascii(utterance_evidence_prompt(*snapshot_of(scene), words, followup));
}

// The inner braces around "plate" make a one-element JSON array, which a test can extend with
// push_back.
Json plate(const char* id, double x, double y, double z) {
  return {{"id", id}, {"name", std::string("Plate ") + id}, {"kind", "object"}, {"tags", {"plate"}},
          {"position", {{"x", x}, {"y", y}, {"z", z}}}};
}

TEST(UtteranceEvidence, ObservedPlatesAndNearness) {
  Scene empty;
  // A question about plates gets its section even when none is observed; the empty list leaves
  // just the full stop.
  EXPECT_EQ(evidence(empty, u"where are the plates"), "OBSERVED PLATES (use this evidence, not earlier guesses): .\n");

  Scene scene;
  scene.message["companion"] = {{"position", {{"x", 0}, {"y", 0}, {"z", 0}}}};
  // Without a position a plate is still listed, but cannot be called near.
  Json unplaced = {{"id", "d"}, {"name", "Plate d"}, {"tags", {"plate"}}};
  Json elsewhere = plate("e", 0, 0, 0);
  // This tag keeps plate e out of the list although it stands exactly where the companion does.
  elsewhere["tags"].push_back("other_chamber");
  // Height is judged apart from the distance on the floor. Plate b is near with 210 across and 104
  // up, about 234 in a straight line, while a fails with just 105 up and c fails with about 212
  // across (150 and 150).
  scene.message["objects"] = {{"nearby", {plate("a", 0, 105, 0), plate("b", 210, 104, 0), plate("c", 150, 0, 150),
                                          unplaced, elsewhere}}};
  EXPECT_EQ(evidence(scene, u"Is there anything near you?"),
            "OBSERVED PLATES (use this evidence, not earlier guesses): Plate a [o0]; Plate b [o1] near you; "
            "Plate c [o2]; Plate d [o3].\n");
  // Plates only where the words ask for them.
  EXPECT_EQ(evidence(scene, u"sit down"), "");
  Scene office = scene;
  office.game = "brindlemoor";
  EXPECT_EQ(evidence(office, u"where are the plates"), "");
}

TEST(UtteranceEvidence, LastThrownItem) {
  // Bone and stone differ in kind on purpose: a recorded throw of something that is not an "item"
  // is reported as no longer available.
  Json bone = {{"id", "bone"}, {"name", "Bone"}, {"kind", "item"}};
  Json stone = {{"id", "stone"}, {"name", "Stone"}, {"kind", "object"}};
  const auto scene_with = [&](const Json& thrown, double age, bool present = true) {
    Scene scene;
    scene.message["objects"] = {{"nearby", {bone, stone}}};
    scene.thrown = thrown;
    scene.now = 100000;
    // A negative age places the throw after the snapshot's clock; -400 gives thrown_at = 100400,
    // and the text must show 0 s instead of a negative age.
    scene.thrown_at = 100000 - age;
    // Empties the world of entities but keeps the throw record, so the recorded id has nothing to
    // resolve to.
    if (!present) scene.message["objects"]["nearby"] = Json::array();
    return scene;
  };
  // The age limit is inclusive: 30000 ms is still fresh, 30001 is not. Seconds are cut, not
  // rounded, so 2500 ms reads as 2s. The fetch hint needs both a usable item and words about
  // throwing.
  const struct {
    const char* name;
    Scene scene;
    const char16_t* words;
    const char* text;
  } rows[] = {
      {"fresh at 30000 with throw words", scene_with("bone", 30000), u"I threw it, go get it",
       "LAST THROWN ITEM AT THIS UTTERANCE: Bone [o0]; id=bone; 30s ago. If choosing fetch: ACT:G:o0.\n"},
      {"30001 ms is stale", scene_with("bone", 30001), u"I threw it",
       "LAST THROWN ITEM AT THIS UTTERANCE: no recent throw recorded.\n"},
      {"2500 ms shows 2 s, no fetch hint without throw words", scene_with("bone", 2500), u"good dog",
       "LAST THROWN ITEM AT THIS UTTERANCE: Bone [o0]; id=bone; 2s ago.\n"},
      {"a record after the clock shows 0 s", scene_with("bone", -400), u"fetch what I tossed",
       "LAST THROWN ITEM AT THIS UTTERANCE: Bone [o0]; id=bone; 0s ago. If choosing fetch: ACT:G:o0.\n"},
      {"not an item", scene_with("stone", 1000), u"I threw it",
       "LAST THROWN ITEM AT THIS UTTERANCE: the last thrown item is no longer available.\n"},
      {"gone from the world", scene_with("bone", 1000, false), u"I threw it",
       "LAST THROWN ITEM AT THIS UTTERANCE: the last thrown item is no longer available.\n"},
      {"object record without a string id", scene_with(Json{{"name", "Bone"}}, 1000), u"I threw it",
       "LAST THROWN ITEM AT THIS UTTERANCE: the last thrown item is no longer available.\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(evidence(row.scene, row.words), row.text) << row.name;

  // With no throw recorded, the words decide whether the section appears. A fresh throw is
  // different: "good dog" in the table above still gets the line.
  Scene none;
  EXPECT_EQ(evidence(none, u"I lobbed the ball"), "LAST THROWN ITEM AT THIS UTTERANCE: no recent throw recorded.\n");
  EXPECT_EQ(evidence(none, u"good dog"), "");
}

TEST(UtteranceEvidence, CurrentPointing) {
  Json book = {{"id", "book"}, {"name", "Old Book"}, {"kind", "item"}, {"tags", {"readable"}}};
  Json floor = {{"id", "floor"}, {"name", "Stone Floor"}, {"kind", "surface"}};
  const auto focus_scene = [](Json focus) {
    Scene scene;
    scene.message["focus"] = std::move(focus);
    return scene;
  };
  const std::string tail = ". Answer about this target, not the previous one.\n";
  const std::string head = "CURRENT POINTING (overrides earlier conversation): ";
  // A rayHit key that is present but null means the ray found nothing, and this wins over
  // lookSurface. With the key absent, or with an empty name in the hit, the ground falls back to
  // the surface's name, "Stone Floor"; a named hit such as "Mud" comes before it.
  const struct {
    const char* name;
    Scene scene;
    const char16_t* words;
    bool followup;
    std::string text;
  } rows[] = {
      {"readable look target", focus_scene({{"lookTarget", book}}), u"what is this?", false,
       head + "Old Book [o0]. To read it, use ACT:I:o0; recalled summaries are not the full writing.\n"},
      {"reading words about a readable target", focus_scene({{"lookTarget", book}}), u"read it to me", false,
       head + "Old Book [o0]. To read it, use ACT:I:o0; recalled summaries are not the full writing.\n"},
      {"nothing selected", focus_scene(Json::object()), u"what is this?", false, head + "no target selected" + tail},
      {"falsy ray hit", focus_scene({{"rayHit", nullptr}, {"lookSurface", floor}}), u"what is that", false,
       head + "no object identified by the camera ray. You cannot identify their target; do not claim they are "
              "pointing at any object, dirt, or ground" + tail},
      {"ground from the ray hit", focus_scene({{"rayHit", {{"name", "Mud"}}}, {"lookSurface", floor}}),
       u"what am I pointing at", false, head + "no object selected; ground: Mud" + tail},
      {"ground entity name", focus_scene({{"rayHit", {{"name", ""}}}, {"lookSurface", floor}}), u"describe that", false,
       head + "no object selected; ground: Stone Floor" + tail},
      {"follow-up without question words", focus_scene({{"lookSurface", floor}}), u"and now", true,
       head + "no object selected; ground: Stone Floor" + tail},
      {"no question", focus_scene({{"lookTarget", book}}), u"sit", false, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(evidence(row.scene, row.words, row.followup), row.text) << row.name;

  // Even a pointing question marked as a follow-up, with a readable target in focus, gives no
  // section for this game.
  Scene office = focus_scene({{"lookTarget", book}});
  office.game = "brindlemoor";
  EXPECT_EQ(evidence(office, u"what is this?", true), "");
}

TEST(UtteranceEvidence, PointingQuestions) {
  // Matching ignores case and works on whole words, so "thistle" does not count as "this".
  // Punctuation between the words breaks the phrase: "what. this" is not a question about a
  // target.
  const struct {
    const char16_t* words;
    bool pointing;
  } rows[] = {
      {u"what is this", true},          {u"Is that a door?", true},        {u"tell me about that", true},
      {u"which one am I looking at", true}, {u"I'm pointing at it", true}, {u"i am pointing at the lever", true},
      {u"what. this", false},            {u"go there", false},             {u"thistle", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_pointing_question(row.words), row.pointing) << ascii(row.words);
}

TEST(UtteranceEvidence, AdditionalWorldTargets) {
  Scene scene;
  Json nearby = Json::array();
  // The rocks get no distance here; the loop below gives them 1, which puts them ahead of the
  // entries at 9e9. They take o0 to o9, so the crate is o10, the box o11 and the glass o12.
  for (int i = 0; i < 10; ++i) nearby.push_back({{"id", "rock" + std::to_string(i)}, {"name", "Rock"}, {"kind", "other"}});
  // Ranked after the ten rocks by distance, so none of these is listed.
  nearby.push_back({{"id", "crate"}, {"name", "Wooden Crate"}, {"kind", "other"}, {"distance", 9e9}});
  nearby.push_back({{"id", "box"}, {"name", "Box"}, {"kind", "other"}, {"distance", 9e9}});
  nearby.push_back({{"id", "glass"}, {"name", "Glass"}, {"kind", "other"}, {"distance", 9e9}});
  nearby.push_back({{"id", "far_plate"}, {"name", "Plate"}, {"kind", "other"}, {"tags", {"other_chamber"}}, {"distance", 9e9}});
  for (auto& entity : nearby) {
    if (!entity.contains("distance")) entity["distance"] = 1;
  }
  scene.message["objects"] = {{"nearby", nearby}};
  const std::string head = "ADDITIONAL WORLD TARGETS (same frozen snapshot)\n";
  // A plural loses one s: "crates" finds Crate, but "boxes" would shrink to "boxe" and misses Box.
  // Matches come out in handle order, not in the order spoken, so "glass crate" lists the crate
  // first. The far plate is offered in neither section because of its other_chamber tag.
  const struct {
    const char* name;
    const char16_t* words;
    std::string text;
  } rows[] = {
      {"plural crates match", u"look at the crates", head + "o10=Wooden Crate;other;far\n"},
      {"boxes do not match Box", u"any boxes?", ""},
      {"glass keeps its s", u"the glass", head + "o12=Glass;other;far\n"},
      {"listed entities are not repeated", u"that rock", ""},
      {"other-chamber plate", u"the plate", "OBSERVED PLATES (use this evidence, not earlier guesses): .\n"},
      {"short and stop words", u"to the there with", ""},
      {"two matches in order", u"glass crate", head + "o10=Wooden Crate;other;far\no12=Glass;other;far\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(evidence(scene, row.words), row.text) << row.name;

  // Only this section outside the companion game.
  Scene office = scene;
  office.game = "brindlemoor";
  nearby = Json::array();
  // Sixteen rocks fill o0 to o15, so the crates start at o16. These entries have no kind, which
  // leaves an empty field between the two semicolons.
  for (int i = 0; i < 16; ++i) nearby.push_back({{"id", "r" + std::to_string(i)}, {"name", "Rock"}, {"distance", 1}});
  for (int i = 0; i < 20; ++i) nearby.push_back({{"id", "c" + std::to_string(i)}, {"name", "Crate"}, {"distance", 2}});
  office.message["objects"] = {{"nearby", nearby}};
  // The words also mention plates, throwing and a pointing question, so the line count below shows
  // that those sections add nothing in this game. Twenty crates match and sixteen are kept, o16 to
  // o31.
  const std::string many = evidence(office, u"crates, thrown plates, what is this");
  std::size_t lines = 0;
  for (char c : many) lines += c == '\n';
  EXPECT_EQ(lines, 17u);  // heading and the first 16 matches
  EXPECT_NE(many.find("o16=Crate;;0m\n"), std::string::npos);
  EXPECT_NE(many.find("o31=Crate;;0m\n"), std::string::npos);
  EXPECT_EQ(many.find("o32="), std::string::npos);
}

}  // namespace
}  // namespace quorin::game
