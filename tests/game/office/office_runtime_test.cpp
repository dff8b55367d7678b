// The office runtime's call and liveness gate, danger claims, turns and their
// notes, over a real brain response on the scripted back end.
#include "tests/game/office/office_runtime_fixture.h"

#include "game/office/office_notes.h"
#include "game/office/office_prompt.h"
#include "game/world/live/utterance_evidence.h"
#include "text/builtin_texts.h"

namespace quorin::game::testing {
namespace {

// Prompt builders and catalog texts are UTF-8, while turn contexts and notes are UTF-16, so
// expected texts pass through here before comparison.
std::u16string u16(const std::string& text) { return utf8_to_utf16(text); }

TEST_F(OfficeTest, MakeOfficeRuntimeBuildsTheOfficeGame) {
  GameRuntime::Options options;
  options.game_id = "brindlemoor";
  options.restart_count = 3;
  // The factory returns the base type, so the cast below is what proves that the office runtime
  // was built. The options are moved from and must not be read afterwards.
  std::unique_ptr<GameRuntime> made = make_office_runtime(deps(), std::move(options), 0);
  auto* rt = dynamic_cast<OfficeRuntime*>(made.get());
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->attempt, 3);
  // The restart count has to reach both the runtime and its belief, each of which holds its own
  // attempt number.
  EXPECT_EQ(rt->belief.attempt, 3);
  EXPECT_TRUE(rt->plan_first);
  EXPECT_TRUE(rt->companion_replies);
  EXPECT_FALSE(rt->is_live());
  EXPECT_NE(dynamic_cast<OfficeReply*>(rt->make_reply().get()), nullptr);
  // Orders become plans in this game, so the command parser finds nothing even in a text that is a
  // plain order.
  EXPECT_FALSE(rt->parse_command(u"go to 3c", GameRuntime::Turn{}).has_value());
}

TEST_F(OfficeTest, ThePhoneAnswerOfTheFirstAttemptIsAFixedLine) {
  struct Row {
    const char* name;
    double random;
    std::size_t text;
  };
  // The draws lie on either side of one half: 0.4 selects text 91 and 0.6 selects text 92.
  const Row rows[] = {{"below one half", 0.4, 91}, {"one half and above", 0.6, 92}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both rows share the fixture, so the messages of the previous row must go before the counts
    // below mean anything. The draw is set before the event that uses it.
    sent.clear();
    draw = row.random;
    OfficeRuntime& rt = office(1);
    ASSERT_TRUE(rt.world_state(office_world(seq++), 1000));
    EXPECT_TRUE(sent.empty());
    rt.game_event(event_of("office_phone_answered"), 1100);
    ASSERT_GE(sent.size(), 3u);
    // The reset comes first so that it cannot cut off the answer that starts after it.
    EXPECT_EQ(sent[0].dump(), R"({"reason":"phone answered","type":"pipeline_reset"})");
    EXPECT_EQ(sent[1].at("type"), "assistant_start");
    EXPECT_EQ(sent[1].at("source"), "reaction");
    EXPECT_EQ(sent[1].at("reason"), "office phone");
    const std::string request = sent[1].at("requestId");
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(request.rfind("game:", 0), 0u);
    const auto done = of_type("assistant_done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].at("text"), catalog_text(row.text));
    EXPECT_EQ(done[0].at("metrics").at("route"), "fast");
    EXPECT_EQ(done[0].at("metrics").at("reason"), "office phone");
    // The line is a fixed text on the "fast" route; no request may reach the model.
    EXPECT_TRUE(conversation->chats.empty());
    EXPECT_TRUE(rt.on_call);
    EXPECT_TRUE(rt.is_live());
    EXPECT_TRUE(recent_has(rt, u"Quorin answered the office phone."));
  }
}

TEST_F(OfficeTest, ALaterAttemptLetsTheModelAnswerTheRing) {
  OfficeRuntime& rt = office(2);
  ASSERT_TRUE(rt.world_state(office_world(seq++), 1000));
  // From the second attempt on, the same event opens a model turn instead of a fixed line. The
  // start message therefore has source "event", not "reaction", and nothing is done yet because
  // the model has not finished.
  rt.game_event(event_of("office_phone_answered"), 1100);
  ASSERT_EQ(conversation->chats.size(), 1u);
  EXPECT_NE(conversation->chats[0].turn.find(catalog_text(41)), std::string::npos);
  const auto start = of_type("assistant_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].at("source"), "event");
  EXPECT_EQ(start[0].at("reason"), "office phone");
  // Must be fatal, since the next line reads through the active reply.
  ASSERT_TRUE(rt.active);
  EXPECT_EQ(rt.active->temperature, 0.9);
  EXPECT_TRUE(of_type("assistant_done").empty());
  EXPECT_EQ(types().front(), "pipeline_reset");
}

TEST_F(OfficeTest, ThePhoneIsAnsweredOnlyOnceAndOnlyInTheLivePhase) {
  OfficeRuntime& rt = office();
  // An answer during the intro is dropped, not remembered: when the phase turns live, the phone
  // still has to be answered by a new event.
  ASSERT_TRUE(rt.world_state(office_world(seq++, {{"phase", "intro"}}), 1000));
  rt.game_event(event_of("office_phone_answered"), 1100);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(rt.on_call);

  ASSERT_TRUE(rt.world_state(office_world(seq++), 1200));
  rt.game_event(event_of("office_phone_answered"), 1300);
  EXPECT_TRUE(rt.on_call);
  sent.clear();
  // The call is already running, so a repeated event must not reset the pipeline or greet again.
  rt.game_event(event_of("office_phone_answered"), 1400);
  EXPECT_TRUE(sent.empty());
}

TEST_F(OfficeTest, TheCallEndsOnceWhenThePhaseLeavesLive) {
  OfficeRuntime& rt = on_call();
  // A dispatched order and a reply in progress, both cut off by the end of the call.
  GameRuntime::Utterance typed;
  typed.source = "text";
  rt.human_message("go to 3c", typed, 2000);
  ASSERT_TRUE(rt.dispatch);
  // An open spoken turn is added to the dispatched order so that the end of the call has both
  // kinds of pending work to drop.
  rt.begin_turn("t9", false, 2100);
  ASSERT_TRUE(rt.turn);
  sent.clear();

  // No event announces the end here; the runtime sees it from the phase in the world state alone.
  ASSERT_TRUE(rt.world_state(office_world(seq++, {{"phase", "caught"}}), 2200));
  EXPECT_TRUE(rt.call_ended);
  EXPECT_FALSE(rt.is_live());
  EXPECT_FALSE(rt.dispatch);
  EXPECT_FALSE(rt.turn);
  EXPECT_TRUE(rt.turns.empty());
  EXPECT_FALSE(rt.active);
  EXPECT_EQ(of_type("companion_actions_cancel").size(), 1u);
  EXPECT_EQ(of_type("companion_actions_cancel")[0].at("reason"), "telephone disconnected");
  const auto resets = of_type("pipeline_reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].at("reason"), "telephone disconnected");
  // The playback stop is the last message, after the order is cancelled and the pipeline reset.
  EXPECT_EQ(sent.back().dump(), R"({"reason":"telephone disconnected","type":"playback_stop"})");

  sent.clear();
  // The same phase arrives again. The call has ended already, so nothing may be sent twice.
  ASSERT_TRUE(rt.world_state(office_world(seq++, {{"phase", "caught"}}), 2300));
  EXPECT_TRUE(sent.empty());
  rt.human_message("go to 3c", typed, 2400);
  EXPECT_TRUE(sent.empty());
}

TEST_F(OfficeTest, TheMissionEndingBeforeTheCallClosesThePhone) {
  OfficeRuntime& rt = office();
  auto visit = std::make_unique<RecordingVisit>();
  RecordingVisit* seen = visit.get();
  // The runtime takes ownership of the visit; the raw pointer is valid only as long as the runtime
  // keeps it.
  rt.visit = std::move(visit);
  ASSERT_TRUE(rt.world_state(office_world(seq++), 1000));
  rt.game_event(event_of("office_ended"), 1100);
  EXPECT_TRUE(rt.call_ended);
  EXPECT_EQ(seen->observed, 2);  // the event's observation and the call's end
  // No order was dispatched, so the list has no cancel message. The exact sequence is compared,
  // which also shows that nothing else is sent.
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_speaking", "pipeline_reset", "playback_stop"}));
  EXPECT_EQ(of_type("pipeline_reset")[0].at("reason"), "mission ended");
  sent.clear();
  // Once ended, the call cannot be started, even though the world state still says "live".
  rt.game_event(event_of("office_phone_answered"), 1200);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(rt.on_call);
}

// The page went away first: the events that would end or start the call send nothing.
TEST_F(OfficeTest, OfficeEventsAfterTheDisconnectSendNothing) {
  struct Row {
    const char* event;
    bool on_call;  // else the office is live and the phone still rings
  };
  const Row rows[] = {{"office_ended", true}, {"office_ended", false}, {"office_phone_hung_up", true},
                      {"office_phone_answered", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    // Each row gets a new runtime, either with the call running or with the phone unanswered,
    // because the events that end a call and the one that starts it need different starting
    // points.
    OfficeRuntime& rt = row.on_call ? on_call() : office();
    if (!row.on_call) ASSERT_TRUE(rt.world_state(office_world(seq++), 1000));
    rt.disconnected(1500);
    sent.clear();
    rt.game_event(event_of(row.event), 1600);
    // The text after the macro is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(sent.empty()) << sent.front().dump();
    // The event is dropped before it changes any state, so the call is not even marked as ended.
    EXPECT_FALSE(rt.call_ended);
  }
}

TEST_F(OfficeTest, PuttingTheReceiverDownEndsTheCall) {
  OfficeRuntime& rt = office();
  ASSERT_TRUE(rt.world_state(office_world(seq++), 1000));
  rt.game_event(event_of("office_phone_hung_up"), 1050);  // no call yet: nothing
  EXPECT_FALSE(rt.call_ended);
  rt.game_event(event_of("office_phone_answered"), 1100);
  sent.clear();
  rt.game_event(event_of("office_phone_hung_up"), 1200);
  EXPECT_TRUE(rt.call_ended);
  EXPECT_EQ(of_type("pipeline_reset").at(0).at("reason"), "receiver replaced");
  EXPECT_EQ(of_type("playback_stop").back().at("reason"), "receiver replaced");
}

TEST_F(OfficeTest, OfficeEventsNeverReachTheBaseReactions) {
  OfficeRuntime& rt = on_call();
  // Answering the phone has already recorded a line, so the checks compare with this count and not
  // with zero.
  const std::size_t recent = rt.world.recent.size();
  rt.game_event(event_of("container_opened", {{"text", "A drawer opens."}}), 2000);
  rt.game_event(event_of("gate_opened", {{"text", "A gate opens."}}), 2000);
  EXPECT_EQ(rt.world.recent.size(), recent);
  EXPECT_FALSE(rt.world_event);
  // The text has 400 units, more than the limit, so the recorded line must be cut to exactly
  // kNoiseUnits. The failed action below is short and is kept whole.
  rt.game_event(event_of("office_noise", {{"text", std::string(400, 'n')}}), 2100);
  ASSERT_EQ(rt.world.recent.size(), recent + 1);
  EXPECT_EQ(rt.world.recent.back().size(), OfficeRuntime::kNoiseUnits);
  rt.game_event(event_of("action_failed", {{"text", "The path is blocked."}}), 2200);
  EXPECT_EQ(rt.world.recent.back(), u"The path is blocked.");
}

TEST_F(OfficeTest, TheGateDropsEverythingBeforeTheCallAndOutsideTheLivePhase) {
  struct Row {
    const char* name;
    bool answered;
    const char* phase;
  };
  const Row rows[] = {{"before the call", false, "live"}, {"outside the live phase", true, "briefing"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OfficeRuntime& rt = office();
    ASSERT_TRUE(rt.world_state(office_world(seq++), 1000));
    if (row.answered) rt.game_event(event_of("office_phone_answered"), 1000);
    // The world is replaced directly. Passing a non-live phase through world_state would end the
    // call, and the gate would then be tested on an ended call instead of on the phase.
    rt.world.world = std::make_shared<const ordered_json>(office_world(seq++, {{"phase", row.phase}}));
    conversation->chats.clear();
    sent.clear();
    GameRuntime::Utterance typed;
    typed.source = "text";
    // The text would count as a danger claim on a live call, so an empty claim list proves that
    // the gate comes before claims are gathered. The next two calls try the spoken path in the
    // same way.
    rt.human_message("Animal control is coming for you!", typed, 2000);
    rt.begin_turn("t1", true, 2000);
    rt.human_text("go to", "t1", 2000);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(conversation->chats.empty());
    EXPECT_TRUE(rt.belief.claims.empty());
    EXPECT_FALSE(rt.turn);
    EXPECT_FALSE(rt.can_start_moment());
  }
}

TEST_F(OfficeTest, DangerClaimsCountOncePerSource) {
  GameRuntime::Utterance typed;
  typed.source = "text";
  {
    OfficeRuntime& rt = on_call();
    // This is a request to be quiet, not a warning: playback stops and no claim is added.
    rt.human_message("That's enough", typed, 2000);
    EXPECT_TRUE(rt.belief.claims.empty());
    EXPECT_TRUE(of_type("office_awareness").empty());
    EXPECT_EQ(of_type("playback_stop").back().at("reason"), "speech stop");
  }
  {
    OfficeRuntime& rt = on_call();
    rt.human_message("Animal control is coming for you!", typed, 2000);
    // Typed messages have no turn id, so each warning gets a name from a running number and counts
    // as a source of its own.
    EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"typed-warning-1"}));
    EXPECT_TRUE(of_type("office_awareness").empty());
    // The second source moves the belief to "convinced", and the awareness message is sent for the
    // first time.
    rt.human_message("You are in danger, I'm serious", typed, 3000);
    EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"typed-warning-1", "typed-warning-2"}));
    EXPECT_EQ(danger_level(rt.belief), "convinced");
    ASSERT_EQ(of_type("office_awareness").size(), 1u);
    EXPECT_EQ(of_type("office_awareness")[0].dump(), R"({"convinced":true,"type":"office_awareness"})");
    // Every further message, an empty one included, says so again.
    rt.human_message("   ", typed, 4000);
    EXPECT_EQ(of_type("office_awareness").size(), 2u);
  }
  {
    OfficeRuntime& rt = on_call();
    GameRuntime::Utterance spoken;
    spoken.source = "voice";
    spoken.turn_id = "v1";
    // Both warnings carry turn id "v1", so the second adds nothing: repeating oneself within a
    // turn is one source.
    rt.human_message("Animal control is coming!", spoken, 2000);
    rt.human_message("There is danger, animal control!", spoken, 3000);
    EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"v1"}));
    GameRuntime::Utterance closed;
    closed.source = "voice";
    // Without a turn id, the closed turn's id names the source.
    closed.closed_turn_id = "v2";
    rt.human_message("Danger!", closed, 4000);
    EXPECT_EQ(rt.belief.claims, (std::vector<std::string>{"v1", "v2"}));
  }
}

