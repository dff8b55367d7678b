/*
 * Checks how spoken words are scored against entity names, compared by sound, ranked, and used to
 * pick one of several held or recently pointed-at items. The entities are small JSON objects, and
 * the ranking and sorting code passes pointers to them, so they stay alive in the test body and
 * results are compared by address. Scores feed the later stages: ranking sorts by them and
 * confidence is read off them in bands. The last test compares the sorting functions with the
 * standard stable sort on random lists.
 */
#include "game/grounding/candidate_orderings.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/fuzzy_names.h"
#include "game/grounding/name_similarity.h"
#include "game/grounding/named_matches.h"
#include "game/grounding/scored_candidates.h"

#include "grounding_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace quorin::game::grounding {
namespace {

TEST(FuzzyNames, Scores) {
  struct Row {
    const char* name;
    const char* entity;
    const char16_t* words;
    double score;
  };
  // Points add up per kind of hit. A word found in the name gives 4, as cup does, and a tag hit
  // gives another 4, so chest scores 8; the synonym route gives 3.5, so Old Chest of kind
  // container scores 7.5. Distance takes off at most one point, which is reached by 80. Expected
  // values written as sums show the parts.
  const Row rows[] = {
      {"the big troll", R"({"name": "Cave Troll", "tags": ["troll", "enemy"], "threat": 2, "lineOfSight": true, "distance": 400})", u"the big troll", 16.5},
      {"the big one, harmless barrel", R"({"name": "Barrel", "threat": 0.5})", u"the big one", 0},
      {"that one, presence only", R"({"name": "Rat", "tags": ["enemy"], "threat": 0, "lineOfSight": true, "distance": 40})", u"that one", 1},
      {"scale 2.5", R"({"name": "Ogre", "scale": 2.5})", u"big", 3.5},
      {"scale 5", R"({"name": "Ogre", "scale": 5})", u"big", 4},
      {"scale 1.05 is not large", R"({"name": "Ogre", "scale": 1.05})", u"big", 0},
      {"size from raw", R"({"name": "Ogre", "scale": null, "raw": {"size": "3"}})", u"huge", 4},
      {"eat, no plant or food", R"({"name": "Eat Sign"})", u"eat", 0},
      {"edible plant", R"({"name": "Herb", "kind": "plant"})", u"edible", 2.5},
      {"hostile adds threat and 4", R"({"name": "Wolf", "tags": ["hostile"], "threat": 0.5})", u"hostile", 0.5 + 4 + 1 + 0.5},
      {"hostile, text threat", R"({"name": "Wolf", "tags": ["hostile"], "threat": "high"})", u"hostile", 4 + 1},
      {"danger", R"({"name": "Bear", "threat": 0.5})", u"dangerous", 4 * 0.5 + 2 + 0.5},
      {"wolves does not give wolf", R"({"name": "Werewolf"})", u"wolves", 0},
      {"wolf inside Werewolf", R"({"name": "Werewolf"})", u"wolf", 2},
      {"tag and name word", R"({"name": "Chest", "tags": ["chest"]})", u"chest", 8},
      {"synonym and name word", R"({"name": "Old Chest", "kind": "container"})", u"chest", 7.5},
      {"plural variant hits the tag", R"({"name": "Bush", "tags": ["berry"]})", u"berries", 4},
      {"prefix", R"({"name": "Draugr Lord"})", u"drau", 3.5},
      {"caster", R"({"name": "Hooded Figure", "isCasting": true})", u"mage", 3},
      {"descriptor with a race tag", R"({"name": "Figure", "tags": ["khajiit"]})", u"cat", 3},
      {"synonym, then a descriptor of gender only", R"({"name": "Figure", "tags": ["male"]})", u"guy", 3.5 + 2.5},
      {"synonym, then a descriptor with race", R"({"name": "Figure", "tags": ["human", "male"]})", u"man", 3.5 + 3},
      {"archer", R"({"name": "Figure", "tags": ["bow"]})", u"archer", 3},
      {"melee, not while casting", R"({"name": "Figure", "isWeaponDrawn": true, "isSpellcaster": true})", u"warrior", 0},
      {"melee", R"({"name": "Figure", "tags": ["armed"]})", u"brute", 2.5},
      {"distance 0 subtracts nothing", R"({"name": "Cup", "distance": 0})", u"cup", 4},
      {"distance 80 subtracts one", R"({"name": "Cup", "distance": 80})", u"cup", 3},
      {"distance 800 still one", R"({"name": "Cup", "distance": 800})", u"cup", 3},
      {"empty words", R"({"name": "Cup", "tags": ["enemy"]})", u"", 0},
      {"blank words give the presence score", R"({"name": "Cup", "tags": ["enemy"]})", u"   ", 1},
      {"unmatched word", R"({"name": "Cup", "tags": ["enemy"]})", u"sword", 0},
  };
  for (const Row& row : rows) {
    const Json entity = parse(row.entity);
    const FuzzyNameScore r = fuzzy_name_score(&entity, row.words);
    EXPECT_DOUBLE_EQ(r.score, row.score) << row.name;
    // Evidence is filled when a word is accepted because it sounds like the name. None of these
    // rows is matched that way, so a repair record here would mean plain matches were being
    // reported as corrections.
    EXPECT_TRUE(r.evidence.is_null()) << row.name;
  }
  // A falsy JSON value and a null pointer both count as no entity and score 0 instead of failing.
  const Json falsy = parse("0");
  EXPECT_EQ(fuzzy_name_score(&falsy, u"cup").score, 0);
  EXPECT_EQ(fuzzy_name_score(nullptr, u"cup").score, 0);
}

TEST(FuzzyNames, SoundAlikeEvidenceFollowsTheFinalScore) {
  const Json sera = parse(R"({"id": "", "refId": "0x2A", "name": "Cyra", "distance": 80})");
  const FuzzyNameScore r = fuzzy_name_score(&sera, u"sira and sirra");
  // sira sounds like cyra (3.5); sirra and "and" match nothing, but one match is enough.
  EXPECT_DOUBLE_EQ(r.score, 3.5 - 1);
  // The original field names the single word that was accepted, not the whole phrase, and targetId
  // is taken from refId here. The final score is 3.5 - 1 = 2.5, which lies in the band that starts
  // at 2 and so gives 0.68.
  EXPECT_EQ(r.evidence.dump(),
            R"({"type":"asr_target_repair","original":"sira","interpreted":"Cyra","evidence":"fuzzy_name",)"
            R"("targetId":"0x2A","confidence":0.68})");
  struct Row {
    double score, confidence;
  };
  // A band includes its lower edge: 6 gives 0.95 while 5.99 drops to 0.85, and 4 is still 0.85. A
  // tiny positive score keeps 0.45; zero and below give no confidence.
  for (const Row& row : {Row{6, 0.95}, Row{5.99, 0.85}, Row{4, 0.85}, Row{2, 0.68}, Row{0.01, 0.45}, Row{0, 0},
                         Row{-1, 0}}) {
    EXPECT_EQ(name_fit_confidence(row.score), row.confidence) << row.score;
  }
}

TEST(HeardNames, PhoneticKeys) {
  struct Row {
    const char16_t* text;
    Texts keys;
  };
  // Ephraim and Ulric get a second key with the leading vowel dropped, so a name whose first vowel
  // was not heard can still be found. Aeo has nothing but vowels and keeps one key. Spaces vanish,
  // as in prinseoak, and text without letters has no key. The two c's of Cecil come out
  // differently, k and then s.
  const Row rows[] = {
      {u"Ephraim", {u"efraim", u"fraim"}}, {u"Cyra", {u"syra"}},         {u"Cecil", {u"kesil"}},
      {u"Lance", {u"lanse"}},              {u"Prince Oak", {u"prinseoak"}}, {u"Ulric", {u"ulrik", u"lrik"}},
      {u"Aeo", {u"aeo"}},                  {u"?!-", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(phonetic_keys(row.text), row.keys) << utf8(row.text);
}

TEST(HeardNames, SoundsLikeName) {
  struct Row {
    const char16_t* word;
    Texts names;
    bool alike;
  };
  // The word needs to fit one of the names, as kara does with cara beside old. The line between
  // close and too far is thin: syrra passes for cyra and sirra does not. Identical text is no
  // guarantee of a match either, since ann against ann is false.
  const Row rows[] = {
      {u"sira", {u"cyra"}, true},          {u"syrra", {u"cyra"}, true},    {u"sirra", {u"cyra"}, false},
      {u"efram", {u"ephraim"}, true},      {u"drau", {u"draugr"}, true},   {u"draugrs", {u"draugr"}, true},
      {u"ann", {u"ann"}, false},           {u"anna", {u"ann"}, false},     {u"kara", {u"old", u"cara"}, true},
      {u"filip", {u"philip"}, true},       {u"bear", {u"wolf"}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(sounds_like_name(row.word, row.names), row.alike) << utf8(row.word);
  // A number written as text is read as that number, and an entity without a threat counts as 0.
  // The hostile wolf whose threat is "high" fits this: its score has no threat part.
  const Json text_threat = parse(R"({"threat": "0.8"})");
  const Json none = parse(R"({})");
  EXPECT_DOUBLE_EQ(threat_value(&text_threat), 0.8);
  EXPECT_EQ(threat_value(&none), 0);
  EXPECT_EQ(asr_repair_type().dump(), "\"asr_target_repair\"");
}

TEST(RankedMatches, PreferredListAndOrder) {
  const Json sword = parse(R"({"id": "s", "name": "Iron Sword"})");
  // Both daggers lie 80 or more away, so the distance term takes one point from each.
  const Json dagger = parse(R"({"id": "d", "name": "Iron Dagger", "distance": 90})");
  const Json far_dagger = parse(R"({"id": "d2", "name": "Iron Dagger", "distance": 200})");
  const Json rock = parse(R"({"id": "r", "name": "Rock"})");
  // The far dagger is passed in both lists. The sword matches two name words, 4 + 4 = 8; a dagger
  // matches iron alone and loses its distance point, 4 - 1 = 3. The rock shares no word and is
  // left out, hence three results.
  const auto ranked = rank_fuzzy_name_matches({&far_dagger}, {&dagger, &sword, &rock, &far_dagger}, u"iron sword");
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].entity, &sword);
  EXPECT_DOUBLE_EQ(ranked[0].score, 8);
  // Equal scores: the preferred dagger first although it is farther; it is listed once.
  EXPECT_EQ(ranked[1].entity, &far_dagger);
  EXPECT_TRUE(ranked[1].preferred);
  EXPECT_EQ(ranked[2].entity, &dagger);
  EXPECT_DOUBLE_EQ(ranked[2].score, 3);
  EXPECT_FALSE(ranked[2].preferred);
}

// Collects the left hand's item before the right one's; the ambiguity record below lists its
// candidates in that order. The list holds pointers into the turn, which has to outlive it.
EntityList held_items_for_test(const Turn& turn) {
  EntityList held;
  for (const char* hand : {"left", "right"}) held.push_back(json_field(turn.at("player", "hands", hand), "grabbedItem"));
  return held;
}

// Both hands hold an item of the same name, so no wording can separate them.
const char* kTwoDaggers = R"({
  "player": {"hands": {"left": {"grabbedItem": {"id": "d1", "name": "Iron Dagger", "kind": "item"}},
                       "right": {"grabbedItem": {"id": "d2", "name": "Iron Dagger", "kind": "item"}}}}
})";

TEST(HeldNamedTargets, HandsDecideOrTheWordsCannot) {
  {
    Turn turn(kTwoDaggers);
    // A record with a null target is a decision in itself: the words fit held items but cannot
    // choose. It differs from an empty result, which leaves the matter to the caller.
    const auto record = resolve_held_named_target(turn.request, u"iron dagger", held_items_for_test(turn));
    ASSERT_TRUE(record);
    EXPECT_TRUE((*record)["target"].is_null());
    EXPECT_EQ((*record)["strategy"], "heldItem");
    EXPECT_EQ((*record)["ambiguous"], true);
    EXPECT_EQ((*record)["ambiguity"].dump(),
              R"({"reason":"multiple_held_named_targets","candidates":[{"id":"d1","name":"Iron Dagger"},{"id":"d2","name":"Iron Dagger"}]})");
  }
  {
    std::string world = kTwoDaggers;
    // The 27 characters cover the id, the separator and the quoted name of the second dagger. The
    // search text has to match the layout of the world string exactly, otherwise find returns npos
    // and replace throws.
    world.replace(world.find("\"d2\", \"name\": \"Iron Dagger\""), 27, "\"s1\", \"name\": \"Iron Sword\"");
    Turn turn(world);
    const auto record = resolve_held_named_target(turn.request, u"the iron sword", held_items_for_test(turn));
    ASSERT_TRUE(record);
    // Iron fits both items, but sword singles out the right hand's one. It becomes the target and
    // moves to the front of the candidates, ahead of the left hand's dagger that was passed first.
    // No ambiguity members are written.
    EXPECT_EQ(record->dump(), Json({{"target", *turn.at("player", "hands", "right")->find("grabbedItem")},
                                    {"strategy", "heldItem"},
                                    {"candidates", Json::array({*turn.at("player", "hands", "right")->find("grabbedItem"),
                                                                *turn.at("player", "hands", "left")->find("grabbedItem")})}})
                                  .dump());
  }
}

TEST(HeldNamedTargets, RecentPointingWithinItsWindow) {
  const char* world = R"({
    "focus": {"pointing": {"target": {"id": "d2", "name": "Iron Dagger", "kind": "item"}}},
    "objects": {"nearby": [{"id": "d1", "name": "Iron Dagger", "kind": "item"}, {"id": "d2", "name": "Iron Dagger", "kind": "item"},
                           {"id": "r", "name": "Rock", "kind": "item"}]}
  })";
  // The second argument sets the clock at which the pointing is recorded; it comes back below as
  // pointedAt.
  Turn turn(world, 1000);
  const EntityList table = {turn.nearby("objects", 0), turn.nearby("objects", 1), turn.nearby("objects", 2)};
  // Pointing settles the choice for 8000 clock units, last one included: at 9000 the age is
  // exactly 8000 and d2 wins, one unit later there is no result.
  turn.context.set_now(1000 + 8000);
  const auto record = resolve_held_named_target(turn.request, u"iron dagger", table);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["target"]["id"], "d2");
  EXPECT_EQ((*record)["strategy"], "recentPointing");
  EXPECT_EQ((*record)["pointedAt"], 1000.0);
  // The two daggers are kept as candidates; the rock does not fit the words.
  EXPECT_EQ((*record)["candidates"].size(), 2u);
  turn.context.set_now(1000 + 8001);
  EXPECT_FALSE(resolve_held_named_target(turn.request, u"iron dagger", table));
  // A single fitting item is left to the caller.
  EXPECT_FALSE(resolve_held_named_target(turn.request, u"rock", table));
}

