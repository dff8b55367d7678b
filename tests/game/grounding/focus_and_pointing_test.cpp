/*
 * Follows the path from a world message to the entity a turn is about: live records are merged
 * over stale ones, surfaces lead to their owners, pointing is read, focus candidates are ranked,
 * and spoken words or the player's combat target select one entity. A Turn holds the snapshot and
 * the request for each case. Results are mostly pointers into that snapshot, into the request's
 * own records or to the caller's argument, so some checks compare addresses while others compare
 * display names. Json keeps members in insertion order, which means that the comparisons of dumped
 * text pin member order as well as values.
 */
#include "game/grounding/combat_target.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/focus_candidates.h"
#include "game/grounding/live_records.h"
#include "game/grounding/pointing.h"
#include "game/grounding/word_focus.h"

#include "grounding_fixture.h"

#include <gtest/gtest.h>

namespace quorin::game::grounding {
namespace {

// Reduces a list to display names in list order, so that one comparison covers both content and
// ranking and a failure prints readable text.
std::vector<std::string> names(const EntityList& list) {
  std::vector<std::string> out;
  for (const Json* e : list) out.push_back(utf8(entity_display_name(e)));
  return out;
}

// The wolf appears in two sections with ids that differ only in case and with different names.
// That makes it visible which record a lookup takes: "Grey Wolf" must win over "Attacker Wolf".
const char* kLiveWorld = R"({
  "actors": {"nearby": [{"id": "wolf1", "name": "Grey Wolf", "kind": "actor", "tags": ["wolf", "Wolf"], "distance": 300}],
             "recentAttackers": [{"id": "WOLF1", "name": "Attacker Wolf", "kind": "actor"}]},
  "objects": {"nearby": [{"id": "rock1", "refId": "0x20", "name": "Rock", "kind": "object"}]}
})";

TEST(LiveRecords, MergeOverlaysTheFirstLiveRecordOfTheLabel) {
  Turn turn(kLiveWorld);
  const Json stale = parse(R"({"id": "Wolf1", "name": "Old Wolf", "note": "kept", "tags": ["hunted", "wolf", 3]})");
  // The label is matched without regard to case, so "Wolf1" finds wolf1. The merged copy is stored
  // in the request's records, and the returned pointer refers to that stored copy, so it depends
  // on the request staying alive.
  const Json* merged = merge_live_record(turn.request, &stale);
  ASSERT_NE(merged, &stale);
  ASSERT_EQ(turn.request.records.size(), 1u);
  EXPECT_EQ(merged, &turn.request.records.front());
  // Rebuilds the merge by hand: start from the stale entity, then let each live member overwrite
  // or extend it. "note" survives because the live record has no such member, while the name
  // changes from "Old Wolf" to "Grey Wolf".
  Json expected = stale;
  const Json& live = *turn.nearby("actors", 0);
  for (auto it = live.begin(); it != live.end(); ++it) expected[it.key()] = it.value();
  // Tags are the exception to overwriting. The entity's own tags stay first and in order, the
  // number 3 included, and live tags are added behind them unless already present. The live "wolf"
  // is therefore skipped, while a tag spelled "Wolf" would count as a different one.
  Json tags = parse(R"(["hunted", "wolf", 3])");
  for (const Json& tag : live["tags"]) {
    if (tag != "wolf") tags.push_back(tag);
  }
  expected["tags"] = tags;
  EXPECT_EQ(merged->dump(), expected.dump());
  EXPECT_EQ((*merged)["name"], "Grey Wolf");
  EXPECT_EQ((*merged)["note"], "kept");

  // Each call makes its own record; an entity without a label comes back as it is.
  EXPECT_NE(merge_live_record(turn.request, &stale), merged);
  EXPECT_EQ(turn.request.records.size(), 2u);
  // An empty name is no label, so there is nothing to look up. The caller gets its own pointer
  // back and no record is stored, which the unchanged count of 2 confirms.
  const Json nameless = parse(R"({"kind": "actor", "name": ""})");
  EXPECT_EQ(merge_live_record(turn.request, &nameless), &nameless);
  EXPECT_EQ(turn.request.records.size(), 2u);
}

