#include "life/life_state.h"
#include "life_test_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::read_fixture;
using testing::TestClock;

constexpr double kFarFuture = 4102444800000;

TEST(LifePersistence, FreshLifeFromEmptyOrUnusableText) {
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows{
      {"empty", ""},
      {"not JSON", "{\"wants\": ["},
      {"array", "[{\"wants\":[]}]"},
      {"comment", "{/* c */ \"wants\": [{\"id\": \"a\"}]}"},
      {"invalid UTF-8", "{\"wants\": [{\"id\": \"\xFF\"}]}"},
      {"nested deeper than the limit", "{\"dispositions\":[{\"metadata\":{\"x\":" + std::string(600, '[') +
                                           std::string(600, ']') + "}}]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    const LifeState life = LifeState::load(clock.callback(), {}, row.text);
    EXPECT_TRUE(life.wants.empty());
    EXPECT_TRUE(life.dispositions.empty());
    EXPECT_EQ(life.next_seq, 1u);
    EXPECT_EQ(life.world_context.dump(), R"({"objects":{"nearby":[]}})");
    EXPECT_EQ(life.to_json_text(), R"({"wants":[],"encounters":[],"evidence":[],"dispositions":[]})");
  }
  const std::string shallow =
      "{\"dispositions\":[{\"metadata\":{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}}]}";
  EXPECT_EQ(LifeState::load({}, {}, shallow).dispositions.size(), 1u);
}

TEST(LifePersistence, OddTypesLoadAsTheirStoredMeaning) {
  TestClock clock;
  const LifeState life = LifeState::load(clock.callback(), {}, read_fixture("odd_types.json"));
  ASSERT_EQ(life.wants.size(), 4u);
  const LifeRecord& odd = life.wants[0];
  EXPECT_EQ(odd.id, "7");
  EXPECT_EQ(odd.status, "pending");
  EXPECT_EQ(odd.created, 12);
  EXPECT_EQ(odd.ready, 1);
  EXPECT_EQ(odd.attempts, 2);
  EXPECT_EQ(odd.retry_at, 0);
  EXPECT_FALSE(odd.request.has_value());
  EXPECT_TRUE(odd.engine.is_object() && odd.engine.empty());
  EXPECT_EQ(odd.seq, 1u);

  EXPECT_EQ(life.wants[2].created, 0);                  // null
  EXPECT_EQ(life.wants[3].created, 0);                  // "abc"
  EXPECT_EQ(life.wants[2].attempts, INT32_MIN);         // saturated
  ASSERT_EQ(life.encounters.size(), 2u);
  EXPECT_EQ(life.encounters[1].seq, 6u);               // wants, then encounters, then evidence
  ASSERT_EQ(life.evidence.size(), 2u);                  // duplicates are not removed here
  EXPECT_EQ(life.evidence[1].at, 0);
  EXPECT_EQ(life.evidence[1].seq, 8u);
  EXPECT_EQ(life.next_seq, 9u);

  // Both stored familiarities share one key and fold into the first.
  ASSERT_EQ(life.dispositions.size(), 1u);
  EXPECT_EQ(life.dispositions[0].first, "familiarity:activity:ritual:ball.kicked:p:t1");
  EXPECT_EQ(life.dispositions[0].second["strength"], 0.7);
  EXPECT_EQ(life.dispositions[0].second["metadata"]["evidenceCount"], 3);

  // Knowledge is rebuilt: the circle's smell gives no entry but is the focus.
  EXPECT_EQ(life.knowledge_focus, "t6");
  ASSERT_EQ(life.knowledge.size(), 1u);
  EXPECT_EQ(life.knowledge[0]["id"], "t1:motion");
  EXPECT_FALSE(life.last_observation.has_value());
}

TEST(LifePersistence, WantsLeftRunningWaitAgain) {
  TestClock clock;
  const LifeState life = LifeState::load(clock.callback(), {}, read_fixture("odd_types.json"));
  const LifeRecord& run = life.wants[1];
  EXPECT_EQ(run.status, "pending");
  EXPECT_EQ(run.reason, "session interrupted");
  EXPECT_FALSE(run.request.has_value());
  EXPECT_EQ(run.retry_at, clock.now() + 45000);
  EXPECT_EQ(run.engine.dump(),
            R"({"current":null,"deferred":[{"id":"intention:w-run:20","ruleId":"w-run","action":"B","targetId":"",)"
            R"("state":"deferred","expiresAt":4102444800000.0,"reactivateAfterAt":)" +
                OrderedJson(clock.now() + 45000).dump() +
                R"(,"reactivation":{"kind":"target_visible"}}],"dispatchSeq":3.0})");

  const LifeRecord& empty_book = life.wants[2];
  EXPECT_EQ(empty_book.status, "pending");
  EXPECT_EQ(empty_book.reason, "session interrupted");
  EXPECT_EQ(empty_book.engine.dump(), R"({"current":null,"deferred":[],"dispatchSeq":0.0})");

  // Expired before the restart: left running for the next expiry pass.
  EXPECT_EQ(life.wants[3].status, "running");
  EXPECT_EQ(life.wants[3].request, "reply-11");
}

TEST(LifePersistence, MalformedIntentionBooksLoadWithoutThrowing) {
  TestClock clock;
  const LifeState life = LifeState::load(clock.callback(), {}, read_fixture("malformed_book.json"));
  ASSERT_EQ(life.wants.size(), 2u);
  EXPECT_EQ(life.wants[0].status, "pending");
  EXPECT_EQ(life.wants[0].engine.dump(), R"({"current":null,"deferred":[{"id":"kept"}],"dispatchSeq":2.0})");
  EXPECT_EQ(life.wants[1].status, "pending");
  EXPECT_EQ(life.wants[1].engine.dump(), R"({"current":null,"deferred":[],"dispatchSeq":0.0})");
  EXPECT_NO_THROW((void)life.to_json_text());
}

TEST(LifePersistence, LoadSaveLoadKeepsTheText) {
  TestClock clock;
  const LifeState first = LifeState::load(clock.callback(), {}, read_fixture("odd_types.json"));
  const std::string saved = first.to_json_text();
  clock.advance(60000);
  const LifeState second = LifeState::load(clock.callback(), {}, saved);
  EXPECT_EQ(second.to_json_text(), saved);
  ASSERT_EQ(second.wants.size(), first.wants.size());
  for (std::size_t i = 0; i < first.wants.size(); ++i) EXPECT_EQ(second.wants[i].seq, first.wants[i].seq);
}

TEST(LifePersistence, StoredFormatOfANewWant) {
  TestClock clock;
  clock.set(1000);
  LifeState life(clock.callback(), [] { return std::string("summoning:abc"); });
  life.accept_act({{"F", "t1", "quiet"}}, "native:1", u"mood=calm\nt1=ball\n");
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k1"}});
  life.note_evidence("result:r1");
  EXPECT_EQ(life.to_json_text(),
            R"({"wants":[{"id":"summoning:abc","code":"F","target":"t1","trigger":"quiet","status":"pending",)"
            R"("source":"native:1","created":1000.0,"expires":86401000.0,"ready":1,"attempts":0,"retry_at":0.0,)"
            R"("request":null,"reason":"","engine":{}}],)"
            R"("encounters":[{"target":"t1","sense":"motion","first_at":1000.0,"last_at":1000.0,"source":"k1"}],)"
            R"("evidence":[{"id":"result:r1","at":1000.0}],"dispositions":[]})");
}

TEST(LifePersistence, BrokenByteSequencesNeverBreakTheSave) {
  TestClock clock;
  LifeState life(clock.callback(), [] { return std::string("id-\xC3"); });
  life.accept_act({{"B", "-", "quiet"}}, "native:\xFF\xFE", u"");
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k\xE2\x82"}});
  life.observe_event(OrderedJson{{"kind", "bowl.filled"}, {"id", "\xED\xA0\x80"}});  // an encoded lone surrogate
  life.note_evidence("result:\x80");
  life.merge_disposition(OrderedJson{{"subject", {{"id", "t1"}, {"name", "ball"}}},
                                     {"metadata", {{"note\xFF", "bad \xC0\xAF"}}}});
  std::string saved;
  ASSERT_NO_THROW(saved = life.to_json_text());
  const LifeState again = LifeState::load(clock.callback(), {}, saved);
  EXPECT_EQ(again.to_json_text(), saved);
  ASSERT_EQ(again.wants.size(), 1u);
  EXPECT_EQ(again.encounters.size(), 2u);
  EXPECT_EQ(again.dispositions.size(), 1u);
}

TEST(LifePersistence, ResetKeepsTheSequence) {
  TestClock clock;
  LifeState life(clock.callback());
  life.accept_act({{"B", "-", "quiet"}}, "s", u"");
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k1"}});
  life.set_nearby_objects(u"t1=ball");
  life.merge_disposition(OrderedJson{{"subject", {{"id", "t1"}}}});
  const std::uint64_t seq = life.next_seq;
  life.reset();
  EXPECT_TRUE(life.wants.empty());
  EXPECT_TRUE(life.encounters.empty());
  EXPECT_TRUE(life.dispositions.empty());
  EXPECT_TRUE(life.knowledge.empty());
  EXPECT_EQ(life.knowledge_focus, "");
  EXPECT_FALSE(life.last_observation.has_value());
  EXPECT_EQ(life.world_context.dump(), R"({"objects":{"nearby":[]}})");
  life.accept_act({{"B", "-", "quiet"}}, "s", u"");
  EXPECT_EQ(life.wants[0].seq, seq);
  EXPECT_EQ(life.wants[0].id, std::to_string(seq));
}

}  // namespace
}  // namespace quorin::life
