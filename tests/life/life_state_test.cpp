/*
 * Checks the in-memory side of a life: which wants count as active, how evidence is kept unique,
 * and how encounters become knowledge. Records are mostly pushed straight into the public lists,
 * with sequence numbers drawn from next_seq by hand, so that times and ties can be chosen freely.
 * Rebuilding then ranks the encounters by recency, takes the newest one's target as the focus and
 * makes entries from those that have a sense text.
 */
#include "life/life_state.h"
#include "life_test_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

// Sets what the active filter looks at; seq is left for the caller, which matters where two wants
// share a creation time.
LifeRecord want(std::string id, std::string status, double created, double expires) {
  LifeRecord record;
  record.id = std::move(id);
  record.status = std::move(status);
  record.created = created;
  record.expires = expires;
  return record;
}

std::vector<std::string> ids(const std::vector<LifeRecord*>& wants) {
  std::vector<std::string> out;
  for (const LifeRecord* w : wants) out.push_back(w->id);
  return out;
}

TEST(LifeState, FreshStateAndHelpers) {
  const LifeState life;
  // Without a clock the time reads as 0.
  EXPECT_EQ(life.now(), 0);
  EXPECT_EQ(life.world_context.dump(), R"({"objects":{"nearby":[]}})");
  EXPECT_EQ(life.next_seq, 1u);
  EXPECT_EQ(life.to_json_text(), R"({"wants":[],"encounters":[],"evidence":[],"dispositions":[]})");

  const OrderedJson value = OrderedJson::parse(R"({"a":1,"b":[null,2]})");
  EXPECT_EQ(*find_member(value, "a"), 1);
  EXPECT_EQ(find_member(value, "A"), nullptr);
  EXPECT_EQ(find_member(OrderedJson::array(), "a"), nullptr);
  // A value that is present but no object counts as empty, so callers can look up members without
  // checking the type.
  EXPECT_TRUE(object_or_empty(find_member(value, "b")).empty());
  EXPECT_EQ(object_or_empty(&value).size(), 2u);
  // Array elements are joined by commas and null gives no text: [null,2] becomes ",2". Strings
  // keep their blanks.
  EXPECT_EQ(json_text_utf8(find_member(value, "b")), ",2");
  EXPECT_EQ(json_text_utf8(nullptr), "");
  EXPECT_EQ(json_text_utf8(OrderedJson(" x ")), " x ");
}

TEST(LifeState, ActiveWantsAreTheFourOldestLiveOnes) {
  TestClock clock;
  clock.set(1000);
  LifeState life(clock.callback());
  // At time 1000, "gone" is out because expires must lie after now, and "nan" because the
  // comparison is false. " pending" fails the exact status match. Of the six left, a, tie1, tie2
  // and b are oldest; c and late fall past four.
  const std::vector<LifeRecord> records{
      want("late", "pending", 60, 5000), want("a", "pending", 10, 5000),   want("tie1", "running", 20, 5000),
      want("tie2", "pending", 20, 5000), want("b", "pending", 30, 5000),   want("c", "pending", 40, 5000),
      want("gone", "pending", 1, 1000),  want("done", "completed", 1, 5000), want("nan", "pending", 1, std::nan("")),
      want("x", "cancelled", 1, 5000),   want("y", "abandoned", 1, 5000),  want("z", "expired", 1, 5000),
      want("spaced", " pending", 1, 5000)};
  for (LifeRecord record : records) {
    record.seq = life.next_seq++;
    life.wants.push_back(record);
  }
  EXPECT_EQ(ids(life.active_wants()), (std::vector<std::string>{"a", "tie1", "tie2", "b"}));

  // At time 0 the same strict comparison keeps expires 1 and drops expires 0.
  LifeState timeless;
  timeless.wants = {want("positive", "pending", 0, 1), want("zero", "pending", 0, 0)};
  EXPECT_EQ(ids(timeless.active_wants()), (std::vector<std::string>{"positive"}));
}

TEST(LifeState, EvidenceIsRecordedOnce) {
  TestClock clock;
  LifeState life(clock.callback());
  EXPECT_TRUE(life.note_evidence("result:r1"));
  clock.advance(5);
  // The repeat returns false, keeps the first time and uses no sequence number, so the next record
  // gets 2.
  EXPECT_FALSE(life.note_evidence("result:r1"));
  EXPECT_TRUE(life.note_evidence("ritual:k1"));
  ASSERT_EQ(life.evidence.size(), 2u);
  EXPECT_EQ(life.evidence[0].at, clock.now() - 5);
  EXPECT_EQ(life.evidence[0].seq, 1u);
  EXPECT_EQ(life.evidence[1].seq, 2u);
  EXPECT_EQ(life.next_seq, 3u);
}

TEST(Knowledge, RankingFocusAndEntries) {
  TestClock clock;
  LifeState life(clock.callback());
  life.rebuild_knowledge();
  EXPECT_TRUE(life.knowledge.empty());
  EXPECT_EQ(life.knowledge_focus, "");

  // Pushing directly skips the rebuild that record_encounter performs, so the test calls it
  // itself.
  const auto add = [&](std::string target, std::string sense, double last_at, std::string source) {
    life.encounters.push_back({std::move(target), std::move(sense), 0, last_at, std::move(source), life.next_seq++});
  };
  add("t5", "smell", 100, "  e1 ");
  add("t0", "touch", 200, "");
  add("t6", "smell", 300, "e3");  // the circle has no smell: no entry, still the focus
  add("t1", "motion", 200, "e4");
  life.rebuild_knowledge();
  EXPECT_EQ(life.knowledge_focus, "t6");
  std::vector<std::string> entry_ids;
  for (const auto& entry : life.knowledge) entry_ids.push_back(entry["id"]);
  // t0 and t1 share time 200 and keep the order they were added; t5 at 100 comes last.
  EXPECT_EQ(entry_ids, (std::vector<std::string>{"t0:touch", "t1:motion", "t5:smell"}));
  // The empty source of t0 is replaced by "knowledge", while the blanks around e1 are trimmed.
  EXPECT_EQ(life.knowledge[0].dump(),
            R"({"id":"t0:touch","domain":"objects","topic":"chew object / bone",)"
            R"("text":"A hard bone, small enough to carry in your mouth.","confidence":0.75,"source":"knowledge",)"
            R"("tags":["t0"],"metadata":{"target":"t0","sense":"touch"}})");
  EXPECT_EQ(life.knowledge[2]["source"], "e1");

  // A refreshed encounter moves to the front and becomes the focus.
  clock.set(1000);
  life.record_encounter("t5", "smell", "e5");
  EXPECT_EQ(life.knowledge_focus, "t5");
  EXPECT_EQ(life.knowledge[0]["id"], "t5:smell");
  EXPECT_EQ(life.knowledge[0]["source"], "e5");
}

TEST(Knowledge, OnlyTheThirtyTwoMostRecentEncountersCount) {
  LifeState life;
  for (int i = 0; i < 40; ++i) {
    life.encounters.push_back({"t1", "motion", 0, static_cast<double>(i), "e" + std::to_string(i), life.next_seq++});
  }
  life.rebuild_knowledge();
  // The window keeps sources e39 down to e8, since 40 - 32 = 8. Rebuilding does not merge them,
  // although they share one target and sense.
  ASSERT_EQ(life.knowledge.size(), 32u);
  EXPECT_EQ(life.knowledge.front()["source"], "e39");
  EXPECT_EQ(life.knowledge.back()["source"], "e8");
}

}  // namespace
}  // namespace quorin::life