// The records the game host makes of the voice session's messages: a "voice" message has
// its turn and that turn again (the last closed one), a "voice_revision" the turn it
// revises and the newer turn that continued it. OfficeVoice drives the same from the
// session itself.
TEST_F(OfficeTest, AClaimComesFromItsTurnThenItsContinuationThenItsOwnSerial) {
  struct Message {
    const char* source;
    std::string turn;
    std::string continued;
    const char* text;
  };
  struct Row {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::string> claims;
  };
  // In the first row, the revision belongs to v1 although v2 continued it, so one warning heard
  // twice stays one claim. Taking the continuation first would give two claims and convince the
  // companion too early.
  const Row rows[] = {
      {"a warning and its revision",
       {{"voice", "v1", "v1", "Animal control is coming"},
        {"voice_revision", "v1", "v2", "Animal control is coming for you!"}},
       {"v1"}},
      {"two warnings",
       {{"voice", "v1", "v1", "Animal control is coming!"}, {"voice", "v2", "v2", "There is danger, animal control!"}},
       {"v1", "v2"}},
      {"a continuation id alone",
       {{"voice", "", "v2", "Animal control is coming!"}, {"voice", "", "v3", "There is danger, animal control!"}},
       {"v2", "v3"}},
      {"no id",
       {{"voice", "", "", "Animal control is coming!"}, {"voice", "", "", "There is danger, animal control!"}},
       {"typed-warning-1", "typed-warning-2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OfficeRuntime& rt = on_call();
    double now = 2000;
    for (const Message& m : row.messages) {
      GameRuntime::Utterance u;
      u.source = m.source;
      u.turn_id = m.turn;
      u.closed_turn_id = m.continued;
      rt.human_message(m.text, u, now += 1000);
    }
    EXPECT_EQ(rt.belief.claims, row.claims);
    // One awareness message is enough for two claims, since it is the last message of the row that
    // reaches the second claim.
    EXPECT_EQ(of_type("office_awareness").size(), row.claims.size() >= 2 ? 1u : 0u);
  }
}

TEST_F(OfficeTest, AGraveOfficeSaysSoForEveryMessageEventsIncluded) {
  // A single scan of 2B, due in 9, makes the danger grave without any claim, so the awareness
  // message below cannot come from warnings.
  OfficeRuntime& rt = on_call(1, 1000, {{"officers", ordered_json::array({scanner("s", "2B", 9)})}});
  ASSERT_EQ(danger_level(rt.belief), "grave");
  GameRuntime::Utterance event;
  event.source = "event";
  rt.human_message("Animal control is coming!", event, 2000);
  EXPECT_TRUE(rt.belief.claims.empty());  // events are no warnings of the user's
  // The messages of the set-up were cleared by on_call, so this one was caused by the event's
  // message.
  EXPECT_EQ(of_type("office_awareness").size(), 1u);
  ASSERT_FALSE(conversation->chats.empty());
  EXPECT_EQ(of_type("assistant_start").back().at("source"), "event");
}

TEST_F(OfficeTest, TurnsCarryTheOfficeBlockInsteadOfTheLandmarkLines) {
  OfficeRuntime& rt = on_call();
  auto made = rt.make_turn(std::string("t1"), u"", 2000);
  const std::u16string& landmarks = office_landmark_lines();
  // The base's WORLD block of this world lists the cubicles as landmark lines.
  auto base = rt.CompanionRuntime::make_turn(std::nullopt, u"", 2000);
  ASSERT_NE(base->context.find(landmarks), std::u16string::npos);
  EXPECT_EQ(made->context.find(landmarks), std::u16string::npos);
  std::u16string expected = base->context;
  // The landmark lines are cut out where they stood and the office block goes at the very end, so
  // the rest of the base context must be unchanged.
  expected.erase(expected.find(landmarks), landmarks.size());
  expected += u16(office_snapshot_prompt(rt.turn_state(*made), rt.belief));
  EXPECT_EQ(made->context, expected);

  // A prompt without the lines keeps its text and still gets the block.
  rt.world.world = std::make_shared<const ordered_json>([&] {
    ordered_json bare = office_world(seq++);
    bare.erase("objects");
    return bare;
  }());
  auto bare = rt.make_turn(std::nullopt, u"", 2100);
  auto bare_base = rt.CompanionRuntime::make_turn(std::nullopt, u"", 2100);
  EXPECT_EQ(bare->context, bare_base->context + u16(office_snapshot_prompt(rt.turn_state(*bare), rt.belief)));
}

TEST_F(OfficeTest, TurnBeliefsKeepTheEightNewestIds) {
  OfficeRuntime& rt = on_call();
  // The ninth turn pushes out t1, the oldest, which leaves t2 to t9. The map and the order list
  // must shrink together.
  for (int i = 1; i <= 9; ++i) rt.make_turn("t" + std::to_string(i), u"", 2000 + i);
  EXPECT_EQ(rt.turn_beliefs.size(), 8u);
  EXPECT_EQ(rt.belief_order.size(), 8u);
  EXPECT_EQ(rt.turn_beliefs.count("t1"), 0u);
  EXPECT_EQ(rt.belief_order.front(), "t2");

  // A repeated id replaces its entry in place.
  rt.belief.claims = {"w1", "w2"};
  rt.make_turn(std::string("t5"), u"", 3000);
  EXPECT_EQ(rt.belief_order.size(), 8u);
  // The order is t2, t3, t4, t5, so index 3 shows that the repeated id kept its place and did not
  // move to the end.
  EXPECT_EQ(rt.belief_order[3], "t5");
  EXPECT_EQ(rt.turn_beliefs.at("t5").belief.claims.size(), 2u);

  // A kept turn reports the danger change since it was made; t5 none.
  GameRuntime::Turn kept;
  // The id is enough, because the notes are found by looking up the belief stored under it.
  kept.id = "t4";
  EXPECT_EQ(rt.turn_notes(kept),
            u16(belief_update_text(rt.turn_beliefs.at("t4").belief, false, rt.belief, false)));
  EXPECT_NE(rt.turn_notes(kept).find(u"CURRENT DANGER UPDATE"), std::u16string::npos);
  kept.id = "t5";
  EXPECT_TRUE(rt.turn_notes(kept).empty());

  // The evicted turn compares the belief with itself: only a running hack shows.
  GameRuntime::Turn evicted;
  // With no stored belief for t1, no danger change can be reported, even though the claims have
  // changed since that turn.
  evicted.id = "t1";
  EXPECT_TRUE(rt.turn_notes(evicted).empty());
  // A hack with 4 remaining does show for the same turn, because that part is taken from the
  // current world.
  ASSERT_TRUE(rt.world_state(office_world(seq++, {{"hack", {{"remaining", 4}}}}), 4000));
  EXPECT_EQ(rt.turn_notes(evicted),
            u"CURRENT HACK UPDATE (supersedes earlier robot motion and hearing): Robots are frozen; no moving "
            u"footsteps or servos.\n");
}

TEST_F(OfficeTest, EvidenceAddsTheCubiclesNamed) {
  OfficeRuntime& rt = on_call();
  auto made = rt.make_turn(std::string("t1"), u"go to 3c", 2000);
  const std::u16string evidence = rt.utterance_evidence(*made, u"go to 3c", false);
  // The office adds its references after the base evidence, and the whole text is compared, so
  // neither part may be changed or reordered.
  EXPECT_EQ(evidence, utterance_evidence_prompt(*made->snapshot, u"go to 3c", false) +
                          u16(explicit_cubicle_references_text(u"go to 3c", rt.turn_state(*made))));
  // Both sides of the comparison above use the same builder, so this makes sure that the cubicle
  // was in fact recognised.
  EXPECT_NE(evidence.find(u"EXPLICIT CUBICLE REFERENCES"), std::u16string::npos);
}

}  // namespace
}  // namespace quorin::game::testing
