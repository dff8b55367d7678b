// Activation, the game prompt, lease results, heartbeats and the hooks.
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

using Lease = HostFixture;

// Walks the recorded tasks from newest to oldest, so after several acquires the latest prompt
// wins; with no acquire the result is an empty string. The lock covers the whole walk because the
// task list is guarded by control.mutex.
std::string acquired_prompt(test::ScriptedControl& control) {
  std::lock_guard<std::mutex> lock(control.mutex);
  for (auto it = control.tasks.rbegin(); it != control.tasks.rend(); ++it) {
    if (it->kind == 4 && it->command == "acquire") return it->prompt;
  }
  return {};
}

TEST_F(Lease, GameReadyReachesBothPagesExactly) {
  connect(1, "quorin_web", 1000);
  const std::string id = session_id();
  ASSERT_EQ(link.game.size(), 2u);  // app_audio from the jar page's session start, then game_ready
  // The comparison is on raw text, so key order and number format count: keys come out sorted, and
  // the time 1000 is a double, written as 1000.0.
  EXPECT_EQ(link.game[1].second,
            R"({"appConnected":true,"at":1000.0,"audioOwner":"app","gameId":"quorin_web","micState":"unknown",)"
            R"("produced":true,"protocol":"quorin-game/1","sessionId":")" + id +
                R"(","type":"game_ready","voiceProfile":"dramatic"})");
  // The app's copy carries the same fields plus gameSession, which repeats the session id.
  EXPECT_EQ(link.app.back(),
            R"({"appConnected":true,"at":1000.0,"audioOwner":"app","gameId":"quorin_web","gameSession":")" + id +
                R"(","micState":"unknown","produced":true,"protocol":"quorin-game/1","sessionId":")" + id +
                R"(","type":"game_ready","voiceProfile":"dramatic"})");
  EXPECT_TRUE(logged("lease: result status 200 after 12 ms"));
  EXPECT_TRUE(logged("connected; shared brain, ear and voice"));
  EXPECT_TRUE(client().lease_held);
  ASSERT_EQ(visits.size(), 1u);
  // The visit went to the runtime, marked delivered.
  EXPECT_EQ(client().visit, nullptr);
  // The client's own pointer is null by now, so the runtime's options are the place to find the
  // visit.
  ASSERT_NE(runtime()->options.visit, nullptr);
  EXPECT_TRUE(runtime()->options.visit->handoff_delivered);
  EXPECT_EQ(runtime()->options.restart_count, 1);
  EXPECT_TRUE(calls.has("make_runtime quorin_web restart=1 serial=0 lifecycle=0 visit=1"));
  EXPECT_TRUE(calls.has("set_quiet 0"));
}

TEST_F(Lease, TheVisitGetsTheHostClockRandomAndAnInsertionOrderedHistory) {
  conversation->history = json::array({json{{"text", "hi"}, {"role", "human"}}});
  connect(1, "quorin_web", 1000);
  const GameVisit::Deps& deps = visits[0]->deps;
  // The json type sorts its keys, which is why role comes first here although the history was
  // written with text first.
  EXPECT_EQ(deps.turns.dump(), R"([{"role":"human","text":"hi"}])");
  EXPECT_EQ(deps.random(), 0.25);
  host->tick(4321);
  // The clock is read after the tick and gives 4321, not the 1000 of the connect: the visit holds
  // a live clock, not a time captured at the start.
  EXPECT_EQ(deps.clock(), 4321);
}

// One game and personality pairing. An empty personality means that no tail is expected after the
// asset text.
struct PromptRow {
  const char* name;
  std::string game;
  std::u16string personality;
  // Index passed to asset_text for the game's own prompt: 9 for quorin_web, 10 for brindlemoor.
  std::size_t asset;
};

