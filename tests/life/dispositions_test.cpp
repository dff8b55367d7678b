/*
 * Checks how disposition records are normalised, keyed, merged and capped. normalize_disposition
 * turns loose JSON into a full record with defaults and clamped numbers, and disposition_key
 * derives the lower-case key of kind, subject kind and subject id. LifeState::merge_disposition
 * keeps one entry per such key in a list, updating an entry in place or appending a new one, and
 * drops the weakest when a 33rd arrives. Key spelling therefore decides whether two records meet
 * in one entry or stand side by side.
 */
#include "life/dispositions.h"
#include "life/life_state.h"
#include "life_test_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

OrderedJson record(std::string kind, OrderedJson subject, double strength, double confidence) {
  return OrderedJson{{"kind", kind}, {"subject", subject}, {"strength", strength}, {"confidence", confidence}};
}

// Keeps the list order, which the cap test depends on.
std::vector<std::string> keys_of(const LifeState& life) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : life.dispositions) keys.push_back(key);
  return keys;
}

TEST(Dispositions, NormalisationClampsAndDefaults) {
  const OrderedJson raw = OrderedJson::parse(
      R"({"kind":"preference","subject":{"type":"item","id":"T1","name":"ball"},"strength":1.7,"confidence":"0.8",
          "valence":-3,"extra":1})");
  const OrderedJson out = normalize_disposition(raw, 5000);
  // Comparing dumped text pins the order of members as well as their values. Strength 1.7 and
  // valence -3 are clamped to 1 and -1, the text "0.8" becomes a number, and the unknown member
  // extra is dropped. The id is built from the lower-case key while the subject keeps its T1.
  EXPECT_EQ(out.dump(),
            R"({"id":"preference:entity:t1","kind":"preference","subject":{"type":"item","id":"T1","name":"ball","tags":[]},)"
            R"("valence":-1.0,"strength":1.0,"confidence":0.8,"triggers":[],"learnedFrom":"","provenanceEventIds":[],)"
            R"("lastReinforcedAt":5000.0,"decayRate":0.0,"encounterDecay":0.0,"confidenceDecay":0.0,)"
            R"("minimumStrength":0.0,"minimumConfidence":0.0,"removeBelowStrength":0.0,"removeBelowConfidence":0.0,)"
            R"("metadata":{}})");

  struct Row {
    const char* name;
    const char* raw;
    const char* member;
    double expected;
  };
  // Missing and null differ: a missing confidence is 0.5 and a missing time is the 5000 passed in,
  // but null reads as 0 for both. Negative values are raised to 0 for strength and
  // minimumConfidence, while decayRate keeps its sign.
  const std::vector<Row> rows{
      {"zero strength", R"({"strength":0})", "strength", 0},
      {"negative strength", R"({"strength":-1})", "strength", 0},
      {"missing strength", R"({})", "strength", 0},
      {"missing confidence", R"({})", "confidence", 0.5},
      {"null confidence", R"({"confidence":null})", "confidence", 0},
      {"missing reinforcement time", R"({})", "lastReinforcedAt", 5000},
      {"null reinforcement time", R"({"lastReinforcedAt":null})", "lastReinforcedAt", 0},
      {"negative decay parameter", R"({"minimumConfidence":-2})", "minimumConfidence", 0},
      {"decay rate kept negative", R"({"decayRate":-2})", "decayRate", -2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(normalize_disposition(OrderedJson::parse(row.raw), 5000)[row.member].get<double>(), row.expected);
  }

  // A record that is not an object is treated like an empty one and yields the subject "unknown"
  // instead of failing.
  const OrderedJson odd = normalize_disposition(OrderedJson::parse("[1,2]"), 5000);
  EXPECT_EQ(disposition_key(odd), "preference:entity:unknown");
  EXPECT_EQ(odd["subject"].dump(), R"({"type":"entity","id":"unknown","name":"","tags":[]})");
}