TEST(LiveRecords, MergeUnionsTagsWithRepeatsCollapsed) {
  Turn turn(R"({"objects": {"nearby": [{"id": "b1"}]}})");
  // The second "a" is dropped, but "A" stays because tags are compared with case. The text "1"
  // comes after the number 1 and is taken as its repeat, so the first form seen is the one kept.
  const Json entity = parse(R"({"id": "B1", "tags": ["a", "A", "a", 1, "1"]})");
  const Json* merged = merge_live_record(turn.request, &entity);
  ASSERT_NE(merged, &entity);
  // "1" and 1 share a key; the live record's own tags follow.
  Json expected = parse(R"(["a", "A", 1])");
  // The world text gives b1 no tags, yet at() throws when a member is absent. The test thus relies
  // on the snapshot supplying a tags member itself.
  for (const Json& tag : turn.nearby("objects", 0)->at("tags")) {
    if (tag != "a" && tag != "A" && tag != "1" && tag != 1) expected.push_back(tag);
  }
  EXPECT_EQ((*merged)["tags"].dump(), expected.dump());
}

// A surface id leads to its owner through the part after the last colon. For "SURFACE:wood:0X20"
// that is 0X20, which matches the tail of "x:0x20" once case is ignored. A refId on the surface is
// tried before the tail, and the look target can be an owner as well as the nearby objects. The id
// "floor:0x20" has a matching tail but lacks the surface prefix, so it is left alone.
TEST(LiveRecords, SurfaceOwners) {
  Turn turn(R"({
    "focus": {"lookTarget": {"id": "table:0x55", "name": "Table", "kind": "furniture"}},
    "objects": {"nearby": [{"id": "x:0x20", "name": "Tail Match", "kind": "object"},
                           {"id": "other", "refId": "0xAB", "name": "Ref Match", "kind": "object"}]}
  })");
  struct Row {
    const char* name;
    const char* surface;
    const char* owner;  // display name, or "" for the surface itself
  };
  const Row rows[] = {
      {"id tail, any case", R"({"id": "SURFACE:wood:0X20"})", "Tail Match"},
      {"refId before id tail", R"({"id": "surface:wood:0x20", "refId": "0xab"})", "Ref Match"},
      {"look target by tail", R"({"id": "surface:top:0x55"})", "Table"},
      {"no owner", R"({"id": "surface:wood:0x99"})", ""},
      {"not a surface", R"({"id": "floor:0x20"})", ""},
  };
  for (const Row& row : rows) {
    const Json surface = parse(row.surface);
    const Json* owner = resolve_surface_owner(turn.request, &surface);
    if (*row.owner == '\0') {
      // Compares addresses, since an unresolved surface has to come back as the very object passed
      // in and not as a copy.
      EXPECT_EQ(owner, &surface) << row.name;
    } else {
      EXPECT_EQ(utf8(entity_display_name(owner)), row.owner) << row.name;
    }
  }
}

TEST(Pointing, ConfidenceIsClampedWithADefault) {
  Turn turn("{}");
  struct Row {
    const char* confidence;  // JSON member text, or "" for none
    double expected;
  };
  // Usable values are held between 0.55 and 0.9: 0.3 rises to 0.55, 5 falls to 0.9, and 0.7 passes
  // unchanged. Zero is treated like a missing value and gives the default 0.6, whereas -1 is a
  // real number and is clamped to 0.55. Text is read as a number when it holds one, so "0.8"
  // works, while "NaN" and "Infinity" fall back to the default.
  const Row rows[] = {{"", 0.6},      {"0", 0.6},    {"\"NaN\"", 0.6}, {"\"Infinity\"", 0.6}, {"0.3", 0.55},
                      {"-1", 0.55},   {"0.95", 0.9}, {"5", 0.9},       {"0.7", 0.7},          {"\"0.8\"", 0.8}};
  for (const Row& row : rows) {
    // With no confidence text the pointing is an empty object. That still gives an active result
    // without a target, unlike the non-object values further down, which give no result at all.
    const Json pointing = parse(*row.confidence ? std::string(R"({"confidence": )") + row.confidence + "}" : "{}");
    const auto result = resolve_pointing(turn.request, &pointing);
    ASSERT_TRUE(result) << row.confidence;
    EXPECT_DOUBLE_EQ(result->confidence, row.expected) << row.confidence;
    EXPECT_TRUE(result->active);
    EXPECT_FALSE(result->structured);
    EXPECT_EQ(result->target, nullptr);
  }
  // Parsed values that are not objects, an empty array among them, mean that nobody is pointing. A
  // null pointer is accepted and means the same.
  for (const char* absent : {"null", "3", "\"wolf\"", "[]"}) {
    const Json pointing = parse(absent);
    EXPECT_FALSE(resolve_pointing(turn.request, &pointing)) << absent;
  }
  EXPECT_FALSE(resolve_pointing(turn.request, nullptr));
}