TEST_F(Lease, TheGamePromptCarriesTheHandoffTheGamesAssetAndThePersonality) {
  const std::vector<PromptRow> rows = {
      {"tarnwick, no personality", "quorin_web", u"", 9},
      {"office, no personality", "brindlemoor", u"", 10},
      {"tarnwick, personality", "quorin_web", u"Curious and kind.", 9},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row rebuilds the fixture by hand so that no lease or log line carries over. GoogleTest
    // also runs SetUp before the body and TearDown after it, so both must tolerate running twice
    // in a row.
    SetUp();
    // Must be set before connect, since the hello already builds the prompt and queues it with the
    // acquire.
    conversation->personality = row.personality;
    connect(1, row.game, 0);
    const std::string head = "RECENT SHARED CONVERSATION (before this handoff)\n" + asset_text(row.asset) + "\n";
    const std::string tail =
        row.personality.empty() ? std::string() : utf16_to_utf8(conversation->store.system_tail(row.personality));
    EXPECT_EQ(acquired_prompt(*control), head + tail);
    // Keeps the equality above from passing on a tail that lost the personality on both sides.
    if (!row.personality.empty()) EXPECT_NE(tail.find("Curious and kind."), std::string::npos);
    TearDown();
  }
}

TEST_F(Lease, TheLeaseLogLineCountsBytes) {
  conversation->personality = u"\u00e9t\u00e9";  // 3 characters, 5 bytes
  host->open(1, 0);
  host->receive(1, hello(), 0);
  const std::string prompt = "RECENT SHARED CONVERSATION (before this handoff)\n" + asset_text(9) + "\n" +
                             utf16_to_utf8(conversation->store.system_tail(std::u16string(u"\u00e9t\u00e9")));
  // No task is pumped first: the line is logged while the hello is handled, before any lease
  // result. The size is taken from the UTF-8 string, so each accented letter adds two.
  EXPECT_TRUE(logged("lease: acquiring quorin_web (system " + std::to_string(prompt.size()) +
                     " chars, jar restoring=0)"));
}

// A scripted acquire reply and the text the pages should see. The error wins over the message, and
// the fixed text is used when both are empty. A non-empty error refuses the lease even with status
// 200.
struct RefusalRow {
  const char* name;
  int status;
  std::string error;
  std::string message;
  std::string shown;
};