TEST(Dispositions, SubjectKindsAndKeys) {
  struct Row {
    const char* name;
    const char* subject;
    const char* kind;
    const char* key;
  };
  // Types are matched with case, so "Place" falls back to entity while cell maps to place. Ids are
  // put in lower case for the key, and a subject without an id is keyed by its name.
  const std::vector<Row> rows{
      {"item tag named only", R"({"type":"item_tag","name":"Squeaky"})", "tag", "preference:tag:squeaky"},
      {"capital Place is an entity", R"({"type":"Place","id":"Yard"})", "entity", "preference:entity:yard"},
      {"cell is a place", R"({"type":"cell","id":"X"})", "place", "preference:place:x"},
      {"routine is an activity", R"({"type":"routine","id":"R:P"})", "activity", "preference:activity:r:p"},
      {"no type", R"({"id":"a"})", "entity", "preference:entity:a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const OrderedJson subject = OrderedJson::parse(row.subject);
    EXPECT_EQ(subject_kind(subject), row.kind);
    const OrderedJson out = normalize_disposition(OrderedJson{{"subject", subject}}, 0);
    EXPECT_EQ(disposition_key(out), row.key);
  }
  const OrderedJson tag = normalize_disposition(OrderedJson::parse(R"({"subject":{"type":"item_tag","name":"Squeaky"}})"), 0);
  // A tag subject borrows its name as id and lists the lower-case name among its own tags.
  EXPECT_EQ(tag["subject"].dump(), R"({"type":"item_tag","id":"Squeaky","name":"Squeaky","tags":["squeaky"]})");
  // Without normalising first, a missing kind gives "disposition" in the key, not the "preference"
  // that normalize_disposition fills in.
  EXPECT_EQ(disposition_key(OrderedJson::object()), "disposition:entity:unknown");
}

TEST(Dispositions, DistinctTextsAndEventIds) {
  const OrderedJson texts = OrderedJson::parse(R"(["Ball","ball"," ", 3, "BALL", "bone", null])");
  // The first spelling wins, so "ball" and "BALL" fold into "Ball". Blank text and null are
  // dropped, and the number 3 becomes text.
  EXPECT_EQ(distinct_texts(&texts, std::nullopt).dump(), R"(["Ball","3","bone"])");
  // The limit counts texts kept, not inputs read: "ball" and the blank between "Ball" and 3 use up
  // no place.
  EXPECT_EQ(distinct_texts(&texts, 2).dump(), R"(["Ball","3"])");
  const OrderedJson not_array = "Ball";
  EXPECT_EQ(distinct_texts(&not_array, std::nullopt).dump(), "[]");

  OrderedJson ids = OrderedJson::array();
  // Gives e0 to e34 and then e0 to e4 again. Of the 35 distinct ids the last 32 stay, so e3 leads.
  // Repeats keep their first position; otherwise e4 would be at the back.
  for (int i = 0; i < 40; ++i) ids.push_back("e" + std::to_string(i % 35));
  const OrderedJson kept = distinct_event_ids(&ids);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), "e3");
  EXPECT_EQ(kept.back(), "e34");
}

