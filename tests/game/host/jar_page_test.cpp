// The jar page during a game and the voice session's events, with a recording runtime.
#include "game/office/transcript_repair.h"
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

class JarPage : public HostFixture {
 protected:
  // Clears what connecting recorded, so the exact lists in the tests begin with the test's own
  // events. The runtimes and visits lists are kept.
  void start(const std::string& game = "quorin_web") {
    connect(1, game, 1000);
    link.clear();
    logs.clear();
    calls.lines.clear();
  }
};

TEST_F(JarPage, AReconnectingJarPageIsToldTheSessionAndTheGamePageTheAudio) {
  start();
  const std::string id = session_id();
  // The page reports its microphone first, so that the later reset to unknown can be seen.
  host->app_event(R"({"type":"app_microphone","state":"on"})", 1100);
  EXPECT_EQ(link.game_texts(), std::vector<std::string>{R"({"at":1100.0,"connected":true,"state":"on","type":"app_audio"})"});
  link.clear();
  host->app_opened(1200);
  // The session comes before the ready frame, and the order is part of the check. Keys are
  // alphabetical because nlohmann::json sorts them.
  EXPECT_EQ(link.app, (std::vector<std::string>{
                          R"({"active":true,"at":1200.0,"mouthFull":false,"produced":true,"ready":true,"sessionId":")" + id +
                              R"(","type":"game_session"})",
                          R"({"appConnected":true,"at":1200.0,"audioOwner":"app","gameSession":")" + id +
                              R"(","produced":true,"type":"game_ready"})"}));
  EXPECT_EQ(link.game_texts(), std::vector<std::string>{R"({"at":1200.0,"connected":true,"state":"unknown","type":"app_audio"})"});
  // The "on" from 1100 no longer counts: a page that has just opened must report its microphone
  // again.
  EXPECT_EQ(client().mic_state, "unknown");
  // Struck in this session: the emotions follow.
  runtime()->struck = true;
  link.clear();
  host->app_opened(1300);
  // The same two frames plus a third, sent now that betrayed() is true. The ASSERT guards the
  // index below.
  ASSERT_EQ(link.app.size(), 3u);
  EXPECT_EQ(link.app[2], R"({"at":1300.0,"emotions":{"trust":0.25},"gameSession":")" + id + R"(","type":"game_emotions"})");
}

TEST_F(JarPage, MicrophoneStatesOutsideTheKnownOnesAreUnknown) {
  start();
  // The first five are kept as they are. "live" is not a known state and "ON" differs in case, so
  // both become "unknown".
  for (const char* state : {"on", "off", "muted", "paused", "disconnected", "live", "ON"}) {
    SCOPED_TRACE(state);
    host->app_event(std::string(R"({"type":"app_microphone","state":")") + state + "\"}", 1100);
    const std::string expected = std::string(state) == "live" || std::string(state) == "ON" ? "unknown" : state;
    EXPECT_EQ(client().mic_state, expected);
  }
}

TEST_F(JarPage, TheClosingJarPageCancelsTheReplyFailsTheCaptureAndResetsTheVoice) {
  start();
  host->receive(1, R"({"type":"text_message","text":"sit"})", 1000);
  // What the typed message itself caused is cleared here, so the lists below hold what closing the
  // page did.
  link.clear();
  calls.lines.clear();
  host->app_closed(1050);
  EXPECT_EQ(link.game_texts(), std::vector<std::string>{R"({"at":1050.0,"connected":false,"state":"disconnected","type":"app_audio"})"});
  // The runtime learns that the page is gone before its reaction, reply and turn are dropped. The
  // turn is dropped without an id, so this holds whichever one was open.
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"set_app_connected 0", "drop_pending_reaction",
                                                   "cancel_assistant app audio disconnected", "drop_turn <any>"}));
  EXPECT_FALSE(client().capture.has_value());
  EXPECT_EQ(link.voice, std::vector<std::string>{R"({"reason":"app disconnected","type":"reset"})"});
}