TEST_F(Lease, ARefusedLeaseEndsTheStartWithItsReason) {
  const std::vector<RefusalRow> rows = {
      {"error text first", 409, "Game lease is held", "conflict", "Game lease is held"},
      {"then the message", 409, "", "Game lease is held by office", "Game lease is held by office"},
      {"then the fixed text", 500, "", "", "Cannot acquire model"},
      {"an error with status 200", 200, "worker stopped", "", "worker stopped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    script->add("acquire", row.status, row.error, row.message);
    host->open(1, 700);
    host->receive(1, hello(), 700);
    ASSERT_TRUE(conversation->pump_tasks(1));
    // The clock stays at 700 from the hello to the result, hence 0 ms. Only the error is appended:
    // the first row ends in "error=Game lease is held", while the second stops after "0 ms"
    // although it has a message.
    std::string result_line = "lease: result status " + std::to_string(row.status) + " after 0 ms";
    if (!row.error.empty()) result_line += " error=" + row.error;
    EXPECT_TRUE(logged(result_line));
    EXPECT_TRUE(logged("startup failed: " + row.shown));
    EXPECT_TRUE(logged("returning: startup failed"));
    EXPECT_EQ(runtime(), nullptr);
    EXPECT_TRUE(client().ended);
    EXPECT_FALSE(calls.has("make_runtime quorin_web restart=1 serial=0 lifecycle=0 visit=1"));
    // Compared as parsed JSON, where the integer 700 equals the 700.0 on the wire.
    const json error = {{"type", "game_error"}, {"message", row.shown}, {"at", 700}};
    bool on_game = false;
    // Searches every frame, since the page is sent other messages such as app_audio as well.
    for (const auto& [peer, text] : link.game) on_game |= json::parse(text) == error;
    EXPECT_TRUE(on_game);
    bool on_app = false;
    json app_copy = error;
    app_copy["gameSession"] = session_id();
    for (const auto& text : link.app) on_app |= json::parse(text) == app_copy;
    EXPECT_TRUE(on_app);
    // Nothing was granted, so nothing is released.
    EXPECT_EQ(script_seen().size(), 1u);
    TearDown();
  }
}

// Two ways a runtime can be missing: the maker throws and its text is shown, or it returns null
// and a fixed text is shown.
struct MakerRow {
  const char* name;
  std::optional<std::string> throws;
  bool none;
  std::string shown;
};

TEST_F(Lease, ARuntimeThatCannotBeBuiltFailsTheStartAndReleasesTheGrantedLease) {
  const std::vector<MakerRow> rows = {
      {"maker throws", std::string("Dog game assets missing"), false, "Dog game assets missing"},
      {"maker makes none", std::nullopt, true, "No runtime for this game."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    runtime_failure = row.throws;
    no_runtime = row.none;
    host->open(1, 50);
    host->receive(1, hello(), 50);
    ASSERT_TRUE(conversation->pump_tasks(1));
    EXPECT_TRUE(logged("startup failed: " + row.shown));
    EXPECT_TRUE(client().ended);
    EXPECT_EQ(client().end_reason, "startup failed");
    // No game_ready may appear: the lease was granted, but the page hears of success only once a
    // runtime exists.
    EXPECT_EQ(link.game_types(), (std::vector<std::string>{"app_audio", "game_error"}));
    // Unlike a refused lease, this one was granted, so the failed start still owes the worker a
    // release.
    ASSERT_TRUE(settle_release());
    EXPECT_EQ(script_seen().back(), "release " + session_id());
    EXPECT_TRUE(calls.has("restore_jar"));
    // The start failed: the next hello waits.
    host->tick(51);
    EXPECT_FALSE(host->active());
    host->open(2, 60);
    // Only 10 ms after the failure at 50, well inside the 15 seconds for which a failed start
    // keeps hellos out, so the host throws although it is no longer active.
    EXPECT_THROW(host->receive(2, hello(), 60), std::runtime_error);
    runtime_failure.reset();
    no_runtime = false;
    TearDown();
  }
}

TEST_F(Lease, BrainErrorTextsWithInvalidBytesAreWrittenReplaced) {
  script->add("acquire", 500, std::string("bad \xff\xfe bytes"));
  host->open(1, 5);
  host->receive(1, hello(), 5);
  ASSERT_TRUE(conversation->pump_tasks(1));
  bool found = false;
  for (const auto& [peer, text] : link.game) {
    if (text.find("game_error") == std::string::npos) continue;
    // Neither \xff nor \xfe can occur in UTF-8, so each becomes its own U+FFFD, the bytes ef bf
    // bd. Unreplaced, they would make the JSON library's default dump throw.
    EXPECT_EQ(text, "{\"at\":5.0,\"message\":\"bad \xef\xbf\xbd\xef\xbf\xbd bytes\",\"type\":\"game_error\"}");
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(Lease, HeartbeatsRenewTheLeaseAndAFailedOneEndsTheSession) {
  connect(1, "quorin_web", 1000);
  host->heard(1, 1000);
  host->tick(1000);  // the first heartbeat goes out at once
  // A nonzero ticket means a heartbeat is awaiting its result; the pump below delivers it and sets
  // the ticket back to 0.
  EXPECT_NE(client().heartbeat_ticket, 0u);
  ASSERT_TRUE(conversation->pump_tasks(1));
  EXPECT_EQ(client().heartbeat_ticket, 0u);
  host->heard(1, 5999);
  host->tick(5999);
  EXPECT_EQ(client().heartbeat_ticket, 0u);  // 4999 ms: not yet
  // Scripted only now, after the first heartbeat has succeeded, so that the refusal meets the
  // second one. That one is due at 6000, 5000 ms after the first.
  script->add("heartbeat", 409, "", "Game lease expired");
  host->tick(6000);
  ASSERT_NE(client().heartbeat_ticket, 0u);
  ASSERT_TRUE(conversation->pump_tasks(1));
  EXPECT_TRUE(client().ended);
  EXPECT_EQ(client().end_reason, "model heartbeat failed");
  bool sent = false;
  for (const auto& [peer, text] : link.game) {
    // The reply has an empty error, so its message follows the fixed prefix.
    sent |= text == R"({"at":6000.0,"message":"Model connection lost: Game lease expired","type":"game_error"})";
  }
  EXPECT_TRUE(sent);
  const auto seen = script_seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "heartbeat " + session_id()), 2);
}

TEST_F(Lease, AFailedHeartbeatDuringARestartOrAfterTheEndChangesNothing) {
  connect(1, "brindlemoor", 1000);
  host->tick(1000);
  ASSERT_NE(client().heartbeat_ticket, 0u);
  script->add("heartbeat", 500, "lost");
  // The restart begins while the heartbeat is still unanswered, so its failure arrives with
  // restart_pending set.
  host->receive(1, R"({"type":"game_restart"})", 1001);
  ASSERT_TRUE(client().restart_pending);
  // Drops what was sent so far, so a game_error found below can only come from the two results.
  link.clear();
  // The heartbeat's failure, then the reset's result.
  ASSERT_TRUE(conversation->pump_tasks(2));
  EXPECT_FALSE(client().ended);
  const auto types = link.game_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "game_error"), 0);
  // Shows that the reset's result was handled too, and that the session kept its lease through the
  // failed heartbeat.
  EXPECT_TRUE(logged("restarted; retained office model lease"));
}

