/*
 * Runs whole decision rounds, first on a bare intention book and then through a life state that
 * keeps such a book in each want. decide takes the world and one offered desire, clears out what
 * is overdue, stale or out of reach, picks between continuing, reactivating, committing and
 * pre-empting, and returns true just when something was dispatched. The later tests enter through
 * a reply's plan, where a dispatch also marks the want running under the reply's request id and a
 * refusal leaves the stored book as it was. Time moves by hand, so the limits are checked at the
 * exact millisecond.
 */
#include "life/intention_book.h"
#include "life/life_state.h"
#include "life_test_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

constexpr double kNow = 10'000'000;
// t2 is left out on purpose: plans aimed at it stand for a target that is not nearby, while t0 is
// nearby without being the wanted target.
constexpr std::u16string_view kBlock = u"mood=calm\nt0=bone\nt1=ball\nt3=water\n";

const OrderedJson& ball_nearby() {
  // The innermost extra braces make nearby a list holding one object. Without them the object
  // itself would take the place of the list.
  static const OrderedJson world{{"objects", {{"nearby", {{{"id", "t1"}, {"name", "ball"}}}}}}};
  return world;
}

// The desire the engine is offered for a want w7 that fetches the ball.
OrderedJson autonomous(const std::string& id = "w7", double salience = 0.7, const std::string& tier = "autonomous") {
  // validation.ok and allowAutonomousAction both have to be true: without the first the desire is
  // rejected, without the second it can be committed but not dispatched.
  return {{"id", id},       {"ruleId", id},          {"action", "F"},
          {"targetId", "t1"}, {"salience", salience},  {"tier", tier},
          {"allowAutonomousAction", true}, {"validation", {{"ok", true}, {"arguments", {{"targetId", "t1"}}}}}};
}

// A current intention of w7, dispatched `attempts` times at `dispatched_at`.
OrderedJson dispatched(double attempts, double dispatched_at, double deadline) {
  // The stored score 50.7 is the salience 0.7 plus 50 for the autonomous tier. A deadline of 0
  // stands for none recorded.
  OrderedJson desire = autonomous();
  return {{"id", "intention:w7:1"},    {"desireId", "w7"},           {"ruleId", "w7"},
          {"action", "F"},             {"targetId", "t1"},           {"tier", "autonomous"},
          {"state", "executing"},      {"salience", 0.7},            {"effectiveScore", 50.7},
          {"committedAt", dispatched_at}, {"reactivationCount", 0.0}, {"actionAttempts", attempts},
          {"actionDispatchedAt", dispatched_at}, {"actionDispatchDeadlineAt", deadline},
          {"lastDispatch", {{"seq", attempts}, {"dispatchId", "intention:w7:1:attempt:1:seq:1"}}},
          {"desire", desire}};
}

OrderedJson deferred_entry(const std::string& id, double expires_at, double reactivate_after, const std::string& kind,
                           const std::string& target = "t1") {
  OrderedJson desire = autonomous();
  // The target is written into the entry and into its desire, so the two agree when the entry is
  // checked for nearness and later committed again.
  desire["targetId"] = target;
  return {{"id", id},       {"ruleId", "w7"},          {"action", "F"},         {"targetId", target},
          {"salience", 0.7}, {"state", "deferred"},    {"expiresAt", expires_at}, {"reactivateAfterAt", reactivate_after},
          {"reactivation", {{"kind", kind}}}, {"desire", desire}};
}

// Goes through the constructor that reads stored books, so a test starts from the same normalised
// state as a loaded want.
IntentionBook book_with(OrderedJson current, std::vector<OrderedJson> deferred = {}, double seq = 1) {
  OrderedJson stored{{"current", current}, {"deferred", OrderedJson::array()}, {"dispatchSeq", seq}};
  for (auto& entry : deferred) stored["deferred"].push_back(entry);
  return IntentionBook(stored, kNow);
}