// The three lists are compared whole, so an empty one asserts that nothing was sent or called
// there.
struct FrameRow {
  const char* name;
  std::string frame;
  bool live;
  std::vector<std::string> voice;
  std::vector<std::string> calls;
  std::vector<std::string> game_types;
};

TEST_F(JarPage, FramesDuringASession) {
  // In a live world stop_audio first finishes the turn and then stops; in a dead one just the stop
  // is passed on. start_audio keeps its extra field x on the way to the voice side. The last three
  // rows must leave no trace at all.
  const std::vector<FrameRow> rows = {
      {"stop audio", R"({"type":"stop_audio"})", true, {R"({"type":"finish_turn"})", R"({"type":"stop_audio"})"}, {}, {}},
      {"stop audio, world not live", R"({"type":"stop_audio"})", false, {R"({"type":"stop_audio"})"}, {}, {}},
      {"finish turn", R"({"type":"finish_turn"})", true, {R"({"type":"finish_turn"})"}, {}, {}},
      {"start audio", R"({"type":"start_audio","x":1})", true, {R"({"type":"start_audio","x":1})"}, {}, {"audio_started"}},
      {"cancel", R"({"type":"cancel_assistant"})", true, {}, {"cancel_assistant app"}, {}},
      {"playback finished", R"({"type":"playback_finished","requestId":"r4"})", true, {}, {"playback_finished r4"}, {}},
      {"voice profile", R"({"type":"voice_profile"})", true, {}, {}, {"voice_profile"}},
      {"voice variant", R"({"type":"voice_variant"})", true, {}, {}, {}},
      {"not json", R"(nope)", true, {}, {}, {}},
      {"no type", R"({"state":"on"})", true, {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh host and conversation. The framework has already run SetUp once and
    // runs TearDown again after the loop, where resetting empty pointers does nothing.
    SetUp();
    start();
    // Set after start(), because the runtime exists only once connect() has finished.
    runtime()->live = row.live;
    host->app_event(row.frame, 1100);
    EXPECT_EQ(link.voice, row.voice);
    EXPECT_EQ(calls.lines, row.calls);
    EXPECT_EQ(link.game_types(), row.game_types);
    TearDown();
  }
}

TEST_F(JarPage, PlaybackTimingIsLoggedInKeyOrder) {
  start();
  host->app_event(R"({"type":"playback_timing","zeta":1,"alpha":{"b":2,"a":1}})", 1100);
  // Keys are sorted at both levels: zeta and alpha swap places, and so do b and a inside alpha.
  EXPECT_TRUE(logged(R"(playback_timing: {"alpha":{"a":1,"b":2},"type":"playback_timing","zeta":1})"));
}

TEST_F(JarPage, PlaybackReportsBecomeTheCompanionsSpeakingState) {
  start();
  runtime()->reply_running = true;
  host->receive(1, R"({"type":"world_state","state":{}})", 1000);
  // Sent through the runtime's own deps, the way a reply reaches the host. The words come back
  // below as the text of the speaking frame.
  runtime()->deps.send({{"type", "assistant_delta"}, {"text", "Over here"}});
  link.clear();
  host->app_event(R"({"type":"playback_state","playing":false,"requestId":"r1"})", 1100);
  // playing is false, but reply_running is still true, so the voice side is told that the
  // assistant is active.
  EXPECT_EQ(link.voice, std::vector<std::string>{R"({"active":true,"type":"assistant_speaking"})"});
  EXPECT_EQ(link.game_texts(), std::vector<std::string>{
                                   R"({"at":1100.0,"speakingId":"r1","text":"Over here","timeoutMs":60000,"type":"companion_speaking_end"})"});
  link.clear();
  // The same request now starts playing, and the game page gets a start frame in place of the end.
  host->app_event(R"({"type":"playback_state","playing":true,"requestId":"r1"})", 1200);
  EXPECT_EQ(link.game_types(), std::vector<std::string>{"companion_speaking_start"});
  EXPECT_TRUE(calls.has("playback_state 1 r1"));
}

TEST_F(JarPage, AfterTheEndOnlyTheRetryOfAFailedRestoreIsHeard) {
  start();
  // Keeps jar_restoring() true after the goodbye, so the retry below arrives while a restore is
  // still running.
  conversation->restore_stays = true;
  host->receive(1, R"({"type":"game_goodbye"})", 1100);
  ASSERT_TRUE(settle_release());
  // Removes the restore_jar of the ending itself; a line found below could come only from the
  // retry.
  calls.lines.clear();
  host->app_event(R"({"type":"game_restore_retry"})", 1200);  // still restoring
  EXPECT_FALSE(calls.has("restore_jar"));
  link.clear();
  host->app_opened(1250);
  // A page opening now gets this one frame and no game_ready. The ended session is still the
  // active client, so session_id() can be read.
  EXPECT_EQ(link.app, std::vector<std::string>{R"({"active":true,"at":1250.0,"restoreError":false,"restoring":true,"sessionId":")" +
                                               session_id() + R"(","type":"game_session"})"});
}

class VoiceEvents : public JarPage {};

// events are sent in order to one session, which lets a row check what an earlier event leaves
// behind for a later one.
struct VoiceRow {
  const char* name;
  std::string game;
  std::vector<std::string> events;
  std::vector<std::string> calls;
  std::vector<std::string> game_types;  // emitted to the game page, in order
};

TEST_F(VoiceEvents, EventsDuringALiveWorld) {
  // The closed id follows the case. After a close of t1, a message for t2 reports closed=t1. A
  // revision for t3 reports t3 itself, or t2 when continuationTurnId says so. Sounds without ready
  // still reach the game page, but the runtime is not asked. Text that is not JSON yields one
  // frame without a type.
  const std::vector<VoiceRow> rows = {
      {"barge-in", "quorin_web", {R"({"type":"barge_in"})"}, {"cancel_assistant barge-in"}, {"barge_in"}},
      {"sounds", "quorin_web", {R"({"type":"yamnet","ready":true,"scores":{"Bark":0.9}})"}, {R"(heard_sounds {"Bark":0.9})"}, {"yamnet"}},
      {"sounds not ready", "quorin_web", {R"({"type":"yamnet","scores":{}})"}, {}, {"yamnet"}},
      {"turn opens in the office", "brindlemoor", {R"({"type":"turn_open","turnId":"t1"})"}, {"begin_turn t1 barge"},
       {"player_speaking_start", "turn_open"}},
      {"voice after a close", "brindlemoor",
       {R"({"type":"turn_close","turnId":"t1"})", R"({"type":"user_message","source":"voice","text":"go","turnId":"t2"})"},
       {"turn_closed t1", "human_message go source=voice turn=t2 closed=t1"}, {"player_speaking_end", "turn_close"}},
      {"revision without continuation", "brindlemoor",
       {R"({"type":"user_message","source":"voice_revision","text":"go on","turnId":"t3"})"},
       {"human_message go on source=voice_revision turn=t3 closed=t3"}, {}},
      {"revision with continuation", "brindlemoor",
       {R"({"type":"user_message","source":"voice_revision","text":"go on","turnId":"t3","continuationTurnId":"t2"})"},
       {"human_message go on source=voice_revision turn=t3 closed=t2"}, {}},
      {"typed words are only forwarded", "quorin_web", {R"({"type":"user_message","source":"text","text":"hi"})"}, {},
       {"user_message"}},
      {"partial with no capture", "quorin_web", {R"({"type":"partial","text":"si","turnId":"t4"})"}, {"human_text si turn=t4"},
       {"partial"}},
      {"turn drop", "quorin_web", {R"({"type":"turn_drop","turnId":"t5"})"}, {"drop_turn t5"},
       {"player_speaking_end", "turn_drop"}},
      {"not json", "quorin_web", {"nope"}, {}, {""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    start(row.game);
    runtime()->sound = std::nullopt;
    // All events of a row carry the same time, so no row depends on time passing between them.
    for (const auto& event : row.events) host->voice_event(event, 1100);
    EXPECT_EQ(calls.lines, row.calls);
    EXPECT_EQ(link.game_types(), row.game_types);
    TearDown();
  }
}

TEST_F(VoiceEvents, ASpokenTarnwickTurnWaitsForItsCapture) {
  start();
  host->voice_event(R"({"type":"turn_open","turnId":"t1"})", 1000);
  // In quorin_web the game page is asked for a capture first; the brindlemoor row above begins its
  // turn at once and has no such frame.
  EXPECT_EQ(link.game_types(), (std::vector<std::string>{"capture_focus", "player_speaking_start", "turn_open"}));
  host->voice_event(R"({"type":"partial","text":"si","turnId":"t1"})", 1010);
  host->voice_event(R"({"type":"user_message","source":"voice","text":"sit","turnId":"t1"})", 1020);
  // The opening, the partial and the message are all held back until the page answers for t1.
  EXPECT_TRUE(calls.lines.empty());
  // The captureId matches the turn, which releases what was held.
  host->receive(1, R"({"type":"world_state","state":{},"captureId":"t1"})", 1030);
  // The new world state goes in before the words, so the runtime has it when they arrive. Then the
  // held steps follow in their spoken order. The message closes t1 although no turn_close was
  // sent.
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"world_state {}", "forget_turn t1", "begin_turn t1 barge",
                                                   "human_text si turn=t1", "human_message sit source=voice turn=t1 closed=t1"}));
  EXPECT_TRUE(logged("input: voice sit"));
}