TEST_F(Lease, AFailedHeartbeatAfterTheEndSendsNothing) {
  connect(1, "quorin_web", 1000);
  script->add("heartbeat", 500, "lost");
  host->tick(1001);
  ASSERT_NE(client().heartbeat_ticket, 0u);
  // Ends the session with the heartbeat still outstanding; its failure is then delivered while the
  // release settles.
  host->receive(1, R"({"type":"game_goodbye"})", 1002);
  link.clear();
  ASSERT_TRUE(settle_release());
  for (const auto& text : link.game_texts()) EXPECT_EQ(text.find("Model connection lost"), std::string::npos);
  for (const auto& text : link.app) EXPECT_EQ(text.find("Model connection lost"), std::string::npos);
  // The first reason stands: the late failure must not replace it.
  EXPECT_EQ(client().end_reason, "page goodbye");
  EXPECT_FALSE(logged("returning: model heartbeat failed"));
}

TEST_F(Lease, ALateLeaseResultAfterTheEndMatchesNothing) {
  host->open(1, 0);
  host->receive(1, hello(), 0);
  host->receive(1, R"({"type":"game_goodbye"})", 10);
  ASSERT_TRUE(client().ended);
  // The goodbye has already put the release's ticket in lease_ticket, so the acquire's grant,
  // which carries the older ticket, no longer matches.
  const std::uint64_t release = client().lease_ticket;
  EXPECT_NE(release, 0u);
  // The acquire's grant arrives first and is ignored; the release's result ends the wait.
  ASSERT_TRUE(conversation->pump_tasks(2));
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_FALSE(calls.has("make_runtime quorin_web restart=1 serial=0 lifecycle=0 visit=1"));
  EXPECT_FALSE(logged("connected; shared brain, ear and voice"));
  EXPECT_FALSE(client().release_pending);
  // The jar's restore may still be running or already be done at this point; either is accepted.
  EXPECT_TRUE(client().restoring || calls.has("restore_jar"));
}

TEST_F(Lease, HooksReachTheRuntimeWithTheHostClock) {
  connect(1, "brindlemoor", 1000);
  GameHooks& hooks = conversation->hooks;
  // Stops the test before an unset hook is called. The task hook is checked only here; the others
  // are also called below.
  ASSERT_TRUE(hooks.typing && hooks.task && hooks.result && hooks.segment_ended && hooks.audio_started);
  brain::Typing typing;
  typing.ticket = 5;
  hooks.typing(typing);
  brain::Result result;
  result.ticket = 6;
  hooks.result(result);
  hooks.segment_ended(7, 2, "TTS failed");
  EXPECT_TRUE(calls.has("brain_prefill 5"));
  EXPECT_TRUE(calls.has("chat_result 6"));
  EXPECT_TRUE(calls.has("speech_done 7 2 TTS failed"));

  // The office phone's greeting: its first audio tells the page directly, once.
  runtime()->deps.send(json{{"type", "assistant_start"}, {"audioSerial", 41}, {"requestId", "phone-1"},
                            {"reason", "office phone"}});
  // Sending assistant_start for the office phone made the client remember the request, which the
  // audio hook needs later to name it.
  ASSERT_EQ(client().office_phone_request, "phone-1");
  // The audio hook is given no time, so the message's "at" comes from the host's last tick, here
  // 1500.
  host->tick(1500);
  link.clear();
  hooks.audio_started(41);
  EXPECT_TRUE(calls.has("audio_started 41"));
  ASSERT_EQ(link.game.size(), 1u);
  EXPECT_EQ(link.game[0].second, R"({"at":1500.0,"requestId":"phone-1","type":"office_greeting_ready"})");
  EXPECT_TRUE(link.app.empty());
  // The same serial again still reaches the hook, but the greeting was already announced, so the
  // page gets no second message.
  hooks.audio_started(41);
  EXPECT_EQ(link.game.size(), 1u);
}

}  // namespace
}  // namespace quorin::game::testing
