/*
 * Checks how completing an action soon after an event builds a ritual, a familiarity record in
 * LifeState's dispositions keyed by event, action letter and target. Jar runs each round in a
 * fixed order: observe the kick, copy it as the cue, move the clock, then apply the completed
 * result with that cue. The tests follow the record as it grows, is held back by the time window
 * or a repeated cue, fails to form, or starts from an opposed opinion.
 */
#include "life/life_state.h"
#include "life_test_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorin::life {
namespace {

using testing::TestClock;

constexpr double kMinute = 60000;
// The letter is lower case in the key, although results send "P".
const std::string kRitualKey = "familiarity:activity:ritual:ball.kicked:p:t1";

struct Jar {
  // Must stay declared before `life`: members are initialised in declaration order, and `life`
  // takes this clock's callback.
  TestClock clock;
  LifeState life{clock.callback()};
  int results = 0;

  // The human kicks the ball; `delay` later the companion completes the action.
  void kick_and_answer(const std::string& kick, double delay, OrderedJson result = {{"code", "P"}, {"target", "t1"}}) {
    life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", kick}});
    // Copied before the clock moves, so `delay` becomes the cue's age when the result arrives.
    const std::optional<Observation> cue = life.last_observation;
    clock.advance(delay);
    result["requestId"] = "reply-" + std::to_string(++results);
    result["status"] = "completed";
    life.apply_action_result(result, cue);
  }
  // Null until the ritual exists. The pointer leads into dispositions, so fetch it again after
  // `life` changes.
  const OrderedJson* ritual() const {
    for (const auto& [key, value] : life.dispositions) {
      if (key == kRitualKey) return &value;
    }
    return nullptr;
  }
  double weight() const {
    const OrderedJson* r = ritual();
    return r == nullptr ? 0 : (*r)["strength"].get<double>() * (*r)["confidence"].get<double>();
  }
};

TEST(Rituals, ReinforcementRaisesTheWeightStepByStep) {
  Jar jar;
  // Each weight is strength times confidence, and the gains shrink: 0.090 first, then 0.083. The
  // second value is 0.31770 * 0.54532, about 0.173.
  const double expected[] = {0.090, 0.173, 0.249, 0.317, 0.379};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    jar.kick_and_answer("kick-" + std::to_string(i), 30000);
    EXPECT_NEAR(jar.weight(), expected[i], 0.0005);
    EXPECT_EQ((*jar.ritual())["metadata"]["evidenceCount"], i + 1.0);
    // Moves past the thirty-minute window; otherwise the next round would not count.
    jar.clock.advance(31 * kMinute);
  }
  const OrderedJson& r = *jar.ritual();
  EXPECT_EQ(r["provenanceEventIds"].size(), 5u);
  EXPECT_EQ(r["metadata"]["positiveEvidence"], 5.0);
  EXPECT_EQ(r["metadata"]["unreinforcedDecayUnits"], 0);
  EXPECT_EQ(r["learnedFrom"], "completed a shared activity");
  EXPECT_EQ(jar.life.dispositions.size(), 1u);

  // The second reinforcement's worked values.
  Jar two;
  two.kick_and_answer("k1", 1000);
  two.clock.advance(31 * kMinute);
  two.kick_and_answer("k2", 1000);
  EXPECT_NEAR((*two.ritual())["strength"].get<double>(), 0.31770, 0.00001);
  EXPECT_NEAR((*two.ritual())["confidence"].get<double>(), 0.54532, 0.00001);
}