TEST(Pointing, StructuredAndReferenceRecords) {
  // The companion and the wolf share refId 0x14, with the companion listed first. The chest has no
  // refId, only an id ending in one, and the pot has both an id and a refId that does not look
  // like a number.
  Turn turn(R"({
    "companion": {"id": "quorin"},
    "actors": {"nearby": [{"id": "quorin", "refId": "0x14", "kind": "actor"},
                          {"id": "wolf1", "refId": "0x14", "name": "Wolf", "kind": "actor"},
                          {"id": "skyrim:ref:0x3f", "name": "Chest", "kind": "container"},
                          {"id": "pot", "refId": "0xzz", "name": "Pot", "kind": "object"}]}
  })");
  struct Row {
    const char* name;
    const char* pointing;
    bool structured;
    const char* target;   // display name, "" for none
    const char* surface;  // display name, "" for none
  };
  // An object as target, or a surface, makes the pointing structured. A plain text target without
  // a surface leaves the kind and refId to be looked up instead. That lookup stops at its first
  // match: 0x14 finds the companion, which may not be a target, and the search does not move on to
  // the wolf. The id is a stand-by for a missing refId, so "0X3F" reaches the chest through its
  // id, but "pot" does not reach the pot, whose own refId differs. A target that is refused does
  // not take the surface with it.
  const Row rows[] = {
      {"surface id target dropped, surface kept", R"({"target": {"id": "Surface:x", "kind": "object"}, "surface": {"id": "s", "name": "Ground"}})", true, "", "Ground"},
      {"kind in capitals counts", R"({"target": {"id": "d1", "kind": "Door", "name": "Door"}})", true, "Door", ""},
      {"npc kind does not", R"({"target": {"id": "n1", "kind": "npc", "name": "Lydia"}})", true, "", ""},
      {"companion target", R"({"target": {"id": "quorin", "kind": "actor"}})", true, "", ""},
      {"text target with surface", R"({"target": "wolf1", "surface": {"id": "s", "name": "Ground"}})", true, "", "Ground"},
      {"reference by id tail in capitals", R"({"target": "x", "kind": "container", "refId": "0X3F"})", false, "Chest", ""},
      {"refId alone decides", R"({"kind": "object", "refId": "pot"})", false, "", ""},
      {"first match is the companion", R"({"kind": "actor", "refId": "0x14"})", false, "", ""},
      {"kind outside the set", R"({"kind": "creature", "refId": "0x3f"})", false, "", ""},
      {"no refId", R"({"kind": "actor"})", false, "", ""},
  };
  for (const Row& row : rows) {
    const Json pointing = parse(row.pointing);
    const auto result = resolve_pointing(turn.request, &pointing);
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(result->structured, row.structured) << row.name;
    // Target and surface may be null here. The display name of a null entity is empty, which is
    // why "" in the table can stand for none.
    EXPECT_EQ(utf8(entity_display_name(result->target)), row.target) << row.name;
    EXPECT_EQ(utf8(entity_display_name(result->surface)), row.surface) << row.name;
  }
}

TEST(FocusCandidates, PriorityOrderWithoutRepeatsOrTheCompanion) {
  // Wolf and torch each appear twice with different names, and the companion is placed among the
  // forward targets, so that repeats and exclusions show up in the resulting names.
  Turn turn(R"({
    "companion": {"id": "quorin", "currentTarget": {"id": "bone", "name": "Bone", "kind": "item"}},
    "player": {"hands": {"left": {"grabbedItem": {"id": "torch", "name": "Torch", "kind": "item"}},
                         "right": {"grabbedItem": {"id": "TORCH", "name": "Torch again", "kind": "item"}}}},
    "focus": {"lookTarget": {"id": "wolf1", "name": "Wolf seen", "kind": "actor"},
              "pointing": {"target": {"id": "chest", "name": "Chest", "kind": "container"}, "surface": {"id": "s1", "name": "Floor"}},
              "forwardTargets": [{"id": "door", "name": "Door", "kind": "door"}, {"id": "quorin", "name": "Dog", "kind": "actor"}]},
    "actors": {"nearby": [{"id": "wolf1", "name": "Grey Wolf", "kind": "actor"}, {"id": "bear", "name": "Bear", "kind": "actor"}]},
    "objects": {"nearby": [{"id": "cup", "name": "Cup", "kind": "object"}]},
    "crime": {"nearbyGuards": [{"id": "guard", "name": "Guard", "kind": "actor"}]}
  })");
  // The snapshot's focus holds the player's held item, which comes before the pointed chest.
  EXPECT_EQ(names(focus_candidates(turn.request)),
            (std::vector<std::string>{"Grey Wolf", "Torch", "Chest", "Door", "Bone", "Bear", "Cup", "Guard"}));
  EXPECT_EQ(names(held_items(turn.request)), (std::vector<std::string>{"Torch"}));
  // unique_entities keeps the companion; it only drops repeats and unlabelled records.
  const Json dog = parse(R"({"id": "quorin"})");
  const Json blank = parse(R"({"id": "", "name": 0})");
  // One entity remains: the second dog is a repeat, the null pointer is skipped, and an empty id
  // with the name 0 leaves the blank record without a label.
  EXPECT_EQ(unique_entities({&dog, nullptr, &blank, &dog}).size(), 1u);
}