TEST_F(VoiceEvents, ADroppedTurnDiscardsItsUtteranceButAppliesItsPartial) {
  start();
  host->voice_event(R"({"type":"turn_open","turnId":"t1"})", 1000);
  host->voice_event(R"({"type":"partial","text":"si","turnId":"t1"})", 1010);
  host->voice_event(R"({"type":"user_message","source":"voice","text":"sit","turnId":"t1"})", 1020);
  host->voice_event(R"({"type":"turn_drop","turnId":"t1"})", 1030);
  // No world state came, so the turn never began: the partial is passed on, the drop follows, and
  // "sit" does not appear.
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"human_text si turn=t1", "drop_turn t1"}));
}

TEST_F(VoiceEvents, SoundsWhileSpeakingAndEventsOfADeadWorldGoNowhere) {
  start();
  runtime()->speaking = true;
  // While the companion speaks, the scores go to the game page but heard_sounds is not called.
  host->voice_event(R"({"type":"yamnet","ready":true,"scores":{"Bark":0.9}})", 1000);
  EXPECT_TRUE(calls.lines.empty());
  EXPECT_EQ(link.game_types(), std::vector<std::string>{"yamnet"});
  runtime()->speaking = false;
  runtime()->sound = "bark";
  // Scores may also be an array. The logged name is the runtime's answer, not something read from
  // the scores.
  host->voice_event(R"({"type":"yamnet","ready":true,"scores":[0.9]})", 1000);
  EXPECT_TRUE(logged("input: sound bark"));
  link.clear();
  runtime()->live = false;
  host->voice_event(R"({"type":"turn_open","turnId":"t1"})", 1000);
  // With the world no longer live, neither page receives a frame for the turn.
  EXPECT_TRUE(link.game.empty() && link.app.empty());
}

TEST_F(VoiceEvents, OfficeTranscriptsAreRepairedBeforeEverythingElse) {
  start("brindlemoor");
  const std::string words = "go to foresee";
  // The expected words come from the repair function itself, so this checks that the host applies
  // it, not which words it picks. The ASSERT ensures that the sample really is one it changes.
  const auto repaired = repair_office_transcript("brindlemoor", utf8_to_utf16(words));
  ASSERT_TRUE(repaired.has_value());
  host->voice_event(R"({"type":"partial","text":"go to foresee","turnId":"t1"})", 1000);
  EXPECT_EQ(calls.lines, std::vector<std::string>{"human_text " + utf16_to_utf8(*repaired) + " turn=t1"});
  ASSERT_EQ(link.game.size(), 1u);
  // The game page must show the same repaired words that the runtime was given, not the raw
  // transcript.
  EXPECT_EQ(json::parse(link.game[0].second).value("text", ""), utf16_to_utf8(*repaired));
}

}  // namespace
}  // namespace quorin::game::testing