TEST(Rituals, OncePerThirtyMinutesAndOncePerCue) {
  Jar jar;
  jar.kick_and_answer("k1", 30000);
  // A copy, not a reference, so the comparison below can notice a change.
  const OrderedJson first = *jar.ritual();
  jar.clock.advance(10 * kMinute);
  jar.kick_and_answer("k2", 1000);
  EXPECT_EQ(*jar.ritual(), first);
  EXPECT_EQ(jar.life.evidence.back().id, "result:reply-2");  // the cue k2 was not consumed

  // This reply comes 21 minutes after reply-2 but 31 after the first, and it counts, so a reply
  // refused by the window does not restart it.
  jar.clock.advance(21 * kMinute);
  jar.kick_and_answer("k3", 1000);
  EXPECT_EQ((*jar.ritual())["metadata"]["evidenceCount"], 2.0);

  // The same cue event answered again after the window teaches nothing more.
  const std::optional<Observation> old_cue = Observation{"ball.kicked", "k3", jar.clock.now()};
  jar.clock.advance(31 * kMinute);
  jar.life.last_observation = old_cue;
  Observation cue = *old_cue;
  // Makes the cue one second old, so its age cannot be what stops the lesson; the repeated id k3
  // is.
  cue.at = jar.clock.now() - 1000;
  jar.life.apply_action_result(OrderedJson{{"requestId", "again"}, {"status", "completed"}, {"code", "P"},
                                           {"target", "t1"}},
                               cue);
  EXPECT_EQ((*jar.ritual())["metadata"]["evidenceCount"], 2.0);
}

TEST(Rituals, ResultsThatTeachNothing) {
  struct Row {
    const char* name;
    double delay;
    OrderedJson result;
  };
  const std::vector<Row> rows{
      {"cue 90 s old", 90000, {{"code", "P"}, {"target", "t1"}}},
      {"two steps", 1000, {{"code", "P"}, {"steps", {{{"code", "P"}, {"target", "t1"}}, {{"code", "D"}}}}}},
      {"letter outside the jar", 1000, {{"code", "N"}, {"target", "t1"}}},
      {"no code", 1000, {{"target", "t1"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Jar jar;
    jar.kick_and_answer("k1", row.delay, row.result);
    EXPECT_TRUE(jar.life.dispositions.empty());
  }
  Jar routine;
  routine.life.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "k1"}});
  routine.life.routine_result(OrderedJson::parse(R"({"status":"completed","id":"y1","name":"toy"})"));
  EXPECT_TRUE(routine.life.dispositions.empty());

  Jar dashless;
  // An action without a target still forms a ritual, with "-" in the target's place.
  dashless.kick_and_answer("k1", 1000, {{"code", "B"}});
  ASSERT_EQ(dashless.life.dispositions.size(), 1u);
  EXPECT_EQ(dashless.life.dispositions[0].first, "familiarity:activity:ritual:ball.kicked:b:-");
  EXPECT_EQ(dashless.life.dispositions[0].second["metadata"]["target"], "-");
}

TEST(Rituals, AnOpposedFamiliarityTurnsTowardTheActivity) {
  Jar jar;
  // Seeded with type "routine" and a capital P, yet stored under the same activity key: the
  // evidence count goes on from 4 to 5 instead of starting at 1.
  jar.life.merge_disposition(OrderedJson{{"kind", "familiarity"},
                                         {"subject", {{"type", "routine"}, {"id", "ritual:ball.kicked:P:t1"},
                                                      {"name", "pick up t1 when the human kicks the ball"}}},
                                         {"valence", -0.6},
                                         {"strength", 0.5},
                                         {"confidence", 0.7},
                                         {"lastReinforcedAt", jar.clock.now() - 2 * 3600000.0},
                                         {"metadata", {{"evidenceCount", 4}, {"contradictionCount", 1}}}});
  jar.kick_and_answer("k1", 1000);
  const OrderedJson& r = *jar.ritual();
  // The opposing evidence weighs 0.162 and is taken off the old strength: 0.5 - 0.162 = 0.338.
  EXPECT_NEAR(r["strength"].get<double>(), 0.338, 1e-12);
  // A weighted mean, (-0.6 * 0.5 + 0.4 * 0.162) / (0.5 + 0.162), about -0.355: one good experience
  // softens the dislike without reversing it.
  EXPECT_NEAR(r["valence"].get<double>(), (-0.3 + 0.0648) / 0.662, 1e-12);
  EXPECT_NEAR(r["confidence"].get<double>(), 0.625, 1e-12);
  EXPECT_EQ(r["metadata"]["contradictionCount"], 2.0);
  EXPECT_EQ(r["metadata"]["lastReinforcementOpposed"], true);
  EXPECT_EQ(r["metadata"]["evidenceCount"], 5.0);
}

}  // namespace
}  // namespace quorin::life