// The intention id joins the rule id and the commit time, and the sequence goes from 0 to 1. The
// score is 0.7 + 50 = 50.7, without the 0.12 that a continued commitment earns, and
// desire.committed is false for the same reason.
TEST(IntentionEngine, CommitsAndDispatchesOnAnEmptyBook) {
  IntentionBook book = book_with(nullptr, {}, 0);
  ASSERT_TRUE(book.decide(ball_nearby(), autonomous()));
  const OrderedJson& current = book.current;
  EXPECT_EQ(current["id"], "intention:w7:10000000");
  EXPECT_EQ(current["desireId"], "w7");
  EXPECT_EQ(current["completionPolicy"], "action_result");
  EXPECT_EQ(current["tier"], "autonomous");
  EXPECT_EQ(current["state"], "executing");
  EXPECT_EQ(current["effectiveScore"], 50.7);
  EXPECT_EQ(current["committedAt"], kNow);
  EXPECT_EQ(current["actionAttempts"], 1.0);
  EXPECT_EQ(current["lease"].dump(), R"({"interruptible":true,"preemptionCost":0.0})");
  EXPECT_EQ(current["desire"]["committed"], false);
  EXPECT_EQ(current["lastDispatch"]["dispatchId"], "intention:w7:10000000:attempt:1:seq:1");
  EXPECT_EQ(book.dispatch_seq, 1);
  ASSERT_EQ(book.events.size(), 1u);
  EXPECT_EQ(book.events[0].kind, "committed");
  EXPECT_EQ(book.events[0].key, "w7:F:t1");
}

TEST(IntentionEngine, PrunesExpiredAndFarDeferredIntentions) {
  // An entry that expires exactly now is already gone, and one aimed at t5 goes because t5 is not
  // nearby. The third is due one millisecond from now, so it is kept but cannot be reactivated
  // yet.
  IntentionBook book = book_with(nullptr, {deferred_entry("expired", kNow, kNow + 1, "target_visible"),
                                           deferred_entry("far", kNow + 1000, kNow + 1, "target_visible", "t5"),
                                           deferred_entry("waiting", kNow + 1000, kNow + 1, "target_visible")});
  EXPECT_FALSE(book.decide(ball_nearby(), autonomous()));  // the offered desire waits as a deferred intention
  ASSERT_EQ(book.deferred.size(), 1u);
  EXPECT_EQ(book.deferred[0]["id"], "waiting");
  EXPECT_TRUE(book.current.is_null());
}

