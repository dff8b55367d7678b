/*
 * Checks the life of wants in LifeState, from acceptance to pruning, along with the events and
 * world blocks around them. accept_act turns an act into a pending record if its letter, target
 * and trigger fit and the world block declares the target. Later calls make the record ready,
 * defer, cancel or expire it, and finished ones are pruned. observe_event stores the last
 * observation, readies waiting wants and records encounters, while set_nearby_objects reads a
 * world block into world_context. Several tests move the clock exactly onto an expiry time to
 * check that boundary.
 */
#include "life/life_state.h"
#include "life_test_clock.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

// Every slot and a nearby item declared on lines after the first.
constexpr std::u16string_view kBlock =
    u"mood=calm\nt0=bone\nt1=ball\nt2=bowl\nt3=water\nt4=castle\nt5=tree\nt6=circle\nt7=ribbon\nt8=bacon\ni12=lamp\n";

// Letters, targets and triggers are compared with case. Which targets fit depends on the letter: F
// refuses t2 while E takes it, Z needs t4, B accepts only "-", and Y takes either "-" or t4. A
// declaration on the block's first line does not count, which is why kBlock opens with a mood
// line.
TEST(Wants, AcceptedLettersAndTargets) {
  struct Row {
    const char* name;
    JarAct act;
    std::u16string_view block;
    bool accepted;
  };
  // The ribbon and bacon rows are refused although kBlock declares t7 and t8, so being declared is
  // not enough.
  const std::vector<Row> rows{
      {"fetch bone", {"F", "t0", "quiet"}, kBlock, true},
      {"pick up ball", {"P", "t1", "meal"}, kBlock, true},
      {"fetch bowl", {"F", "t2", "quiet"}, kBlock, false},
      {"eat bowl", {"E", "t2", "meal"}, kBlock, true},
      {"drink water", {"R", "t3", "quiet"}, kBlock, true},
      {"pee tree", {"U", "t5", "quiet"}, kBlock, true},
      {"lie down", {"Y", "-", "quiet"}, kBlock, true},
      {"lie down in castle", {"Y", "t4", "quiet"}, kBlock, true},
      {"sleep without castle", {"Z", "-", "quiet"}, kBlock, false},
      {"sleep in castle", {"Z", "t4", "quiet"}, kBlock, true},
      {"hide", {"H", "-", "quiet"}, kBlock, true},
      {"hide at tree", {"H", "t5", "quiet"}, kBlock, true},
      {"dig", {"X", "-", "quiet"}, kBlock, true},
      {"dig at circle", {"X", "t6", "quiet"}, kBlock, false},
      {"bark", {"B", "-", "return"}, kBlock, true},
      {"bark at ball", {"B", "t1", "quiet"}, kBlock, false},
      {"wander", {"V", "-", "quiet"}, kBlock, true},
      {"paw at nothing", {"Q", "-", "quiet"}, kBlock, false},
      {"paw at ball", {"Q", "t1", "quiet"}, kBlock, false},
      {"look at item", {"L", "i12", "quiet"}, kBlock, true},
      {"look at slot", {"L", "t0", "quiet"}, kBlock, false},
      {"fetch item", {"F", "i12", "quiet"}, kBlock, false},
      {"item i alone", {"M", "i", "quiet"}, kBlock, false},
      {"item i1a", {"M", "i1a", "quiet"}, kBlock, false},
      {"item I12", {"M", "I12", "quiet"}, kBlock, false},
      {"ribbon", {"P", "t7", "quiet"}, kBlock, false},
      {"bacon", {"E", "t8", "quiet"}, kBlock, false},
      {"not a letter N", {"N", "-", "quiet"}, kBlock, false},
      {"stop C", {"C", "-", "quiet"}, kBlock, false},
      {"T", {"T", "-", "quiet"}, kBlock, false},
      {"lower case", {"f", "t0", "quiet"}, kBlock, false},
      {"two letters", {"FF", "t0", "quiet"}, kBlock, false},
      {"capital trigger", {"E", "t2", "Meal"}, kBlock, false},
      {"unknown trigger", {"E", "t2", "later"}, kBlock, false},
      {"slot on the first line only", {"F", "t1", "quiet"}, u"t1=ball\nmood=calm\n", false},
      {"slot after another line", {"F", "t1", "quiet"}, u"mood=calm\nt1=ball\n", true},
      {"item on the first line only", {"L", "i12", "quiet"}, u"i12=lamp\n", false},
      {"slot missing", {"F", "t1", "quiet"}, u"mood=calm\nt0=bone\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClock clock;
    LifeState life(clock.callback(), testing::counting_ids());
    life.accept_act({row.act}, "native:1", row.block);
    // ASSERT ends the test on a wrong count, because wants[0] below needs an element.
    ASSERT_EQ(life.wants.size(), row.accepted ? 1u : 0u);
    if (!row.accepted) continue;
    const LifeRecord& want = life.wants[0];
    EXPECT_EQ(want.id, "want-1");
    EXPECT_EQ(want.status, "pending");
    EXPECT_EQ(want.source, "native:1");
    EXPECT_EQ(want.created, clock.now());
    // 86,400,000 ms is 24 hours after creation.
    EXPECT_EQ(want.expires, clock.now() + 86400000);
    // "quiet" waits for no event, so the want is ready at once; the other triggers start at 0.
    EXPECT_EQ(want.ready, row.act.trigger == "quiet" ? 1 : 0);
    EXPECT_TRUE(want.engine.is_object() && want.engine.empty());
  }
}

// At most four wants may be live at once. Expired ones stay in the list with their status but no
// longer take up a place.
TEST(Wants, LiveLimitDuplicatesAndExpiry) {
  TestClock clock;
  LifeState life(clock.callback());
  life.accept_act({{"F", "t1", "quiet"}}, "s", kBlock);
  // The different trigger does not make this a new want.
  life.accept_act({{"F", "t1", "meal"}}, "s", kBlock);  // same code and target while live
  EXPECT_EQ(life.wants.size(), 1u);
  EXPECT_EQ(life.wants[0].id, "1");  // decimal sequence id without an id maker
  life.accept_act({{"F", "t0", "quiet"}}, "s", kBlock);
  life.accept_act({{"B", "-", "quiet"}, {"W", "-", "quiet"}}, "s", kBlock);  // only the first triple counts
  // Puts the fourth want's expiry 1000 ms after the first three, so they can expire while it stays
  // live.
  clock.advance(1000);
  life.accept_act({{"Y", "-", "quiet"}}, "s", kBlock);
  ASSERT_EQ(life.wants.size(), 4u);
  life.accept_act({{"H", "-", "quiet"}}, "s", kBlock);  // a fifth live want
  EXPECT_EQ(life.wants.size(), 4u);

  // Once the first three expired, the fifth gets in; the expired keep their reason.
  clock.set(life.wants[0].expires);
  life.accept_act({{"H", "-", "quiet"}}, "s", kBlock);
  ASSERT_EQ(life.wants.size(), 5u);
  // The clock stands exactly at `expires`, so that moment already counts as expired.
  EXPECT_EQ(life.wants[0].status, "expired");
  EXPECT_EQ(life.wants[3].status, "pending");
  // The live ones are the "Y" want and the "H" want just added; three expired records fill the
  // rest of the list.
  EXPECT_EQ(life.active_wants().size(), 2u);

  // An empty list does not even run the expiry pass.
  clock.set(life.wants[3].expires);
  life.accept_act({}, "s", kBlock);
  EXPECT_EQ(life.wants[3].status, "pending");
  life.accept_act({{"Q", "-", "quiet"}}, "s", kBlock);  // refused, but expiry ran
  EXPECT_EQ(life.wants[3].status, "expired");
}

TEST(Wants, CancelReviseAndDefer) {
  TestClock clock;
  LifeState life(clock.callback());
  life.accept_act({{"F", "t1", "quiet"}}, "turn-a", kBlock);
  life.accept_act({{"B", "-", "quiet"}}, "turn-b", kBlock);
  life.accept_act({{"W", "-", "quiet"}}, "turn-a", kBlock);
  // Statuses are set by hand to get one pending, one running and one finished want before the
  // calls below.
  life.wants[1].status = "running";
  life.wants[1].request = "req";
  life.wants[2].status = "completed";
  life.wants[2].reason = "done";

  // Only the pending want from turn-a is cancelled. wants[1] is running and came from turn-b, and
  // the finished wants[2] keeps its status and reason.
  life.revise_wants("turn-a");
  EXPECT_EQ(life.wants[0].status, "cancelled");
  EXPECT_EQ(life.wants[0].reason, "transcript revised");
  EXPECT_EQ(life.wants[1].status, "running");
  EXPECT_EQ(life.wants[2].status, "completed");
  EXPECT_EQ(life.wants[2].reason, "done");

  // Takes no source and reaches running wants too, clearing their request; a finished want still
  // keeps its own reason.
  life.cancel_wants();
  EXPECT_EQ(life.wants[1].status, "cancelled");
  EXPECT_EQ(life.wants[1].reason, "asked to stop");
  EXPECT_FALSE(life.wants[1].request.has_value());
  EXPECT_EQ(life.wants[2].reason, "done");

  life.accept_act({{"V", "-", "quiet"}}, "turn-c", kBlock);
  life.accept_act({{"D", "-", "quiet"}}, "turn-c", kBlock);
  life.wants[4].retry_at = clock.now() + 90000;
  // Sets the retry time to at least 45,000 ms from now without shortening a longer wait: the want
  // with no delay moves to 45,000, the one at 90,000 stays.
  life.defer_wants();
  EXPECT_EQ(life.wants[3].retry_at, clock.now() + 45000);
  EXPECT_EQ(life.wants[4].retry_at, clock.now() + 90000);

  // Without a clock the time is 0, so the stamps below are bare offsets.
  LifeState timeless;
  timeless.accept_act({{"V", "-", "quiet"}}, "s", kBlock);
  timeless.defer_wants();
  EXPECT_EQ(timeless.wants[0].retry_at, 45000);
  EXPECT_EQ(timeless.wants[0].expires, 86400000);
}

TEST(Wants, PruningKeepsTheNewestFinishedWantsAndEvidence) {
  TestClock clock;
  LifeState life(clock.callback());
  for (int i = 0; i < 34; ++i) {
    LifeRecord record;
    record.id = "w" + std::to_string(i);
    // This leaves 33 finished wants, one over the limit of 32. The pending w5 does not count
    // towards that limit and must survive.
    record.status = i == 5 ? "pending" : "completed";
    record.created = i < 2 ? 1 : 10 + i;  // w0 and w1 share the oldest creation time
    // A future expiry keeps w5 pending through the pass, so only pruning can shorten the list.
    record.expires = clock.now() + 1000;
    record.seq = life.next_seq++;
    life.wants.push_back(record);
  }
  for (int i = 0; i < 258; ++i) {
    // e0, e1 and e2 share the oldest time, but 258 entries are only two over the limit of 256. The
    // earliest added go first, so e0 and e1 are dropped and e2 stays.
    life.evidence.push_back({"e" + std::to_string(i), i < 3 ? 5.0 : 100.0 + i, life.next_seq++});
  }
  // One call prunes both the wants and the evidence.
  life.expire_wants();
  ASSERT_EQ(life.wants.size(), 33u);  // 32 finished and the live one
  EXPECT_EQ(life.wants[0].id, "w1");
  EXPECT_EQ(life.wants[4].id, "w5");
  ASSERT_EQ(life.evidence.size(), 256u);
  EXPECT_EQ(life.evidence[0].id, "e2");
  EXPECT_EQ(life.evidence.back().id, "e257");
}

TEST(Wants, JarEventsReadyWantsAndRecordEncounters) {
  TestClock clock;
  LifeState life(clock.callback());
  life.accept_act({{"F", "t1", "return"}}, "s", kBlock);
  life.accept_act({{"B", "-", "return"}}, "s", kBlock);
  // Running by hand, to show that the event readies only the pending want although both wait for
  // "return".
  life.wants[1].status = "running";
  EXPECT_EQ(life.wants[0].ready, 0);

  life.observe_event(OrderedJson{{"kind", "human.returned"}, {"id", "h1"}});
  EXPECT_EQ(life.wants[0].ready, 1);
  EXPECT_EQ(life.wants[1].ready, 0);
  ASSERT_TRUE(life.last_observation.has_value());
  EXPECT_EQ(life.last_observation->kind, "human.returned");
  EXPECT_EQ(life.last_observation->id, "h1");
  EXPECT_EQ(life.last_observation->at, clock.now());

  LifeState late(clock.callback());
  late.accept_act({{"F", "t1", "return"}}, "s", kBlock);
  // At its exact expiry time the want is no longer made ready by the event it waited for.
  clock.set(late.wants[0].expires);
  late.observe_event(OrderedJson{{"kind", "human.returned"}, {"id", "h2"}});
  EXPECT_EQ(late.wants[0].ready, 0);

  const double first = clock.now();
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k1"}});
  clock.advance(500);
  life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k2"}});
  // The second kick updates the first record: first_at stays, while last_at and source move to k2.
  // The earlier human.returned added no encounter.
  ASSERT_EQ(life.encounters.size(), 1u);
  EXPECT_EQ(life.encounters[0].target, "t1");
  EXPECT_EQ(life.encounters[0].sense, "motion");
  EXPECT_EQ(life.encounters[0].first_at, first);
  EXPECT_EQ(life.encounters[0].last_at, first + 500);
  EXPECT_EQ(life.encounters[0].source, "k2");
  EXPECT_EQ(life.knowledge_focus, "t1");

  // A numeric id is accepted and kept as the text "7".
  life.observe_event(OrderedJson{{"kind", "bowl.filled"}, {"id", 7}});
  EXPECT_EQ(life.encounters.back().sense, "sight");
  EXPECT_EQ(life.encounters.back().source, "7");
}

// An event needs a known kind and a usable id, and a numeric 0 is refused like an empty string.
// Music and stroke events pass but update only last_observation.
TEST(Wants, EventsThatChangeNothing) {
  struct Row {
    const char* name;
    const char* event;
    bool observed;
  };
  const std::vector<Row> rows{
      {"zero id", R"({"kind":"ball.kicked","id":0})", false},
      {"empty id", R"({"kind":"ball.kicked","id":""})", false},
      {"missing kind", R"({"id":"k"})", false},
      {"not an object", R"(["ball.kicked","k"])", false},
      {"unknown kind", R"({"kind":"ball.thrown","id":"k"})", false},
      {"music only observed", R"({"kind":"music.started","id":"m"})", true},
      {"stroke only observed", R"({"kind":"touch.stroked","id":"s"})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LifeState life;
    life.observe_event(OrderedJson::parse(row.event));
    EXPECT_EQ(life.last_observation.has_value(), row.observed);
    EXPECT_TRUE(life.encounters.empty());
    EXPECT_TRUE(life.wants.empty());
  }
  LifeState life;
  // Direct calls can be refused as well: neither t4 with "smell" nor the target t9 leaves a
  // record.
  life.record_encounter("t4", "smell", "x");
  life.record_encounter("t9", "sight", "x");
  EXPECT_TRUE(life.encounters.empty());
}

// Unlike in accept_act, a declaration on the first line counts. Of the six lines, t1 and b22 are
// kept, the latter cut at its semicolon; the others fall out for leading spaces, no digits, an
// empty name or a capital letter.
TEST(Wants, NearbyObjectsFromTheWorldBlock) {
  struct Row {
    const char* name;
    std::u16string_view block;
    const char* nearby;
  };
  const std::vector<Row> rows{
      {"six lines", u"t1=ball\nb22=red box;x\n  c3=cup\nd=no\ne4=\nA1=big\n",
       R"([{"id":"t1","name":"ball"},{"id":"b22","name":"red box"}])"},
      {"empty", u"", "[]"},
      {"carriage return stays in the name", u"t1=ball\r\nt2=bowl", R"([{"id":"t1","name":"ball\r"},{"id":"t2","name":"bowl"}])"},
      {"line separator ends a skipped line", u"x\u2028t1=ball", R"([{"id":"t1","name":"ball"}])"},
      {"digits to the end", u"t12", "[]"},
      {"sign at the end", u"t1=", "[]"},
      {"duplicates kept", u"t1=a\nt1=b", R"([{"id":"t1","name":"a"},{"id":"t1","name":"b"}])"},
      {"rest of line after semicolon ignored", u"t1=a;t2=b\nt3=c", R"([{"id":"t1","name":"a"},{"id":"t3","name":"c"}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LifeState life;
    // Seeded to show that the call replaces the whole context: this entry must be gone from the
    // dump below.
    life.world_context["crime"] = {{"detectionRisk", 0.5}};
    life.set_nearby_objects(row.block);
    // OrderedJson keeps insertion order, so this text comparison also fixes the order of id and
    // name.
    EXPECT_EQ(life.world_context.dump(), std::string(R"({"objects":{"nearby":)") + row.nearby + "}}");
  }
}

TEST(Wants, NearbyDeclarationsAreCapped) {
  std::u16string block;
  for (int i = 0; i < 100; ++i) block += u"i" + utf8_to_utf16(std::to_string(i)) + u"=thing\n";
  LifeState life;
  life.set_nearby_objects(block);
  const OrderedJson& nearby = life.world_context["objects"]["nearby"];
  ASSERT_EQ(nearby.size(), LifeState::kNearbyObjectLimit);
  // Ids run from i0 to i99, so a last entry of i63 means the first 64 are kept and later ones
  // dropped.
  EXPECT_EQ(nearby.back()["id"], "i63");
}

}  // namespace
}  // namespace quorin::life
