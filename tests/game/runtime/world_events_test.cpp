// The runtime on a fake clock: world messages and their reactions, heard
// sounds, auto-fetch, the companion's death, game events, blows of the player
// and the player's death.
#include "tests/game/runtime/runtime_fixture.h"

#include "game/world/struck_tables.h"
#include "text/builtin_texts.h"

namespace quorin::game::testing {
namespace {

// Declared ahead of its definition, which stands after the last test of this block. Both must stay
// in the same unnamed namespace to name one function.
bool runtime_rule(const ordered_json& actor);

// Builds a world message with a single item four units away, for tests that need something to
// fetch.
ordered_json item_world(std::int64_t seq, const char* item_id, ordered_json extra = ordered_json::object()) {
  ordered_json objects = {{"nearby",
                           ordered_json::array({{{"id", item_id},
                                                 {"kind", "item"},
                                                 {"name", "Knot"},
                                                 {"distance", 4},
                                                 {"position", {{"x", 4}, {"y", 0}, {"z", 0}}}}})}};
  ordered_json message = world_message(seq, {{"objects", objects}});
  // Extra fields replace whole top-level values and are not merged, so an "objects" entry in extra
  // would remove the item added above.
  for (auto it = extra.begin(); it != extra.end(); ++it) message[it.key()] = it.value();
  return message;
}

// The id identifies the throw, so a test that wants a second throw considered has to pass a new
// one.
ordered_json throw_event(const char* id, const char* target) {
  return {{"type", "player_threw_item"},
          {"text", "The player throws something."},
          {"id", id},
          {"targetId", target},
          {"autoFetchEligible", true}};
}

class WorldEventTest : public RuntimeTest {
 protected:
  // Gives a runtime that already has its world but nothing left over from receiving it: no pending
  // reaction, no scheduled check (-1) and no recorded messages. Counts taken with of_type then
  // cover just what the test itself causes, also when a test calls this a second time.
  CompanionRuntime& quiet_live(ordered_json message = world_message(1), double now = 1000) {
    CompanionRuntime& rt = make({}, now);
    EXPECT_TRUE(rt.world_state(message, now));
    rt.reactions.pending = nullptr;
    rt.reaction_check_at = -1;
    sent.clear();
    return rt;
  }
};

// A combat kind is checked after 40 ms, the bell after 750 and the remaining row after 150. A
// retry takes 150 even for a combat kind, so the quick first check is not repeated at the same
// pace.
TEST_F(WorldEventTest, ReactionsAreCheckedAfterTheirKindsDelay) {
  struct Row {
    const char* name;
    const char* kind;
    bool retry;
    double delay;
  };
  const Row rows[] = {
      {"combat kind", "enemy_near", false, 40},
      {"bell", "bell", false, 750},
      {"any other", "pickup_item", false, 150},
      {"retry", "enemy_near", true, 150},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = quiet_live();
    rt.reactions.pending = ordered_json{{"kind", row.kind}, {"at", 1000}};
    rt.schedule_reaction(row.retry, 1000);
    EXPECT_DOUBLE_EQ(rt.reaction_check_at, 1000 + row.delay) << row.name;
    // A check that is already scheduled keeps its time. For "enemy_near" it stays at 1040 and does
    // not move to 1240, so repeated calls can't keep putting a reaction off.
    rt.schedule_reaction(false, 1200);
    EXPECT_DOUBLE_EQ(rt.reaction_check_at, 1000 + row.delay) << row.name;
  }
}

// The limit is inclusive: at an age of exactly 45000 ms the reaction is kept, and one millisecond
// later it is gone.
TEST_F(WorldEventTest, ALongLivedReactionExpiresAfterFortyFiveSeconds) {
  struct Row {
    const char* name;
    double age;
    bool kept;
  };
  const Row rows[] = {{"45000 ms", 45000, true}, {"45001 ms", 45001, false}};
  for (const Row& row : rows) {
    CompanionRuntime& rt = quiet_live();
    rt.reactions.pending = ordered_json{{"kind", "blood_trail"}, {"at", 1000}};
    // A turn is open, so a scene reaction that is still fresh waits for another check.
    rt.turn = rt.make_turn(std::string("voice-1"), u"", 1000);
    // The check time is set by hand so that the tick looks at the reaction at exactly the age of
    // the row.
    rt.reaction_check_at = 1000 + row.age;
    rt.tick(1000 + row.age);
    EXPECT_EQ(!rt.reactions.pending.is_null(), row.kept) << row.name;
  }
}

// Music raises the score a whistle needs: 0.6 is enough in silence but not beside music at 0.7,
// where 0.9 still passes. A snap counts from 0.5, and a score given as text is not converted to a
// number.
TEST_F(WorldEventTest, HeardSoundsBecomeCommands) {
  struct Row {
    const char* name;
    ordered_json scores;
    std::optional<std::string> heard;
  };
  const Row rows[] = {
      {"whistle", {{"whistle", 0.6}}, "whistle"},
      {"whistle in music", {{"whistle", 0.6}, {"music", 0.7}}, std::nullopt},
      {"loud whistle in music", {{"whistle", 0.9}, {"music", 0.7}}, "whistle"},
      {"snap", {{"snap", 0.5}}, "snap"},
      {"weak snap", {{"snap", 0.49}}, std::nullopt},
      {"text score", {{"whistle", "0.9"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    // All rows whistle at time 2000, so each needs its own runtime. In a shared one, the pause
    // after an accepted whistle would swallow the next row.
    CompanionRuntime& rt = quiet_live();
    EXPECT_EQ(rt.heard_sounds(row.scores, 2000), row.heard) << row.name;
  }
  CompanionRuntime& rt = quiet_live();
  EXPECT_EQ(rt.heard_sounds({{"whistle", 0.6}}, 2000), std::optional<std::string>("whistle"));
  ASSERT_TRUE(rt.active);
  // An accepted whistle is answered as if the human had said "follow me", and the reply's source
  // tells it apart from real speech.
  EXPECT_EQ(rt.active->text, u"follow me");
  EXPECT_EQ(rt.active->source, std::optional<std::string>("sound"));
  // Within 4000 ms a second whistle is not taken, a snap still is.
  EXPECT_EQ(rt.heard_sounds({{"whistle", 0.6}, {"snap", 0.6}}, 5000), std::optional<std::string>("snap"));
  EXPECT_EQ(rt.heard_sounds({{"whistle", 0.6}}, 5500), std::nullopt);
  // The pause runs from the whistle accepted at 2000: 5500 is 3500 ms later and refused, 6001 is
  // 4001 ms later and taken. The snap at 5000 did not restart it, or this whistle would come too
  // early.
  EXPECT_EQ(rt.heard_sounds({{"whistle", 0.6}}, 6001), std::optional<std::string>("whistle"));
}

// The random draw is held at 0.7 for both rows, so the different outcome comes from the item's own
// threshold: the knot is fetched at this draw and the ball is not.
TEST_F(WorldEventTest, AutoFetchDrawsAgainstTheItemsThreshold) {
  struct Row {
    const char* name;
    const char* item;
    bool fetched;
  };
  const Row rows[] = {{"the knot", "item:knot", true}, {"another item", "item:ball", false}};
  for (const Row& row : rows) {
    draw = 0.7;
    CompanionRuntime& rt = quiet_live(item_world(1, row.item));
    rt.game_event(throw_event("throw-1", row.item), 2000);
    EXPECT_EQ(of_type("companion_actions").size(), row.fetched ? 1u : 0u) << row.name;
    if (row.fetched) {
      // The turn id of a fetch the runtime starts itself carries the prefix "auto-fetch:", as no
      // human turn asked for it.
      EXPECT_EQ(of_type("companion_actions")[0].at("actionTurnId").get<std::string>().rfind("auto-fetch:", 0), 0u);
    }
    // The same throw is considered once.
    rt.dispatch.reset();
    rt.game_event(throw_event("throw-1", row.item), 2100);
    EXPECT_EQ(of_type("companion_actions").size(), row.fetched ? 1u : 0u) << row.name;
  }
}

TEST_F(WorldEventTest, AFetchDeferredDuringAReplyRunsOnTheNextWorldMessage) {
  // The lowest possible draw lets the ball pass, which the test above shows failing at 0.7.
  draw = 0;
  CompanionRuntime& rt = quiet_live(item_world(1, "item:ball"));
  rt.start_reply(rt.runtime_reply(1500), {{"type", "assistant_start"}}, 1500);
  rt.game_event(throw_event("throw-2", "item:ball"), 2000);
  // The reply is still active, so the fetch is put aside and no action goes out yet.
  ASSERT_TRUE(rt.deferred_action);
  EXPECT_TRUE(of_type("companion_actions").empty());
  // The reply has to be over before the next world message, which is where the waiting fetch is
  // looked at again.
  rt.active.reset();
  ASSERT_TRUE(rt.world_state(item_world(2, "item:ball"), 3000));
  EXPECT_EQ(of_type("companion_actions").size(), 1u);
  EXPECT_FALSE(rt.deferred_action);

  // Second case: the scene changes before the fetch can run. It must be discarded, not kept for
  // later, because the item was thrown in another place.
  CompanionRuntime& moved = quiet_live(item_world(1, "item:ball"));
  moved.start_reply(moved.runtime_reply(1500), {{"type", "assistant_start"}}, 1500);
  moved.game_event(throw_event("throw-3", "item:ball"), 2000);
  moved.active.reset();
  ordered_json elsewhere = item_world(2, "item:ball");
  elsewhere["scene"] = {{"cellId", "crypt"}, {"danger", 0}};
  ASSERT_TRUE(moved.world_state(elsewhere, 3000));
  EXPECT_TRUE(of_type("companion_actions").empty());
  EXPECT_FALSE(moved.deferred_action);
}

TEST_F(WorldEventTest, ASacrificedCompanionDiesOnce) {
  CompanionRuntime& rt = quiet_live();
  ordered_json gone = world_message(2, {{"companion", {{"health", 1}, {"isSacrificed", true}}}});
  ASSERT_TRUE(rt.world_state(gone, 2000));
  // A higher seq makes the repeat a new world message, so the single reset shows that the death is
  // handled once, not that the message was refused.
  gone["seq"] = 3;
  ASSERT_TRUE(rt.world_state(gone, 2100));
  const auto resets = of_type("pipeline_reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].dump(), "{\"reason\":\"companion died\",\"type\":\"pipeline_reset\"}");
  EXPECT_EQ(of_type("playback_stop").size(), 1u);
  EXPECT_TRUE(rt.companion_dead);
  EXPECT_FALSE(rt.is_live());
}

// Seven units count as a move and 6.9 do not. The move is stamped with the time of the world
// message that showed it.
TEST_F(WorldEventTest, PlayerMovementCountsFromSevenUnits) {
  struct Row {
    const char* name;
    double x;
    bool moved;
  };
  const Row rows[] = {{"6.9 units", 6.9, false}, {"7.0 units", 7.0, true}};
  for (const Row& row : rows) {
    CompanionRuntime& rt = quiet_live();
    ordered_json next = world_message(2, {{"player", {{"health", 1}, {"position", {{"x", row.x}, {"y", 0}, {"z", 0}}}}}});
    ASSERT_TRUE(rt.world_state(next, 2000)) << row.name;
    EXPECT_EQ(rt.last_player_move_at == 2000, row.moved) << row.name;
  }
}

// The hint is due for whole, even counts above zero. Zero, negative and fractional counts are left
// out, and the text "2" is not read as a number.
TEST_F(WorldEventTest, TheSacrificeHintNeedsAnEvenReadCount) {
  struct Row {
    const char* name;
    ordered_json count;
    bool due;
  };
  const Row rows[] = {{"2", 2, true},   {"4", 4, true},        {"1", 1, false},    {"0", 0, false},
                      {"-2", -2, false}, {"2.5", 2.5, false}, {"text", "2", false}};
  for (const Row& row : rows) {
    CompanionRuntime& rt = quiet_live();
    rt.game_event({{"type", "sacrifice_plate_read"}, {"text", "The plate reads."}, {"readCount", row.count}}, 2000);
    EXPECT_EQ(rt.sacrifice_hint_due, row.due) << row.name;
  }
}

// With world_lifecycle set, events count after two steps in this order: a first world message,
// then world_loaded. A world_loaded that comes too early is lost and has to be sent again.
TEST_F(WorldEventTest, EventsWithoutTextOrBeforeTheWorldAreIgnored) {
  GameRuntime::Options options;
  options.world_lifecycle = true;
  auto visit = std::make_unique<RecordingVisit>();
  // The pointer is taken before the visit is moved into the options. The runtime owns the object
  // from then on, so seen may be used just as long as the runtime lives.
  RecordingVisit* seen = visit.get();
  options.visit = std::move(visit);
  CompanionRuntime& rt = make(std::move(options));
  rt.game_event({{"type", "world_loaded"}}, 1000);  // no world message yet
  EXPECT_FALSE(rt.world_ready);
  ASSERT_TRUE(rt.world_state(world_message(1), 1000));
  // The world message has arrived but world_loaded has not, so even a well-formed event does not
  // reach the visit.
  rt.game_event({{"type", "gate_opened"}, {"text", "A gate opens."}}, 1000);
  EXPECT_TRUE(seen->events.empty());
  rt.game_event({{"type", "world_loaded"}}, 1100);
  EXPECT_TRUE(rt.world_ready);
  // Here the world is ready, and the event is dropped because its text is a number.
  rt.game_event({{"type", "gate_opened"}, {"text", 5}}, 1200);
  EXPECT_TRUE(seen->events.empty());
  rt.game_event({{"type", "place_visited"}, {"text", "A hall."}}, 1300);
  EXPECT_EQ(seen->events.size(), 1u);
  // A visited place is passed on to the visit but does not enter the list of recent events.
  EXPECT_TRUE(rt.world.recent.empty());
}

// Events wait 100 ms before they are answered. In that time an ordinary event can't push out one
// that reports on an action, while another action event can.
TEST_F(WorldEventTest, AnActionPromptIsNotReplacedByAnOrdinaryEvent) {
  CompanionRuntime& rt = quiet_live();
  rt.game_event({{"type", "action_failed"}, {"text", "It failed."}}, 2000);
  ASSERT_TRUE(rt.world_event);
  EXPECT_DOUBLE_EQ(rt.event_deadline, 2100);
  rt.game_event({{"type", "gate_opened"}, {"text", "A gate opens."}}, 2010);
  EXPECT_EQ(rt.world_event->text, u"It failed.");
  rt.game_event({{"type", "action_observation"}, {"text", "It smells.", }, {"speech", "Smells of moss."}}, 2020);
  EXPECT_EQ(rt.world_event->text, u"It smells.");
  EXPECT_EQ(rt.world_event->speech, u"Smells of moss.");
  // The newer event takes over the text but keeps the first deadline: 2100, not 2120. A stream of
  // events can't delay the answer without end.
  EXPECT_DOUBLE_EQ(rt.event_deadline, 2100);
  const std::string long_text(1000, 'x');
  rt.game_event({{"type", "action_failed"}, {"text", long_text}}, 2030);
  // Text longer than 700 units is cut, so an oversized event can't swell the prompt.
  EXPECT_EQ(rt.world_event->text.size(), 700u);
}

TEST_F(WorldEventTest, AnObservationIsSpokenOnlyWhileTheWorldIsLive) {
  CompanionRuntime& rt = quiet_live();
  rt.game_event({{"type", "action_observation"}, {"text", "Sniffed."}, {"speech", "Smells of moss."}}, 2000);
  // The player dies between the event and its deadline, so the check has to be made when the line
  // is due and not just when the event comes in.
  rt.player_dead = true;
  rt.tick(2100);
  EXPECT_FALSE(rt.active);
  EXPECT_TRUE(of_type("assistant_start").empty());

  CompanionRuntime& alive = quiet_live();
  alive.game_event({{"type", "action_observation"}, {"text", "Sniffed."}, {"speech", "Smells of moss."}}, 2000);
  alive.last_companion_line_at = 1995;  // from an action it is spoken all the same
  alive.tick(2100);
  const auto done = of_type("assistant_done");
  ASSERT_EQ(done.size(), 1u);
  // What is spoken is the event's speech field. Its text, "Sniffed.", is not said aloud.
  EXPECT_EQ(done[0].at("text"), "Smells of moss.");
  EXPECT_EQ(done[0].at("metrics").at("reason"), "sniff_report");
}

// Follows one runtime through five blows: a cry, a protest, two protests written by the brain and
// the dying words. The blows share state, so their order and the resets between them matter.
TEST_F(WorldEventTest, BlowsEscalateToTheDyingWords) {
  CompanionRuntime& rt = quiet_live();
  // The id is built from the number, so passing the same number again means the same blow and not
  // another one.
  auto blow = [&](int n, double now, bool fatal = false, double health = 0.8) {
    ordered_json event = {{"type", "companion_struck_by_player"},
                          {"text", "The player strikes the dog."},
                          {"id", "blow-" + std::to_string(n)},
                          {"sacrificial", true},
                          {"health", health},
                          {"fatal", fatal}};
    rt.game_event(event, now);
  };
  blow(1, 2000);
  ASSERT_TRUE(rt.active);
  EXPECT_TRUE(rt.active->uninterruptible);
  EXPECT_EQ(rt.active->reason, std::optional<std::string>("betrayal cry"));
  // Which line is picked is left open: the test accepts each line of the table.
  const auto stop = struck_stop_lines();
  EXPECT_NE(std::find(stop.begin(), stop.end(), of_type("assistant_done").back().at("text").get<std::string>()),
            stop.end());
  EXPECT_TRUE(rt.betrayed());
  blow(1, 2050);  // the same blow again
  EXPECT_EQ(rt.blows, 1);
  // The cry can't be interrupted, so it is ended by hand to make room for the answer to the next
  // blow.
  rt.active.reset();
  blow(2, 9000);
  EXPECT_EQ(rt.active->reason, std::optional<std::string>("betrayal protest"));
  rt.active.reset();
  blow(3, 16000);
  // From the third blow on the answer comes from the brain. The blow just sets a deadline 100 ms
  // ahead, and the tick at 16100 sends the request.
  EXPECT_DOUBLE_EQ(rt.protest_deadline, 16100);
  rt.visible = true;
  rt.tick(16100);
  ASSERT_FALSE(conversation->chats.empty());
  // The expected prompt is put together from the same catalog texts the runtime uses. A space is
  // added between the first two but none before the last, so that one must bring its own
  // separator.
  const std::string expected = std::string("WORLD EVENT (not a human command). Blow 3 of 4. ") + catalog_text(43) + " " +
                               catalog_text(44) + catalog_text(37);
  EXPECT_NE(conversation->chats.back().turn.find("HUMAN\n" + expected), std::string::npos);
  ASSERT_TRUE(rt.active);
  EXPECT_TRUE(rt.active->uninterruptible);
  // A human utterance while the protest runs does not cancel it.
  const std::string protest = rt.active->request_id;
  GameRuntime::Utterance typed;
  typed.source = "text";
  rt.human_message("stop it", typed, 16200);
  // Comparing request ids shows that it is still the same reply, not a new one started in its
  // place.
  EXPECT_EQ(rt.active->request_id, protest);
  rt.active.reset();
  blow(4, 23000);
  EXPECT_DOUBLE_EQ(rt.protest_deadline, 23100);
  // Clearing the deadline calls off the fourth blow's protest, so no brain request mixes with the
  // checks that follow.
  rt.protest_deadline = -1;
  const json values = rt.emotions_json();
  EXPECT_DOUBLE_EQ(values.at("playfulness").get<double>(), 0);
  EXPECT_GE(values.at("sadness").get<double>(), 0.75);
  EXPECT_LE(values.at("irritation").get<double>(), 0.35);
  // Emptied so that the single assistant_done and pipeline_reset counted below belong to the fatal
  // blow.
  sent.clear();
  // The fatal blow has to do two things that pull against each other: reset the pipeline because
  // the companion is dead, and still start one last reply that survives the reset.
  blow(5, 30000, true);
  EXPECT_TRUE(rt.companion_dead);
  ASSERT_TRUE(rt.active);
  EXPECT_TRUE(rt.active->dying_words);
  const auto done = of_type("assistant_done");
  ASSERT_EQ(done.size(), 1u);
  const auto words = betrayal_lines();
  EXPECT_NE(std::find(words.begin(), words.end(), done[0].at("text").get<std::string>()), words.end());
  EXPECT_EQ(done[0].at("metrics").dump(), "{\"reason\":\"dying words\",\"route\":\"fast\",\"wallMs\":0}");
  EXPECT_EQ(of_type("pipeline_reset").size(), 1u);
  // The betrayal must also be written to memory, with its own key and the catalog text, so it
  // outlasts this reply.
  bool remembered = false;
  for (const MemoryRecord& record : conversation->memory.records) {
    remembered = remembered || (record.key == u"world:game:betrayal" && record.text == utf8_to_utf16(catalog_text(35)));
  }
  EXPECT_TRUE(remembered);
  // Speech reports still complete the dying words.
  rt.speech_done(static_cast<std::uint64_t>(rt.active->audio_serial), 0, "", 30500);
  EXPECT_FALSE(rt.active);
  ASSERT_TRUE(rt.line);
  EXPECT_EQ(rt.line->kind, "dying words");
}

TEST_F(WorldEventTest, StruckEmotionsEndWhereTheTablesSay) {
  struct Row {
    const char* name;
    double irritation;
    double health;
    double irritation_after;
    double sadness_at_least;
  };
  const Row rows[] = {
      {"irritation 0.9", 0.9, 0.8, 0.35, 0.75},
      {"irritation 0.5", 0.5, 0.8, 0.25, 0.75},
      {"badly hurt", 0.5, 0.4, 0.25, 0.95},
  };
  for (const Row& row : rows) {
    GameRuntime::Options options;
    options.emotions = {{"irritation", row.irritation}};
    CompanionRuntime& rt = make(std::move(options));
    ASSERT_TRUE(rt.world_state(world_message(1), 1000));
    rt.game_event({{"type", "companion_struck_by_player"},
                   {"text", "A blow."},
                   {"id", "b"},
                   {"sacrificial", true},
                   {"health", row.health}},
                  2000);
    const json values = rt.emotions_json();
    EXPECT_NEAR(values.at("irritation").get<double>(), row.irritation_after, 1e-12) << row.name;
    EXPECT_GE(values.at("sadness").get<double>(), row.sadness_at_least) << row.name;
    EXPECT_DOUBLE_EQ(values.at("playfulness").get<double>(), 0) << row.name;
    // Trust breaks when the blow leaves health at 0.5 or less. Of these rows that is the one with
    // 0.4.
    EXPECT_EQ(rt.trust_broken, row.health <= 0.5) << row.name;
  }
}

// The label follows from the feelings: trust 0.6 gives "bonded", irritation 0.7 gives "hostile"
// but 0.6 is still "guarded". Missing values arrive as NaN and must end at "guarded" instead of
// matching a stronger label.
TEST_F(WorldEventTest, BondLabelsChooseAndRotateTheDeathLines) {
  struct Row {
    const char* name;
    double trust;
    double affection;
    double irritation;
    const char* label;
    const char* style;
  };
  const Row rows[] = {
      {"bonded", 0.6, 0.1, 0.1, "bonded", "quiet"},
      {"hostile", 0.1, 0.1, 0.7, "hostile", "neutral"},
      {"guarded", 0.1, 0.1, 0.6, "guarded", "quiet"},
      {"all missing", std::nan(""), std::nan(""), std::nan(""), "guarded", "quiet"},
  };
  for (const Row& row : rows) {
    ordered_json rotation = ordered_json::object();
    const DeathLine first = bond_label(row.trust, row.affection, row.irritation, rotation, [] { return 0.0; });
    EXPECT_EQ(first.label, row.label) << row.name;
    EXPECT_EQ(first.style, row.style) << row.name;
    const DeathLine second = bond_label(row.trust, row.affection, row.irritation, rotation, [] { return 0.0; });
    EXPECT_NE(first.text, second.text) << row.name;
    // The rotation keeps one position per label. With a draw of 0 the first call uses position 0
    // and the second moves to 1, which is why the two texts differ.
    EXPECT_EQ(rotation.at(row.label), 1) << row.name;
  }
  ordered_json rotation = ordered_json::object();
  std::vector<std::u16string> said;
  // The draw stays at 0.99 and yet the lines change, so it picks the starting line and later calls
  // step on from there. The fourth line equals the first: the hostile list has three entries and
  // wraps around.
  for (int i = 0; i < 5; ++i) said.push_back(bond_label(0.1, 0.1, 0.7, rotation, [] { return 0.99; }).text);
  EXPECT_EQ(said[0], u"Do not look to me for mourning.");
  EXPECT_EQ(said[1], u"So. Consequences found you at last.");
  EXPECT_EQ(said[3], said[0]);
}

TEST_F(WorldEventTest, ThePlayersDeathStopsEverythingAndGrieves) {
  GameRuntime::Options options;
  options.emotions = {{"trust", 0.6}};
  CompanionRuntime& rt = make(std::move(options));
  // The world has to show the player at health 0 before the death event is believed. The last part
  // of this test sends the same event without that and nothing happens.
  ASSERT_TRUE(rt.world_state(world_message(1, {{"player", {{"health", 0}}}}), 1000));
  sent.clear();
  rt.begin_turn("voice-1", false, 1100);
  ordered_json death = {{"type", "player_died"}, {"text", "You died."}, {"id", "death-1"}};
  rt.game_event(death, 2000);
  EXPECT_TRUE(rt.player_dead);
  // The open voice turn is dropped with the reset, so late words of the human have no turn to land
  // in.
  EXPECT_EQ(rt.current_turn_id(), "");
  EXPECT_EQ(of_type("pipeline_reset").size(), 1u);
  ASSERT_TRUE(rt.active);
  EXPECT_TRUE(rt.active->as_player_fell);
  ASSERT_TRUE(rt.active->voice);
  EXPECT_EQ(rt.active->voice->emotion, std::optional<std::u16string>(u"fear"));
  EXPECT_EQ(of_type("assistant_done").size(), 1u);
  // The same death again is ignored, even after the player revived.
  rt.player_dead = false;
  rt.game_event(death, 3000);
  EXPECT_EQ(of_type("pipeline_reset").size(), 1u);

  CompanionRuntime& alive = quiet_live();
  alive.game_event(death, 2000);
  EXPECT_FALSE(alive.player_dead);
  EXPECT_TRUE(of_type("pipeline_reset").empty());
}

// The two rules part ways when health is given as text. The runtime's rule still counts the actor
// as a live enemy, even for "0", while the world's rule does not. A missing health counts as alive
// in both, and numeric zero or isAlive false as dead.
TEST_F(WorldEventTest, TheRuntimesHostileRuleKeepsNonNumericHealthAlive) {
  struct Row {
    const char* name;
    ordered_json actor;
    bool runtime;
    bool world;
  };
  const Row rows[] = {
      {"hostile actor", {{"kind", "actor"}, {"isHostile", true}, {"health", 0.5}}, true, true},
      {"relation hostile", {{"kind", "actor"}, {"relation", "hostile"}}, true, true},
      {"health text", {{"kind", "actor"}, {"isHostile", true}, {"health", "abc"}}, true, false},
      {"health zero text", {{"kind", "actor"}, {"isHostile", true}, {"health", "0"}}, true, false},
      {"health zero", {{"kind", "actor"}, {"isHostile", true}, {"health", 0}}, false, false},
      {"not alive", {{"kind", "actor"}, {"isHostile", true}, {"isAlive", false}}, false, false},
      {"friendly", {{"kind", "actor"}, {"relation", "friendly"}}, false, false},
      {"item", {{"kind", "item"}, {"isHostile", true}}, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(runtime_rule(row.actor), row.runtime) << row.name;
    EXPECT_EQ(entity_is_live_hostile(row.actor), row.world) << row.name;
  }
}

bool runtime_rule(const ordered_json& actor) { return runtime_is_live_hostile(actor); }

}  // namespace
}  // namespace quorin::game::testing

namespace quorin::game::testing {
namespace {

// Like the quiet runtime above, but with a recording visit, so tests can see which events were
// passed on.
class GameEventTest : public RuntimeTest {
 protected:
  CompanionRuntime& game() {
    auto visit = std::make_unique<RecordingVisit>();
    seen = visit.get();
    GameRuntime::Options options;
    options.visit = std::move(visit);
    CompanionRuntime& rt = make(std::move(options));
    EXPECT_TRUE(rt.world_state(world_message(1), 1000));
    rt.reactions.pending = nullptr;
    rt.reaction_check_at = -1;
    sent.clear();
    return rt;
  }
  // Null until game() has run. The runtime owns the visit it points to, so a new call to game()
  // replaces it.
  RecordingVisit* seen = nullptr;
};

// The victory raises its flag and schedules a check 150 ms later, at 2150. A repeat is still
// passed to the visit and listed as recent, but does not raise the flag again.
TEST_F(GameEventTest, TheBossVictoryIsAMomentOnlyOnce) {
  CompanionRuntime& rt = game();
  const ordered_json victory = {{"type", "combat_victory"}, {"text", "The wyrm falls."}, {"boss", {{"id", "enemy:ashwyrm"}}}};
  rt.game_event(victory, 2000);
  EXPECT_TRUE(rt.wyrm_victory_due);
  EXPECT_DOUBLE_EQ(rt.reaction_check_at, 2150);
  // Lowered by hand, as if the moment had been used up, so that a second raise would show.
  rt.wyrm_victory_due = false;
  rt.game_event(victory, 3000);
  EXPECT_FALSE(rt.wyrm_victory_due);
  EXPECT_EQ(seen->events.size(), 2u);
  EXPECT_EQ(rt.world.recent.size(), 2u);
}

// The reply keeps the companion busy, so the chest causes neither a reaction nor a prompt. It is
// still recorded, and it withdraws the question that was waiting for an answer.
TEST_F(GameEventTest, AContainerOpenedDuringAReplyIsOnlyRecorded) {
  CompanionRuntime& rt = game();
  rt.social->asked = SocialQuestion{"social_opening", "k", u"Tea?", "quiet", 1000};
  rt.start_reply(rt.runtime_reply(1500), {{"type", "assistant_start"}}, 1500);
  rt.game_event({{"type", "container_opened"}, {"text", "A chest opens."}}, 2000);
  EXPECT_FALSE(rt.social->asked);
  EXPECT_EQ(seen->events.size(), 1u);
  EXPECT_EQ(rt.world.recent.back(), u"A chest opens.");
  EXPECT_TRUE(rt.reactions.pending.is_null());
  EXPECT_FALSE(rt.world_event);
}

// A targetId that is present but null means that nothing was targeted, so the item's id is not
// used in its place. When the field is absent, as in the drop, the item's id is taken.
TEST_F(GameEventTest, AThrowRemembersItsTargetEvenWhenNull) {
  CompanionRuntime& rt = game();
  rt.game_event({{"type", "player_threw_item"}, {"text", "A throw."}, {"targetId", nullptr}, {"item", {{"id", "bone"}}}},
                2000);
  EXPECT_FALSE(rt.world.referents.contains("thrown"));
  rt.game_event({{"type", "player_dropped_item"}, {"text", "A drop."}, {"item", {{"id", "bone"}}}}, 2100);
  ASSERT_TRUE(rt.world.referents.contains("dropped"));
  EXPECT_EQ(rt.world.referents["dropped"]["id"], "bone");
}

// Two equal blows without ids must not be taken for a repeat of one, so each gets its own entry in
// the history and its own emotion message. They lack the sacrificial mark and so are no betrayal.
TEST_F(GameEventTest, OrdinaryBlowsWithoutIdsNeverShareAFeedbackKey) {
  CompanionRuntime& rt = game();
  const ordered_json blow = {{"type", "companion_struck_by_player"}, {"text", "A kick."}};
  rt.game_event(blow, 2000);
  rt.game_event(blow, 2100);
  EXPECT_EQ(of_type("game_emotions").size(), 2u);
  EXPECT_EQ(rt.feedback_history.size(), 2u);
  EXPECT_FALSE(rt.betrayed());
}

TEST_F(GameEventTest, WorldLoadedCountsOnlyOnce) {
  CompanionRuntime& rt = game();
  // This runtime was made without world_lifecycle and is ready from the start, so a world_loaded
  // has nothing left to announce.
  ASSERT_TRUE(rt.world_ready);
  rt.game_event({{"type", "world_loaded"}}, 2000);
  EXPECT_TRUE(sent.empty());
}

TEST_F(GameEventTest, TheLanternLessonIsSpokenQuietly) {
  CompanionRuntime& rt = game();
  rt.game_event({{"type", "player_read_lantern_note"}, {"text", "A note about lanterns."}}, 2000);
  ASSERT_TRUE(rt.active);
  EXPECT_EQ(of_type("assistant_start")[0].at("reason"), "lantern lesson");
  ASSERT_EQ(conversation->segments.size(), 1u);
  EXPECT_EQ(conversation->segments[0].text, u"Oh, so you can equip your lantern to help us see in this darkness.");
  EXPECT_EQ(conversation->segments[0].voice.emotion, std::optional<std::string>("sad"));
  rt.was_betrayed = true;
  // With the first reply ended, it can't be what keeps the second note silent. The betrayal is: a
  // betrayed companion gives no friendly lesson.
  rt.active.reset();
  sent.clear();
  rt.game_event({{"type", "player_read_lantern_note"}, {"text", "Again."}}, 3000);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace quorin::game::testing