TEST(IntentionEngine, ReactivatesOneDeferredIntention) {
  struct Row {
    const char* name;
    const char* kind;
    OrderedJson world;
    bool commits;
  };
  // The two risks lie on either side of the limit: 0.1 lets the intention return and 0.3 holds it
  // back. A world without a crime member counts as no risk.
  OrderedJson risky = ball_nearby();
  risky["crime"] = {{"detectionRisk", 0.3}};
  OrderedJson calm = ball_nearby();
  calm["crime"] = {{"detectionRisk", 0.1}};
  const std::vector<Row> rows{
      {"target visible", "target_visible", ball_nearby(), true},
      {"no detection risk without a crime member", "no_detection_risk", ball_nearby(), true},
      {"detection risk low", "no_detection_risk", calm, true},
      {"detection risk too high", "no_detection_risk", risky, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both entries carry the same desire and are due exactly now, which already counts as due. One
    // is committed, and the other must not stay behind to be reactivated a second time.
    IntentionBook book = book_with(nullptr, {deferred_entry("d1", kNow + 1000, kNow, row.kind),
                                             deferred_entry("d2", kNow + 1000, kNow, row.kind)});
    EXPECT_EQ(book.decide(row.world, autonomous()), row.commits);
    if (!row.commits) continue;
    EXPECT_EQ(book.current["reactivationCount"], 1.0);
    EXPECT_EQ(book.current["desire"]["reactivated"], true);
    EXPECT_TRUE(book.deferred.empty());  // every entry of the chosen desire goes
  }
  // Not yet due: nothing is a candidate.
  IntentionBook early = book_with(nullptr, {deferred_entry("d1", kNow + 1000, kNow + 1, "target_visible")});
  EXPECT_FALSE(early.decide(ball_nearby(), autonomous()));
}

TEST(IntentionEngine, DispatchTimeOutArmsARetryThenDefers) {
  {
    // The deadline equals now, which counts as passed. The first attempt has a retry left, so the
    // same intention is dispatched again as attempt 2, and the sequence goes from 1 to 2.
    IntentionBook book = book_with(dispatched(1, kNow - 120000, kNow));
    ASSERT_TRUE(book.decide(ball_nearby(), autonomous()));
    EXPECT_EQ(book.current["actionAttempts"], 2.0);
    EXPECT_EQ(book.current["lastDispatch"]["attempt"], 2.0);
    EXPECT_EQ(book.current["lastDispatch"]["seq"], 2.0);
    EXPECT_EQ(book.events[0].kind, "action_retry");
  }
  {
    // No deadline recorded: 120 s after the dispatch counts.
    IntentionBook book = book_with(dispatched(1, kNow - 120000, 0));
    EXPECT_TRUE(book.decide(ball_nearby(), autonomous()));
    // One millisecond short of the 120 s, the running attempt is left alone and its count does not
    // move.
    IntentionBook early = book_with(dispatched(1, kNow - 119999, 0));
    EXPECT_FALSE(early.decide(ball_nearby(), autonomous()));
    EXPECT_EQ(early.current["actionAttempts"], 1.0);
  }
  {
    // Two attempts are the limit, so this time-out defers the intention for 60 s. The same desire
    // is on offer in this round but is not committed afresh, because it now waits in the deferred
    // list.
    IntentionBook book = book_with(dispatched(2, kNow - 120000, kNow));
    EXPECT_FALSE(book.decide(ball_nearby(), autonomous()));
    EXPECT_TRUE(book.current.is_null());
    ASSERT_EQ(book.deferred.size(), 1u);
    EXPECT_EQ(book.deferred[0]["state"], "deferred");
    EXPECT_EQ(book.deferred[0]["timeoutReason"], "action_result_timeout");
    EXPECT_EQ(book.deferred[0]["deferReason"], "action_result_timeout");
    EXPECT_EQ(book.deferred[0]["reactivateAfterAt"], kNow + 60000);
  }
}

// A commitment that was never dispatched may stand for less than 5 s. At exactly 5000 ms it is
// dropped, and the same desire is not committed again in that round; at 4999 ms it goes on.
TEST(IntentionEngine, StaleCommitmentIsAbandonedAndNotRenewed) {
  OrderedJson committed = dispatched(0, 0, 0);
  committed["state"] = "committed";
  committed["committedAt"] = kNow - 5000;
  IntentionBook book = book_with(committed);
  EXPECT_FALSE(book.decide(ball_nearby(), autonomous()));
  EXPECT_TRUE(book.current.is_null());

  committed["committedAt"] = kNow - 4999;
  IntentionBook fresh = book_with(committed);
  EXPECT_FALSE(fresh.decide(ball_nearby(), autonomous()));  // continued, but nothing armed a dispatch
  EXPECT_EQ(fresh.current["state"], "executing");
}

// A rival has to lead by a margin, not merely score higher. Salience 0.9 gives 50.9, a lead of
// 0.08 over 50.82, and loses; 0.91 gives 50.91, a lead of 0.09, and wins. This keeps the book from
// swinging between desires of nearly equal score.
TEST(IntentionEngine, ScoresWithTierWeightsAndPreemptsOnlyByTheMargin) {
  struct Row {
    const char* name;
    const char* tier;
    double salience;
    bool preempts;
  };
  // The current intention scores 0.7 + 50 + 0.12 (commitment) = 50.82.
  const std::vector<Row> rows{
      {"command outweighs autonomous", "command", 0.5, true},
      {"reflex below the action threshold", "reflex", 0.44, false},
      {"autonomous within the margin", "autonomous", 0.9, false},
      {"autonomous past the margin", "autonomous", 0.91, true},
      {"unknown tier weighs as idle", "whim", 0.95, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The dispatch is 1 s old with 119 s left, so no time-out can interfere and the scores alone
    // decide.
    IntentionBook book = book_with(dispatched(1, kNow - 1000, kNow + 119000));
    OrderedJson rival = autonomous("w8", row.salience, row.tier);
    rival["ruleId"] = "w8";
    const bool result = book.decide(ball_nearby(), rival);
    EXPECT_EQ(result, row.preempts);
    EXPECT_EQ(book.current["ruleId"], row.preempts ? "w8" : "w7");
    if (row.preempts) {
      ASSERT_EQ(book.deferred.size(), 1u);
      // The displaced intention is not lost: it moves to the deferred list and may return after 60
      // s.
      EXPECT_EQ(book.deferred[0]["deferReason"], "preempted_by_stronger_desire");
      EXPECT_EQ(book.deferred[0]["reactivateAfterAt"], kNow + 60000);
    } else {
      EXPECT_EQ(book.current["state"], "executing");
      EXPECT_EQ(book.current["desire"]["committed"], true);
      // 0.7 + 50 + 0.12: the commitment bonus is written back into the current intention when it
      // is continued.
      EXPECT_EQ(book.current["effectiveScore"], 50.82);
    }
  }
  // Salience 0.44 is too low to act on even when the book is empty, so the threshold applies apart
  // from any rivalry.
  IntentionBook weak = book_with(nullptr);
  EXPECT_FALSE(weak.decide(ball_nearby(), autonomous("w7", 0.44)));
  EXPECT_TRUE(weak.current.is_null());
}

// committedAt is now, so staleness cannot be the cause: the intention goes because t5 is not
// nearby. The same call then commits the offered desire on t1, so no round is wasted.
TEST(IntentionEngine, CurrentIntentionNothingPursuesIsDropped) {
  OrderedJson far = dispatched(0, 0, 0);
  far["targetId"] = "t5";
  far["committedAt"] = kNow;
  IntentionBook book = book_with(far);
  ASSERT_TRUE(book.decide(ball_nearby(), autonomous()));
  EXPECT_EQ(book.current["targetId"], "t1");
}

// The road from a reply's plan on a life state.
struct Jar {
  // Members are initialised in the order they are declared, so the clock has to stay above life,
  // whose initialiser calls clock.callback().
  TestClock clock;
  // The counting ids start at w1, the id of the first want, which later tests expect as desireId.
  LifeState life{clock.callback(), testing::counting_ids("w")};
  Jar() { life.set_nearby_objects(kBlock); }
  LifeRecord& want(std::size_t i = 0) { return life.wants[i]; }
};

TEST(AutonomousRule, PlansThatDoNotDispatch) {
  struct Row {
    const char* name;
    OrderedJson plan;
    bool act_now;
  };
  const std::vector<Row> rows{
      {"no plan", nullptr, false},
      {"target not nearby", {{"code", "F"}, {"target", "t2"}}, false},
      {"several steps", {{"code", "F"}, {"target", "t1"}, {"steps", {{{"code", "F"}}, {{"code", "D"}}}}}, false},
      {"no matching want", {{"code", "F"}, {"target", "t0"}}, false},
      {"retry time ahead", {{"code", "F"}, {"target", "t1"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Jar jar;
    jar.life.accept_act({{"F", "t1", "quiet"}}, "s", kBlock);
    // Puts the retry time ahead, which is what refuses the last row: its plan is otherwise in
    // order. FirstPlanDispatchesTheWant makes the same call and gets past it with act_now.
    jar.life.defer_wants();
    EXPECT_FALSE(jar.life.run_autonomous_rule("r1", row.plan, row.act_now));
    EXPECT_EQ(jar.want().status, "pending");
    // A refused plan must leave no book behind, not even an empty normalised one.
    EXPECT_TRUE(jar.want().engine.empty());
  }
  Jar waiting;
  waiting.life.accept_act({{"F", "t1", "return"}}, "s", kBlock);  // not ready before the human returns
  EXPECT_FALSE(waiting.life.run_autonomous_rule("r1", {{"code", "F"}, {"target", "t1"}}, false));
}

// act_now overrides the retry time set by defer_wants. The want's id serves as desire id, and the
// reply's id becomes the request by which a result is matched later.
TEST(AutonomousRule, FirstPlanDispatchesTheWant) {
  Jar jar;
  jar.life.accept_act({{"F", "t1", "quiet"}}, "s", kBlock);
  jar.life.defer_wants();
  ASSERT_TRUE(jar.life.run_autonomous_rule("reply-1", {{"code", "F"}, {"target", "t1"}}, true));  // act now
  EXPECT_EQ(jar.want().status, "running");
  EXPECT_EQ(jar.want().request, "reply-1");
  EXPECT_EQ(jar.want().attempts, 1);
  EXPECT_EQ(jar.want().engine["dispatchSeq"], 1.0);
  EXPECT_EQ(jar.want().engine["current"]["desireId"], "w1");
  // contains is asked first because [] on a non-const JSON object would insert the missing member.
  EXPECT_FALSE(jar.want().engine["current"].contains("targetId") && jar.want().engine["current"]["targetId"] != "t1");

  // A want without a target matches a plan whose target is null.
  Jar lying;
  lying.life.accept_act({{"Y", "-", "quiet"}}, "s", kBlock);
  EXPECT_TRUE(lying.life.run_autonomous_rule("reply-2", {{"code", "Y"}, {"target", nullptr}}, false));
  // An intention without a target leaves the member out instead of storing null or an empty text.
  EXPECT_FALSE(lying.want().engine["current"].contains("targetId"));
}

TEST(AutonomousRule, ActNowMakesDeferredIntentionsDue) {
  Jar jar;
  jar.life.accept_act({{"F", "t1", "quiet"}}, "s", kBlock);
  const double now = jar.clock.now();
  // The entry is due in 50 s and expires in 100 s, so it is alive but not yet due, and act_now
  // alone makes the difference between the two calls below.
  jar.want().engine = {{"current", nullptr},
                       {"deferred", {deferred_entry("d1", now + 100000, now + 50000, "target_visible")}},
                       {"dispatchSeq", 3}};
  // deferred_entry writes w7 throughout, while this want is w1. Rule and desire ids have to agree
  // with the want, or the entry would belong to another desire.
  jar.want().engine["deferred"][0]["ruleId"] = "w1";
  jar.want().engine["deferred"][0]["desire"]["id"] = "w1";
  jar.want().engine["deferred"][0]["desire"]["ruleId"] = "w1";
  const OrderedJson stored = jar.want().engine;
  EXPECT_FALSE(jar.life.run_autonomous_rule("r1", {{"code", "F"}, {"target", "t1"}}, false));
  // The refused round works on the book but is not written back, so the stored engine stays equal
  // to the copy taken before.
  EXPECT_EQ(jar.want().engine, stored);  // nothing is stored without a dispatch
  ASSERT_TRUE(jar.life.run_autonomous_rule("r2", {{"code", "F"}, {"target", "t1"}}, true));
  EXPECT_EQ(jar.want().engine["current"]["reactivationCount"], 1.0);
  // The stored 3 is counted on to 4, so a hand-written or reloaded book does not reuse sequence
  // numbers.
  EXPECT_EQ(jar.want().engine["dispatchSeq"], 4.0);
}

// Follows one want through two lost results: dispatch at 0 s, retry at 120 s, deferral at 240 s
// and reactivation at 300 s. The plan stays the same and each call brings a new reply id.
TEST(AutonomousRule, ALostResultIsTimedOutAndRetried) {
  Jar jar;
  jar.life.accept_act({{"F", "t1", "quiet"}}, "s", kBlock);
  const OrderedJson plan{{"code", "F"}, {"target", "t1"}};
  ASSERT_TRUE(jar.life.run_autonomous_rule("reply-1", plan, false));

  // The page reloads and never reports. Before the deadline the want keeps running.
  jar.clock.advance(119000);
  EXPECT_FALSE(jar.life.run_autonomous_rule("reply-2", plan, false));
  EXPECT_EQ(jar.want().status, "running");

  // 119000 + 1000 reaches the 120000 ms limit exactly. The retry belongs to reply-3, so the
  // request id has to change with it, or a result for the new attempt would not find the want.
  jar.clock.advance(1000);
  ASSERT_TRUE(jar.life.run_autonomous_rule("reply-3", plan, false));
  EXPECT_EQ(jar.want().status, "running");
  EXPECT_EQ(jar.want().request, "reply-3");
  EXPECT_EQ(jar.want().attempts, 2);
  EXPECT_EQ(jar.want().engine["current"]["lastDispatch"]["attempt"], 2.0);

  // Lost again after the second attempt: the intention is deferred and the want waits for it.
  jar.clock.advance(120000);
  // The time-out takes effect here without a plan or a new reply, so a want does not stay running
  // just because nothing else arrives.
  jar.life.expire_wants();
  EXPECT_EQ(jar.want().status, "pending");
  EXPECT_FALSE(jar.want().request.has_value());
  EXPECT_EQ(jar.want().reason, "action_result_timeout");
  // The want's retry time equals the 60 s delay of its deferred intention, so want and book become
  // ready together.
  EXPECT_EQ(jar.want().retry_at, jar.clock.now() + 60000);
  EXPECT_TRUE(jar.want().engine["current"].is_null());
  EXPECT_EQ(jar.want().engine["deferred"][0]["timeoutReason"], "action_result_timeout");
  EXPECT_FALSE(jar.life.run_autonomous_rule("reply-4", plan, false));
  // The wait ends exactly now, which counts as due. The deferred intention comes back with its
  // reactivation counted, and after one reactivation a further time-out would abandon it.
  jar.clock.advance(60000);
  ASSERT_TRUE(jar.life.run_autonomous_rule("reply-5", plan, false));
  EXPECT_EQ(jar.want().engine["current"]["reactivationCount"], 1.0);
  EXPECT_EQ(jar.want().request, "reply-5");
}

}  // namespace
}  // namespace quorin::life