TEST(FocusCandidates, HeldItemsOfBothHands) {
  struct Row {
    const char* name;
    const char* hands;
    std::vector<std::string> held;
  };
  // The left hand is read before the right. A grabbedItem of false, a hand that is a number and an
  // empty hand each contribute nothing and do not stop the other hand from being read.
  const Row rows[] = {
      {"two items, left first", R"({"left": {"grabbedItem": {"id": "a", "name": "Axe"}}, "right": {"grabbedItem": {"id": "b", "name": "Bow"}}})", {"Axe", "Bow"}},
      {"right only", R"({"left": {"grabbedItem": false}, "right": {"grabbedItem": {"id": "b", "name": "Bow"}}})", {"Bow"}},
      {"hand not an object", R"({"left": 3, "right": {}})", {}},
  };
  for (const Row& row : rows) {
    Turn turn(std::string(R"({"player": {"hands": )") + row.hands + "}}");
    EXPECT_EQ(names(held_items(turn.request)), row.held) << row.name;
  }
}

TEST(FocusCandidates, ClosestBookByDistanceThenName) {
  Turn turn(R"({
    "objects": {"nearby": [{"id": "b3", "name": "Zeta Tome", "kind": "book"},
                           {"id": "b2", "name": "Beta Journal", "kind": "book", "distance": 40},
                           {"id": "b1", "name": "Alpha Journal", "kind": "book", "distance": 40},
                           {"id": "chair", "name": "Chair", "kind": "furniture", "distance": 1}]}
  })");
  // Both journals lie at 40, so the name breaks the tie and Alpha comes before Beta although Beta
  // is listed first. The tome has no distance and loses to them, so a missing distance does not
  // count as zero. The chair at 1 is nearer but is no book.
  EXPECT_EQ(utf8(entity_display_name(closest_book(turn.request, {}))), "Alpha Journal");
  // The further list competes on the same terms. This record has no kind and counts as a book
  // through the word in its name, then wins with 5 against 40.
  const Json near = parse(R"({"id": "n", "name": "Near Diary", "distance": 5})");
  EXPECT_EQ(utf8(entity_display_name(closest_book(turn.request, {&near}))), "Near Diary");
  Turn none(R"({"objects": {"nearby": [{"id": "chair", "name": "Chair", "kind": "furniture"}]}})");
  EXPECT_EQ(closest_book(none.request, {}), nullptr);
}

TEST(WordFocus, WordTokens) {
  using T = Texts;
  struct Row {
    const char16_t* text;
    Texts words;
  };
  // Words come out in small letters and in text order, with repeats kept. An apostrophe stays
  // inside a word, but a hyphen or a slash splits it. A letter outside plain ASCII also ends a
  // word and is lost, which turns the accented first word into "caf".
  const Row rows[] = {
      {u"  The Dog's BONE ", T{u"the", u"dog's", u"bone"}},
      {u"half-eaten/apple", T{u"half", u"eaten", u"apple"}},
      {u"caf\u00e9 bar", T{u"caf", u"bar"}},
      {u"bone bone", T{u"bone", u"bone"}},
      {u"   ", T{}},
      {u"", T{}},
  };
  for (const Row& row : rows) EXPECT_EQ(word_tokens(row.text), row.words) << utf8(row.text);
}