TEST(ScoredCandidates, OrderAndFilters) {
  const Json near = parse(R"({"id": "n", "distance": 5, "threat": 0.1})");
  const Json far = parse(R"({"id": "f", "distance": 50, "threat": 0.9})");
  const Json nowhere = parse(R"({"id": "x", "threat": 0.9})");
  const Json same = parse(R"({"id": "s", "distance": 5, "threat": 0.5})");
  using V = std::vector<const Json*>;
  // The list is taken by value, so each case sorts its own copy and returns the addresses in their
  // new order.
  auto order = [](std::vector<ScoredCandidate> list, bool flag) {
    order_scored_candidates(list, flag);
    V out;
    for (const ScoredCandidate& c : list) out.push_back(c.entity);
    return out;
  };
  EXPECT_EQ(order({{&near, 2, nullptr, 0.1}, {&far, 3, nullptr, 0.9}}, false), (V{&far, &near}));
  // With the flag set, the fourth field outranks the score: near leads with 0.9 against 0.1
  // although its score is 2 against 3.
  EXPECT_EQ(order({{&far, 3, nullptr, 0.1}, {&near, 2, nullptr, 0.9}}, true), (V{&near, &far}));
  // At equal scores the nearer entity comes first and one without a distance goes last, even with
  // a threat of 0.9. Near and same are both 5 away, and the one with the higher threat leads
  // although it was passed later.
  EXPECT_EQ(order({{&nowhere, 2, nullptr, 0}, {&far, 2, nullptr, 0}, {&near, 2, nullptr, 0}, {&same, 2, nullptr, 0}}, false),
            (V{&same, &near, &far, &nowhere}));
  EXPECT_EQ(order({{&near, 2, nullptr, 0}, {&near, 2, nullptr, 0}}, false), (V{&near, &near}));

  const Json actor = parse(R"({"kind": "actor"})");
  const Json capital = parse(R"({"kind": "Actor"})");
  const Json corpse = parse(R"({"kind": "corpse"})");
  std::vector<NamedCandidate> named = {{&actor, 1, nullptr, false}, {&capital, 1, nullptr, false},
                                       {nullptr, 1, nullptr, false}, {&corpse, 1, nullptr, false}};
  // The filter returns the new end and leaves the erasing to the caller. The kind is compared by
  // exact letter case, so "Actor" stays, and so does a candidate without an entity. Survivors keep
  // their order.
  named.erase(drop_actor_candidates(named.begin(), named.end()), named.end());
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].entity, &capital);
  EXPECT_EQ(named[2].entity, &corpse);
}

