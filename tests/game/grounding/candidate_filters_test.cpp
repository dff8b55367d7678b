/*
 * Tests the filters that narrow down which entity a spoken phrase can mean: the choice of the
 * nearest live enemy, the admission of focus candidates and the agreement of pronouns with
 * entities. The functions work on lists of pointers to JSON entities, so the tests keep those
 * entities alive and often compare addresses instead of contents. Dropping a candidate and
 * recording it as rejected are separate outcomes, and the admission tests check both.
 */
#include "game/grounding/entity_kinds.h"
#include "game/grounding/focus_admission.h"
#include "game/grounding/hostile_choice.h"
#include "game/grounding/pronoun_agreement.h"

#include "grounding_fixture.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

namespace quorin::game::grounding {
namespace {

// Among live hostiles a known distance outranks a missing one, even 900 against a threat of 1.
// Without distances the higher threat wins, and a full tie goes to the first in the list. For
// isAlive just the boolean false excludes; the number 0 does not.
TEST(HostileChoice, NearestLiveEnemy) {
  struct Row {
    const char* name;
    const char* list;
    const char* chosen;  // id, "" for none
  };
  const Row rows[] = {
      {"dead and corpse never", R"([{"id": "a", "tags": ["enemy"], "isAlive": false, "distance": 1}, {"id": "b", "tags": ["enemy"], "kind": "corpse", "distance": 1}, {"id": "c", "tags": ["enemy"], "distance": 9}])", "c"},
      {"isAlive 0 does not exclude", R"([{"id": "a", "tags": ["enemy"], "isAlive": 0}])", "a"},
      {"friendly only", R"([{"id": "a", "distance": 1}, {"id": "b", "relation": "neutral"}])", ""},
      {"a distance beats none", R"([{"id": "a", "tags": ["enemy"], "threat": 1}, {"id": "b", "tags": ["hostile"], "distance": 900}])", "b"},
      {"no distances: threat", R"([{"id": "a", "tags": ["enemy"], "threat": 0.2}, {"id": "b", "tags": ["enemy"], "threat": 0.6}])", "b"},
      {"equal threat: list order", R"([{"id": "a", "tags": ["enemy"]}, {"id": "b", "tags": ["enemy"]}])", "a"},
      {"threat as a word counts 0", R"([{"id": "a", "tags": ["enemy"], "threat": "high"}, {"id": "b", "tags": ["enemy"], "threat": 0.1}])", "b"},
      {"hostiles at 900 and 300", R"([{"id": "a", "relation": "hostile", "distance": 900}, {"id": "b", "relation": "hostile", "distance": 300}])", "b"},
  };
  for (const Row& row : rows) {
    const Json list = parse(row.list);
    EntityList entities;
    // The list holds addresses of elements inside the parsed array, so that array must stay
    // unchanged while the choice is made.
    for (const Json& e : list) entities.push_back(&e);
    // Text is read from the chosen entity as UTF-16; when there is no choice it comes out empty,
    // which is what the row with friendly entities expects.
    EXPECT_EQ(member_text(closest_live_hostile(entities), "id"), utf8_to_utf16(row.chosen)) << row.name;
  }
}

// Mixes numbers, numeric text, words, null and missing distances, since comparing such values
// inconsistently could lose an entity or upset the ordering. The fixed seed makes each run draw
// the same lists.
TEST(HostileChoice, TextDistancesKeepEveryHostile) {
  std::mt19937 random(53);
  const char* distances[] = {"5", "\"near\"", "null", "", "40", "\"30\""};
  for (int round = 0; round < 100; ++round) {
    // A deque keeps the addresses of its elements valid while more are appended. With a vector,
    // growth would leave the pointers already stored in list dangling.
    std::deque<Json> entities;
    EntityList list;
    const std::size_t count = 1 + random() % 30;
    for (std::size_t i = 0; i < count; ++i) {
      std::string text = R"({"tags": ["enemy"], "threat": )" + std::to_string(random() % 3);
      // An empty entry in the table stands for a missing distance, so the member is left out
      // altogether; the closing brace is added afterwards in both cases.
      if (const char* d = distances[random() % std::size(distances)]; *d) text += std::string(R"(, "distance": )") + d;
      entities.push_back(parse(text + "}"));
      list.push_back(&entities.back());
    }
    const Json* chosen = closest_live_hostile(list);
    // Each entity is hostile and none is marked dead, so some choice must exist. A null result is
    // not in the list and fails here too.
    EXPECT_NE(std::find(list.begin(), list.end(), chosen), list.end());
  }
}

TEST(HostileChoice, GenericHostilePhrases) {
  struct Row {
    const char16_t* text;
    bool generic;
  };
  // A phrase is generic when it has a word for an enemy and otherwise just filler. "The" or
  // "nearby" alone lacks the enemy word, and "big" in "the big enemy" describes a particular one.
  const Row rows[] = {{u"the enemy", true},   {u"Enemies nearby", true},  {u"that threat", true},
                      {u"the", false},        {u"nearby", false},         {u"the big enemy", false},
                      {u"enemy's", false},    {u"", false},               {u"attackers", true}};
  for (const Row& row : rows) EXPECT_EQ(is_generic_hostile_phrase(row.text), row.generic) << utf8(row.text);
}

TEST(FocusAdmission, DistantGoToAndPointedLocations) {
  Turn turn(R"({"companion": {"id": "quorin"}, "player": {"name": "Ada"}})");
  const Json go = parse(R"({"action": "dog_go_to"})");
  struct Row {
    const char* name;
    const char* candidate;
    bool go_to, distant;
    const char* admitted_id;  // "" for none
    bool rejected;
  };
  // For a distant go-to, a candidate closer than 150 is dropped: 149.9 goes, 150 stays. Numeric
  // text such as "20" counts as a distance, while empty, null or wordy values cannot be judged and
  // pass. Near drops are not recorded as rejected, so the last column is false throughout.
  const Row rows[] = {
      {"point at 149.9 dropped unrecorded", R"({"id": "vr:point:1", "distance": 149.9})", true, true, "", false},
      {"point at 150 kept", R"({"id": "vr:point:1", "distance": 150})", true, true, "surface:vr-point:1", false},
      {"point near for go here", R"({"id": "VR:Point:17", "distance": 3})", true, false, "surface:vr-point:17", false},
      {"empty distance passes", R"({"id": "spot", "distance": ""})", true, true, "spot", false},
      {"null distance passes", R"({"id": "spot", "distance": null})", true, true, "spot", false},
      {"text distance passes", R"({"id": "spot", "distance": "far"})", true, true, "spot", false},
      {"numeric text distance drops", R"({"id": "spot", "distance": "20"})", true, true, "", false},
      {"without go-to the id stays", R"({"id": "vr:point:17"})", false, false, "vr:point:17", false},
  };
  for (const Row& row : rows) {
    const Json step = row.go_to ? go : parse(R"({"action": ""})");
    FocusAdmission admission(turn.request, &step, row.go_to, row.distant);
    const Json candidate = parse(row.candidate);
    const Json* admitted = admission.admit_focus_surface(&candidate);
    EXPECT_EQ(utf8(member_text(admitted, "id")), row.admitted_id) << row.name;
    EXPECT_EQ(!admission.rejected.empty(), row.rejected) << row.name;
    // A different address means that the point was admitted as a rewritten copy with a surface id.
    // The request owns that copy in its records, which is why the pointer stays usable after the
    // call, and targetEntityId must repeat the new id.
    if (admitted != nullptr && admitted != &candidate) {
      EXPECT_EQ((*admitted)["targetEntityId"], (*admitted)["id"]) << row.name;
      EXPECT_EQ(admitted, &turn.request.records.back()) << row.name;
    }
  }
}

TEST(FocusAdmission, NamesAndRejections) {
  Turn turn(R"({"companion": {"id": "quorin"}, "player": {"name": "Ada"}})");
  const Json go = parse(R"({"action": "dog_go_to"})");
  const Json eat = parse(R"({"action": "dog_eat"})");
  FocusAdmission distant(turn.request, &go, true, true);
  // Neither name counts: the hexadecimal text is not accepted as a name and the one under raw is
  // empty. The candidate is dropped without being recorded. The next one passes because a real
  // name is found under raw.
  const Json nameless = parse(R"({"id": "o1", "kind": "Object", "name": "0x0001A2B3", "raw": {"name": ""}})");
  EXPECT_EQ(distant.admit_focus_entity(&nameless), nullptr);
  EXPECT_TRUE(distant.rejected.empty());
  const Json named = parse(R"({"id": "o2", "kind": "object", "raw": {"name": "Old Well"}})");
  EXPECT_EQ(distant.admit_focus_entity(&named), &named);

  FocusAdmission eating(turn.request, &eat, false, false);
  const Json rock = parse(R"({"id": "rock", "kind": "object"})");
  const Json dog = parse(R"({"id": "quorin", "kind": "actor"})");
  // Recognised as the player by name, since the id p1 appears nowhere in the turn.
  const Json ada = parse(R"({"id": "p1", "name": "Ada", "kind": "actor"})");
  const Json apple = parse(R"({"id": "apple", "kind": "item", "tags": ["food"]})");
  EXPECT_EQ(eating.admit_focus_entity(&rock), nullptr);
  EXPECT_EQ(eating.admit_focus_entity(&dog), nullptr);
  EXPECT_EQ(eating.admit_focus_entity(&ada), nullptr);
  EXPECT_EQ(eating.admit_focus_entity(&apple), &apple);
  // The rock lacks the food tag and is recorded as rejected for eating. The companion and the
  // player are refused as well but leave no record, so a later step reading this list would see
  // the rock alone.
  EXPECT_EQ(eating.rejected, (EntityList{&rock}));
}

TEST(PronounAgreement, ReferentsAndMismatches) {
  Turn turn(R"({"companion": {"id": "quorin"}, "player": {"name": "Ada"}})");
  const PronounAgreement her = make_pronoun_agreement(u"her", u"actor", u"singular", u"female");
  const PronounAgreement it = make_pronoun_agreement(u"it", u"object", u"singular", u"");
  EXPECT_TRUE(her.wants_person);
  EXPECT_FALSE(it.wants_person);
  // From a target hint: "her" names a woman; no hint wants nobody in particular.
  const Json her_hint = parse(R"({"text": "her", "kind": "pronoun"})");
  const PronounAgreement from_hint = pronoun_agreement(&her_hint);
  EXPECT_EQ(from_hint.word, u"her");
  EXPECT_EQ(from_hint.gender, u"female");
  EXPECT_TRUE(from_hint.wants_person);
  EXPECT_FALSE(pronoun_agreement(nullptr).wants_person);
  const Json look = parse(R"({"intent": "look"})");
  const Json attack = parse(R"({"intent": "attack"})");
  struct Row {
    const char* name;
    const char* entity;
    bool her_fits, it_fits, her_attack_fits, it_mismatch;
  };
  // An actor with no known gender fits "her". An unrecognised value such as "f" is skipped and the
  // tag decides, so the male tag rules that actor out. Dead entities can be looked at but not
  // attacked. The mismatch column is stricter than the fit: a chair fits "it" yet counts as a
  // mismatch, and just the three living actors who are neither companion nor player pass.
  const Row rows[] = {
      {"a chair", R"({"id": "chair", "kind": "furniture"})", false, true, false, true},
      {"a corpse of gender Female", R"({"id": "c1", "kind": "corpse", "gender": "Female"})", true, true, false, true},
      {"a corpse tagged man", R"({"id": "c2", "kind": "corpse", "tags": ["man"]})", false, true, false, true},
      {"an actor without gender", R"({"id": "a1", "kind": "actor"})", true, true, true, false},
      {"a woman by sex", R"({"id": "a2", "kind": "actor", "sex": "female"})", true, true, true, false},
      {"gender f is not known; tag decides", R"({"id": "a3", "kind": "actor", "gender": "f", "tags": ["male"]})", false, true, false, false},
      {"a dead actor", R"({"id": "a4", "kind": "actor", "isAlive": false})", true, true, false, true},
      {"the companion", R"({"id": "quorin", "kind": "actor"})", false, false, false, true},
      {"the player", R"({"id": "p", "name": "Ada", "kind": "actor"})", false, false, false, true},
  };
  for (const Row& row : rows) {
    const Json entity = parse(row.entity);
    EXPECT_EQ(pronoun_referent_fits(turn.request, &look, her, &entity), row.her_fits) << row.name;
    EXPECT_EQ(pronoun_referent_fits(turn.request, &look, it, &entity), row.it_fits) << row.name;
    EXPECT_EQ(pronoun_referent_fits(turn.request, &attack, her, &entity), row.her_attack_fits) << row.name;
    EXPECT_EQ(is_pronoun_mismatch(turn.request, it, &entity), row.it_mismatch) << row.name;
  }
  // The strategy is a JSON string, so its dump includes the quotation marks.
  EXPECT_EQ(discourse_target_strategy().dump(), "\"discourseTarget\"");
}

TEST(PronounAgreement, CandidateOrder) {
  Turn turn(R"({"companion": {"id": "quorin"}})");
  const Json friendly = parse(R"({"id": "f", "kind": "actor", "distance": 5})");
  const Json hostile = parse(R"({"id": "h", "kind": "actor", "tags": ["enemy"], "distance": 40})");
  const Json e1 = parse(R"({"id": "e1", "kind": "actor", "tags": ["enemy"], "threat": 0.2})");
  const Json e2 = parse(R"({"id": "e2", "kind": "actor", "tags": ["enemy"], "threat": 0.7})");
  const Json e3 = parse(R"({"id": "e3", "kind": "actor", "tags": ["enemy"], "threat": 0.7})");
  const Json dog = parse(R"({"id": "quorin", "kind": "actor"})");
  EntityList list = {&friendly, &dog, &e1, &hostile, &e2, &e3};
  const PronounAgreement them = make_pronoun_agreement(u"them", u"", u"plural", u"");
  // Like std::remove, the filter moves the kept pointers forward and returns the new end; without
  // the erase, leftover entries would stay in the list and be sorted with the rest. The companion
  // is the one dropped here.
  list.erase(remove_pronoun_mismatches(turn.request, them, list.begin(), list.end()), list.end());
  order_pronoun_candidates(list.begin(), list.end());
  // Hostility comes before nearness: the friendly actor at distance 5 ends up behind the enemy at
  // 40 and behind those without a distance. Among the latter, threat 0.7 precedes 0.2, and the
  // tied e2 and e3 keep their order.
  EXPECT_EQ(list, (EntityList{&hostile, &e2, &e3, &e1, &friendly}));
}

}  // namespace
}  // namespace quorin::game::grounding