TEST(WordFocus, OneFocusEntityNamedByAWord) {
  Turn turn(R"({
    "companion": {"id": "quorin"},
    "focus": {"lookTarget": {"id": "lamp", "name": "Old Lantern", "kind": "object", "tags": ["light source"]},
              "forwardTargets": [{"id": "quorin", "name": "Quorin Dog", "kind": "actor"}]},
    "objects": {"nearby": [{"id": "cup1", "name": "Tin Cup", "kind": "object"}, {"id": "cup2", "name": "Clay Cup", "kind": "object"},
                           {"id": "the", "name": "The Stone", "kind": "object", "tags": ["mossy"]}]}
  })");
  // Has the look target's id in capitals. If the two were not treated as one entity, "lantern"
  // would have two owners and the first row would find nothing.
  const Json extra_lamp = parse(R"({"id": "LAMP", "name": "Lantern"})");
  struct Row {
    const char* name;
    const char* raw;
    const char* found;  // display name or ""
  };
  // One shared word is enough to match, but the result must be a single entity. "get the cup"
  // reaches both cups and gives none. Words come from names and from tags of one word, so "mossy"
  // works and the tag "light source" does not, even when both its words are spoken. The companion
  // is left out, so its name finds nobody.
  const Row rows[] = {
      {"name word; the same object in extra once", "fetch lantern", "Old Lantern"},
      {"two entities share the word", "get the cup", ""},
      {"short words never match", "go to it", ""},
      {"the names The Stone", "the", "The Stone"},
      {"one-word tag", "the mossy one", "The Stone"},
      {"two-word tag never", "light source", ""},
      {"only the companion", "quorin", ""},
  };
  for (const Row& row : rows) {
    const Json step = Json{{"rawText", row.raw}};
    EXPECT_EQ(utf8(entity_display_name(focus_entity_by_words(turn.request, &step, {&extra_lamp}))), row.found)
        << row.name;
  }
}

TEST(CombatTarget, KeysLookupsAndTheMadeUpActor) {
  struct Row {
    const char* name;
    const char* player;
    const char* extra;  // more world members
    const char* result;  // display name, "(made)" for a made-up record, "" for none
  };
  // The entity id is used before the reference number. Only a key that finds no record leads to a
  // made-up one: a dead bandit, a cup or the companion is found and refused, and gives no target.
  // References of zero or below are no key at all.
  const Row rows[] = {
      {"entity id decides", R"({"combatTargetEntityId": "bandit", "combatTargetRefId": 107})", R"("actors": {"nearby": [{"id": "bandit", "name": "Bandit", "kind": "actor"}]})", "Bandit"},
      {"unknown id is made up", R"({"combatTargetEntityId": "ghost"})", R"("actors": {})", "(made)"},
      {"reference zero", R"({"combatTargetRefId": 0})", R"("actors": {})", ""},
      {"negative reference", R"({"combatTargetRefId": -4})", R"("actors": {})", ""},
      {"dead target", R"({"combatTargetEntityId": "bandit"})", R"("actors": {"nearby": [{"id": "bandit", "name": "Bandit", "kind": "actor", "isAlive": false}]})", ""},
      {"not an actor", R"({"combatTargetEntityId": "cup"})", R"("objects": {"nearby": [{"id": "cup", "name": "Cup", "kind": "object"}]})", ""},
      {"the companion", R"({"combatTargetEntityId": "quorin"})", R"("actors": {"nearby": [{"id": "quorin", "kind": "actor"}]})", ""},
  };
  for (const Row& row : rows) {
    Turn turn(std::string(R"({"companion": {"id": "quorin"}, "player": )") + row.player + ", " + row.extra + "}");
    const Json* target = player_combat_target(turn.request);
    if (std::string(row.result) == "(made)") {
      ASSERT_NE(target, nullptr) << row.name;
      // The made-up record belongs to the request. The returned pointer is the last stored record
      // and is tied to the request's lifetime.
      EXPECT_EQ(target, &turn.request.records.back()) << row.name;
    } else {
      EXPECT_EQ(utf8(entity_display_name(target)), row.result) << row.name;
      // A refused target must not leave a half-used record behind in the request.
      if (*row.result == '\0') EXPECT_TRUE(turn.request.records.empty()) << row.name;
    }
  }
  // Reference 107 and the text 0x6b give one key; the made-up record is a live actor.
  for (const char* ref : {"107", "\"0x6b\""}) {
    Turn turn(std::string(R"({"player": {"combatTargetRefId": )") + ref + "}}");
    const Json* made = player_combat_target(turn.request);
    ASSERT_NE(made, nullptr) << ref;
    EXPECT_EQ(made->dump(),
              R"({"id":"entity:skyrim:0x0000006B","targetEntityId":"entity:skyrim:0x0000006B","targetRefId":107.0,)"
              R"("kind":"actor","name":"","tags":["actor"],"isAlive":true,"source":"player_combat_target"})")
        << ref;
  }
  Turn no_player(R"({"player": 5})");
  EXPECT_EQ(player_combat_target(no_player.request), nullptr);
}

}  // namespace
}  // namespace quorin::game::grounding
