// The runtime's construction, its small operations, the emotion values with
// their feedback update, the end of a connection and the visit summary.
#include "game/office/office_runtime.h"
#include "tests/game/runtime/runtime_fixture.h"

namespace quorin::game::testing {
namespace {

TEST_F(RuntimeTest, FactoryMakesTheDogGameRuntimeForItsExactIdOnly) {
  struct Row {
    const char* name;
    const char* id;
    bool made;
    bool office = false;
  };
  // Ids are matched exactly: a change of case or one trailing space already gives no runtime. The
  // office row expects an object that is both a CompanionRuntime and an OfficeRuntime, so both
  // casts below must succeed for it.
  const Row rows[] = {
      {"dog game", "quorin_web", true},
      {"office game", "brindlemoor", true, true},
      {"upper case", "QUORIN_WEB", false},
      {"mixed case", "Quorin_Web", false},
      {"trailing space", "quorin_web ", false},
      {"empty", "", false},
      {"unknown", "chess", false},
  };
  for (const Row& row : rows) {
    GameRuntime::Options options;
    options.game_id = row.id;
    std::unique_ptr<GameRuntime> made = make_game_runtime(deps(), std::move(options), 0);
    EXPECT_EQ(made != nullptr, row.made) << row.name;
    if (made) {
      EXPECT_TRUE(made->is_enabled()) << row.name;
      EXPECT_NE(dynamic_cast<CompanionRuntime*>(made.get()), nullptr) << row.name;
      EXPECT_EQ(dynamic_cast<OfficeRuntime*>(made.get()) != nullptr, row.office) << row.name;
    }
  }
}

TEST_F(RuntimeTest, EmotionOptionsBecomeTheNineValues) {
  struct Row {
    const char* name;
    json emotions;
    double fear;
    double trust;
  };
  // Unusable input falls back to the defaults, fear 0.28 and trust 0.08, instead of failing. A
  // number out of range is clamped, so 7 becomes 1.0. An array is not read by position: 0.9 in
  // first place leaves fear at 0.28.
  const Row rows[] = {
      {"null", nullptr, 0.28, 0.08},
      {"text value", {{"fear", "high"}}, 0.28, 0.08},
      {"number", {{"fear", 0.9}}, 0.9, 0.08},
      {"clamped", {{"fear", 7}}, 1.0, 0.08},
      {"array of two", json::array({0.9, 0.1}), 0.28, 0.08},
      {"lone number", 0.5, 0.28, 0.08},
      {"trust kept", {{"trust", 0.6}, {"fear", 0.1}}, 0.1, 0.6},
  };
  for (const Row& row : rows) {
    GameRuntime::Options options;
    options.emotions = row.emotions;
    CompanionRuntime& rt = make(std::move(options));
    const json values = rt.emotions_json();
    EXPECT_EQ(values.size(), 9u) << row.name;
    EXPECT_DOUBLE_EQ(values.at("fear").get<double>(), row.fear) << row.name;
    EXPECT_DOUBLE_EQ(values.at("trust").get<double>(), row.trust) << row.name;
    // No row names pride, so it has to keep its default whatever else was given.
    EXPECT_DOUBLE_EQ(values.at("pride").get<double>(), 0.75) << row.name;
  }
}

TEST_F(RuntimeTest, EmotionsJsonListsTheNamesInKeyOrder) {
  CompanionRuntime& rt = make();
  // The whole text is compared, which fixes the names, their order and the number format.
  // nlohmann::json sorts object keys, and 0.0 shows that sadness is held as a floating-point
  // value.
  EXPECT_EQ(rt.emotions_json().dump(),
            "{\"affection\":0.04,\"awe\":0.12,\"curiosity\":0.72,\"fear\":0.28,\"irritation\":0.34,"
            "\"playfulness\":0.12,\"pride\":0.75,\"sadness\":0.0,\"trust\":0.08}");
}

TEST_F(RuntimeTest, GamesChooseTheirHooksAndSocialState) {
  struct Row {
    const char* id;
    bool social;
    bool bind;
    bool others;
  };
  // `others` stands for the four hooks parse, fast_plan, is_status_question and clarify, which are
  // present or absent together. The office game has bind alone. "chess" still gets a runtime here,
  // because make() constructs it directly and does not go through the factory that refuses this
  // id.
  const Row rows[] = {{"quorin_web", true, true, true}, {"brindlemoor", false, true, false}, {"chess", false, false, false}};
  for (const Row& row : rows) {
    GameRuntime::Options options;
    options.game_id = row.id;
    CompanionRuntime& rt = make(std::move(options));
    EXPECT_EQ(rt.social.has_value(), row.social) << row.id;
    EXPECT_EQ(static_cast<bool>(rt.actions.bind), row.bind) << row.id;
    EXPECT_EQ(static_cast<bool>(rt.actions.parse), row.others) << row.id;
    EXPECT_EQ(static_cast<bool>(rt.actions.fast_plan), row.others) << row.id;
    EXPECT_EQ(static_cast<bool>(rt.actions.is_status_question), row.others) << row.id;
    EXPECT_EQ(static_cast<bool>(rt.actions.clarify), row.others) << row.id;
    EXPECT_TRUE(rt.immediate_plan(u"anything", GameRuntime::Turn{}).is_null()) << row.id;
    EXPECT_TRUE(rt.turn_notes(GameRuntime::Turn{}).empty()) << row.id;
  }
}

TEST_F(RuntimeTest, ConstructionTakesTheOptions) {
  GameRuntime::Options options;
  options.request_serial = 41;
  options.quiet = true;
  options.world_lifecycle = true;
  CompanionRuntime& rt = make(std::move(options), 500);
  EXPECT_EQ(rt.request_serial(), 41);
  // The call advances the serial before returning it, so the first request after a restored 41 is
  // 42.
  EXPECT_EQ(rt.next_request_serial(), 42);
  EXPECT_TRUE(rt.quiet());
  EXPECT_FALSE(rt.world_ready);
  EXPECT_FALSE(rt.is_live());
  ASSERT_TRUE(rt.social);
  // The first social opening is due 90000 after the construction time: 500 + 90000 = 90500.
  EXPECT_DOUBLE_EQ(rt.social->next_opening_at, 90500);
  rt.set_quiet(false);
  EXPECT_FALSE(rt.quiet());
}

TEST_F(RuntimeTest, TheSameFeedbackTwiceChangesTheEmotionsOnce) {
  CompanionRuntime& rt = make();
  const json before = rt.emotions_json();
  rt.apply_feedback(u"good boy", "turn-1");
  const json once = rt.emotions_json();
  // Key and text are both repeated, so nothing may be added to the values, sent to the page or
  // reported through the emotions callback a second time.
  rt.apply_feedback(u"good boy", "turn-1");
  EXPECT_EQ(rt.emotions_json(), once);
  EXPECT_NE(once, before);
  EXPECT_EQ(of_type("game_emotions").size(), 1u);
  EXPECT_EQ(reported.size(), 1u);
  // The message carries the complete set of values after the change, not the difference.
  EXPECT_EQ(of_type("game_emotions").front().at("emotions"), once);
}

TEST_F(RuntimeTest, TrustSurvivesAFeedbackUpdate) {
  GameRuntime::Options options;
  options.emotions = {{"trust", 0.6}};
  CompanionRuntime& rt = make(std::move(options));
  rt.apply_feedback(u"good boy", "turn-1");
  ASSERT_EQ(of_type("game_emotions").size(), 1u);
  const json reported_values = of_type("game_emotions").front().at("emotions");
  ASSERT_TRUE(reported_values.contains("trust"));
  // Praise may raise trust but must not drop it or return it to the default of 0.08. The bound is
  // therefore the starting value, not an exact result.
  EXPECT_GE(reported_values.at("trust").get<double>(), 0.6);
}

TEST_F(RuntimeTest, ARevisionThatIsNoLongerFeedbackRestoresTheEmotions) {
  CompanionRuntime& rt = make();
  const json before = rt.emotions_json();
  rt.apply_feedback(u"good boy", "turn-1");
  // 127 other keys keep the first one within the history.
  for (int i = 0; i < 127; ++i) rt.apply_feedback(u"what a lovely day", "other-" + std::to_string(i));
  // The same key now carries text that is no feedback, so the effect stored for it is taken back.
  // With "turn-1" and 127 other keys the history holds exactly 128, so the entry is still there to
  // undo.
  rt.apply_feedback(u"never mind", "turn-1");
  const json after = rt.emotions_json();
  for (auto it = before.begin(); it != before.end(); ++it) {
    // Adding and then removing a floating-point amount need not give back the exact bits, hence
    // the tolerance.
    EXPECT_NEAR(after.at(it.key()).get<double>(), it->get<double>(), 1e-12) << it.key();
  }
  // One message is for the praise and one for its removal. The 127 neutral texts change no values
  // and send none.
  EXPECT_EQ(of_type("game_emotions").size(), 2u);
  EXPECT_LE(rt.feedback_history.size(), kFeedbackHistoryLimit);
}

TEST_F(RuntimeTest, TheOldestOf129KeysIsForgotten) {
  CompanionRuntime& rt = make();
  rt.apply_feedback(u"good boy", "first");
  const json once = rt.emotions_json();
  // These 128 keys and "first" make 129, one over the limit, so the oldest entry is pushed out.
  for (int i = 0; i < 128; ++i) rt.apply_feedback(u"bad dog", "scold-" + std::to_string(i));
  EXPECT_EQ(rt.feedback_history.size(), 128u);
  // The praise and the scoldings have sent messages of their own, which must not be counted below.
  sent.clear();
  rt.apply_feedback(u"good boy", "first");
  // Gone from the history, the key applies again in full.
  EXPECT_EQ(of_type("game_emotions").size(), 1u);
}

TEST_F(RuntimeTest, VisitSummaryEndsTheTripAndPersists) {
  GameRuntime::Options options;
  auto visit = std::make_unique<RecordingVisit>();
  // A set departed_at marks the trip as under way, so the test needs no departure() call first.
  visit->departed_at = 5.0;
  options.visit = std::move(visit);
  CompanionRuntime& rt = make(std::move(options));
  const ordered_json summary = rt.visit_summary(false, 2000);
  EXPECT_EQ(summary.dump(), "{\"summary\":true}");
  EXPECT_EQ(conversation->persists, 1);
  // The summary has cleared departed_at, so there is no finished trip left to hand over, and a
  // second summary gives null.
  EXPECT_EQ(rt.take_finished_visit(), nullptr);
  EXPECT_TRUE(rt.visit_summary(false, 2001).is_null());
}

TEST_F(RuntimeTest, AFinishedVisitIsHandedOverOnce) {
  GameRuntime::Options options;
  auto visit = std::make_unique<RecordingVisit>();
  visit->departed_at = 5.0;
  options.visit = std::move(visit);
  CompanionRuntime& rt = make(std::move(options));
  EXPECT_NE(rt.take_finished_visit(), nullptr);
  EXPECT_EQ(rt.take_finished_visit(), nullptr);

  // A visit without departed_at is not finished, so the call returns null and leaves it with the
  // runtime. The last check below covers a runtime that has no visit at all.
  GameRuntime::Options staying;
  staying.visit = std::make_unique<RecordingVisit>();
  // This replaces the runtime behind `rt`, which must not be used after this line.
  CompanionRuntime& other = make(std::move(staying));
  EXPECT_EQ(other.take_finished_visit(), nullptr);
  EXPECT_NE(other.visit, nullptr);
  EXPECT_EQ(make().take_finished_visit(), nullptr);
}

TEST_F(RuntimeTest, DisconnectedEndsTheConnection) {
  CompanionRuntime& rt = live();
  rt.begin_turn("voice-1", false, 1100);
  ASSERT_EQ(rt.current_turn_id(), "voice-1");
  rt.disconnected(1200);
  EXPECT_FALSE(rt.is_live());
  EXPECT_EQ(rt.current_turn_id(), "");
  EXPECT_TRUE(rt.turns.empty());
  EXPECT_TRUE(rt.turn_order.empty());
  EXPECT_FALSE(rt.prefill.has_value());
  EXPECT_EQ(conversation->persists, 1);
  // The end is final: even a world message with a higher sequence number is refused, and a much
  // later tick sends nothing.
  EXPECT_FALSE(rt.world_state(world_message(2), 1300));
  sent.clear();
  rt.tick(5000);
  EXPECT_TRUE(sent.empty());
}

TEST_F(RuntimeTest, TheClockOnlyMovesForward) {
  CompanionRuntime& rt = make({}, 1000);
  // The time given is before the current 1000, so the clock stays where it is.
  rt.turn_closed(json::object(), 900);
  EXPECT_DOUBLE_EQ(rt.clock, 1000);
  // NaN compares false with every number, so it must not get into the clock, where it would spoil
  // each later time comparison.
  rt.turn_closed(json::object(), std::nan(""));
  EXPECT_DOUBLE_EQ(rt.clock, 1000);
  rt.turn_closed(json::object(), 1500);
  EXPECT_DOUBLE_EQ(rt.clock, 1500);
}

}  // namespace
}  // namespace quorin::game::testing