TEST(CandidateOrderings, BooksNearestAndNamed) {
  const Json a = parse(R"({"name": "Beta", "distance": 12})");
  const Json b = parse(R"({"name": "Alpha", "distance": 12})");
  const Json c = parse(R"({"name": "Aardvark"})");
  const Json d = parse(R"({"name": "Aa", "distance": null})");
  const Json e = parse(R"({"name": "Zed", "distance": "4"})");
  EntityList books = {&a, &c, &b, &d, &e};
  sort_by_distance_then_name(books);
  // The text "4" counts as the number 4 and leads. At 12 the name decides, Alpha before Beta. A
  // null distance ranks like an absent one, behind the known distances, where the name decides
  // again.
  EXPECT_EQ(books, (EntityList{&e, &b, &a, &d, &c}));
  EntityList near = {&c, &a, &d, &b, &e};
  stable_sort_by_distance(near);
  // Here names play no part: a stays before b and c before d, as they were passed.
  EXPECT_EQ(near, (EntityList{&e, &a, &b, &c, &d}));
  const Json x = parse(R"({"distance": 9})");
  std::vector<NamedCandidate> named;
  named.push_back({&x, 0.7, nullptr, true});
  named.push_back({&a, 0.8, nullptr, false});
  named.push_back({&x, 0.8, nullptr, true});
  named.push_back({&e, 0.9, nullptr, false});
  named.push_back({&b, 0.8, nullptr, false});
  sort_named_candidates(named);
  std::vector<std::pair<const Json*, double>> got;
  for (const NamedCandidate& n : named) got.emplace_back(n.entity, n.score);
  // The score decides first, so the flagged x at 0.7 stays last. At 0.8 x is both flagged and
  // nearer, 9 against 12, and leads; a and b tie and keep their input order. The same entity may
  // appear twice with different scores.
  EXPECT_EQ(got, (std::vector<std::pair<const Json*, double>>{{&e, 0.9}, {&x, 0.8}, {&a, 0.8}, {&b, 0.8}, {&x, 0.7}}));
}