TEST(Dispositions, MergesByKindOfSubject) {
  struct Row {
    const char* name;
    std::vector<const char*> records;  // merged in order
    std::vector<std::string> keys;
    const char* subject_name;  // name of the first entry's subject, if any
  };
  // A machine id without a readable name cannot create an entry, though it can update one that
  // exists, whose subject then stays as it was. Ids starting with impact: or surface: create
  // nothing even when named. The non-object record does create an entry, with an empty name.
  const std::vector<Row> rows{
      {"named subject", {R"({"subject":{"id":"t1","name":"ball"}})"}, {"preference:entity:t1"}, "ball"},
      {"unnamed machine id dropped", {R"({"subject":{"id":"skyrim:ref:0001A2B3"}})"}, {}, nullptr},
      {"readable base name repairs the name",
       {R"({"subject":{"id":"skyrim:ref:0001A2B3","baseName":"Old Lantern"}})"},
       {"preference:entity:skyrim:ref:0001a2b3"},
       "Old Lantern"},
      {"machine base name does not",
       {R"({"subject":{"id":"skyrim:ref:0001A2B3","baseName":"0001A2B3"}})"}, {}, nullptr},
      {"unnamed updates an existing entry and keeps its subject",
       {R"({"subject":{"id":"skyrim:ref:0001A2B3","baseName":"Old Lantern"},"strength":0.2})",
        R"({"subject":{"id":"SKYRIM:REF:0001A2B3"},"strength":0.9})"},
       {"preference:entity:skyrim:ref:0001a2b3"},
       "Old Lantern"},
      {"impact point never creates", {R"({"subject":{"id":"impact:1,2","name":"rock"}})"}, {}, nullptr},
      {"surface point never creates", {R"({"subject":{"id":"surface:floor:3","name":"floor"}})"}, {}, nullptr},
      {"non-object record", {"17"}, {"preference:entity:unknown"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    LifeState life(clock.callback());
    for (const char* raw : row.records) life.merge_disposition(OrderedJson::parse(raw));
    EXPECT_EQ(keys_of(life), row.keys);
    // Rows that expect no entry have a null name, and the emptiness check protects the index if a
    // merge unexpectedly stored nothing.
    if (row.subject_name != nullptr && !life.dispositions.empty()) {
      EXPECT_EQ(life.dispositions[0].second["subject"]["name"], row.subject_name);
    }
  }
}

TEST(Dispositions, MergeTakesNewerNumbersAndUnionsTheRest) {
  TestClock clock;
  LifeState life(clock.callback());
  OrderedJson first = OrderedJson::parse(
      R"({"id":"mine","subject":{"id":"t1","name":"ball"},"strength":0.2,"learnedFrom":"play",
          "metadata":{"a":1,"b":2}})");
  OrderedJson triggers = OrderedJson::array();
  for (int i = 0; i < 15; ++i) triggers.push_back("t" + std::to_string(i));
  first["triggers"] = triggers;
  OrderedJson ids = OrderedJson::array();
  for (int i = 0; i < 30; ++i) ids.push_back("old" + std::to_string(i));
  first["provenanceEventIds"] = ids;
  life.merge_disposition(first);

  // Moves time on so that lastReinforcedAt can only match if the second merge refreshed it.
  clock.advance(1000);
  const OrderedJson second = OrderedJson::parse(
      R"({"id":"theirs","subject":{"id":"T1","name":"ball"},"strength":0.6,"confidence":0.9,"learnedFrom":"",
          "triggers":["T3","Ball","bone"],"provenanceEventIds":["n1","n2","n3","n4","n5"],"metadata":{"b":3,"c":4}})");
  life.merge_disposition(second);

  ASSERT_EQ(life.dispositions.size(), 1u);
  const OrderedJson& merged = life.dispositions[0].second;
  // Records with T1 and t1 share one key, so the entry stays single and keeps the id it was first
  // given.
  EXPECT_EQ(merged["id"], "mine");
  EXPECT_EQ(merged["strength"], 0.6);
  EXPECT_EQ(merged["confidence"], 0.9);
  // An empty learnedFrom does not erase the stored one.
  EXPECT_EQ(merged["learnedFrom"], "play");
  EXPECT_EQ(merged["lastReinforcedAt"], clock.now());
  // 15 stored triggers, "T3" repeats "t3" ignoring case, "Ball" is the 16th, "bone" is lost.
  ASSERT_EQ(merged["triggers"].size(), 16u);
  EXPECT_EQ(merged["triggers"].back(), "Ball");
  ASSERT_EQ(merged["provenanceEventIds"].size(), 32u);
  // 30 stored ids and 5 new ones make 35, and the oldest three fall out, leaving old3 in front.
  // Triggers work the other way round: they keep the first 16 and lose the newest.
  EXPECT_EQ(merged["provenanceEventIds"].front(), "old3");
  EXPECT_EQ(merged["provenanceEventIds"].back(), "n5");
  // Metadata is merged member by member: b takes the new value, a survives and c is added.
  EXPECT_EQ(merged["metadata"].dump(), R"({"a":1,"b":3,"c":4})");
}

TEST(Dispositions, CapRemovesTheWeakestThenOldestThenEarliest) {
  struct Row {
    const char* name;
    double weak_strength[3];     // entries 0, 1 and 2 before the 33rd arrives
    double reinforced[3];
    std::string removed;
  };
  const std::vector<Row> rows{
      {"smallest weight goes", {0.2, 0.1, 0.3}, {1, 1, 1}, "preference:entity:s1"},
      {"equal weights: oldest reinforcement goes", {0.1, 0.1, 0.1}, {5, 3, 4}, "preference:entity:s1"},
      {"full tie: earliest in the list goes", {0.1, 0.1, 0.1}, {2, 2, 2}, "preference:entity:s0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    LifeState life(clock.callback());
    for (int i = 0; i < 32; ++i) {
      // Confidence is 1 throughout, so strength alone separates the weights. The i < 3 test also
      // keeps the index inside the three-element arrays.
      OrderedJson raw = record("preference", {{"id", "s" + std::to_string(i)}}, i < 3 ? row.weak_strength[i] : 0.9, 1);
      raw["lastReinforcedAt"] = i < 3 ? row.reinforced[i] : 10;
      life.merge_disposition(raw);
    }
    // At 0.5 the newcomer outweighs the first three entries in each row, so the cap has to remove
    // one of those and not the new arrival.
    OrderedJson newcomer = record("preference", {{"id", "new"}}, 0.5, 1);
    life.merge_disposition(newcomer);
    const auto keys = keys_of(life);
    ASSERT_EQ(keys.size(), 32u);
    EXPECT_EQ(std::find(keys.begin(), keys.end(), row.removed), keys.end());
    EXPECT_EQ(keys.back(), "preference:entity:new");
    // The survivors keep their list order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end() - 1, [](const std::string& a, const std::string& b) {
      // Skips the colon and the letter s to compare numbers, since as text s10 would sort before
      // s9. The range stops short of the last key because "new" holds no number and stoi would
      // throw.
      return std::stoi(a.substr(a.rfind(':') + 2)) < std::stoi(b.substr(b.rfind(':') + 2));
    }));
  }
}

}  // namespace
}  // namespace quorin::life