TEST(CandidateOrderings, TextDistancesKeepEveryEntry) {
  // The fixed seed makes the rounds repeat from run to run, so a failing round number can be
  // reproduced.
  std::mt19937 random(52);
  // The first five are finite; every other round draws only those, so the order can be
  // checked against std::stable_sort where the predicate is a strict weak order.
  const char* distances[] = {"3", "7.5", "0", "\"12\"", "-2", "\"far\"", "null", "", "[]", "{}"};
  for (int round = 0; round < 200; ++round) {
    const bool finite_only = round % 2 == 0;
    const std::size_t count = random() % 40;
    // A deque keeps its elements in place on push_back. The list stores their addresses, which a
    // growing vector would invalidate.
    std::deque<Json> entities;
    EntityList list;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t pick = random() % (finite_only ? 5 : std::size(distances));
      // Four possible names over as many as 39 entries make ties frequent, which is what puts
      // stability to the test.
      const std::string name = std::string(1, static_cast<char>('a' + random() % 4));
      std::string text = std::string(R"({"name": ")") + name + "\"";
      if (*distances[pick]) text += std::string(R"(, "distance": )") + distances[pick];
      entities.push_back(parse(text + "}"));
      list.push_back(&entities.back());
    }
    for (auto sort : {&sort_by_distance_then_name, &stable_sort_by_distance}) {
      EntityList sorted = list;
      sort(sorted);
      // Sorting both copies by address compares them as collections: no entry may be lost or
      // doubled, whatever order the mixed distances led to.
      EntityList a = sorted, b = list;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ASSERT_EQ(a, b) << "round " << round;
    }
    // std::stable_sort has undefined behaviour with a predicate that is no strict weak order, so
    // the reference is built in the finite rounds alone.
    if (finite_only) {
      EntityList ours = list, reference = list;
      stable_sort_by_distance(ours);
      std::stable_sort(reference.begin(), reference.end(), nearer_candidate_before);
      EXPECT_EQ(ours, reference);
      ours = list;
      reference = list;
      sort_by_distance_then_name(ours);
      std::stable_sort(reference.begin(), reference.end(), book_candidate_before);
      EXPECT_EQ(ours, reference);
    }
  }
}

}  // namespace
}  // namespace quorin::game::grounding
