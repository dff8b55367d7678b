// The session end in order, the return summary, and the office restart in place.
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

using SessionEnd = HostFixture;

// The cast turns the const pointer from active_client() into the mutable client that end_session
// is handed below. It is dereferenced unchecked, so a client must be active at the call.
GameHost::Client& active(GameHost& host) { return *const_cast<GameHost::Client*>(host.active_client()); }

TEST_F(SessionEnd, ASecondEndSendsNothingAndLogsNothing) {
  connect(1);
  host->end_session(active(*host), "page goodbye", 1100);
  link.clear();
  // Both sizes are taken after the first end, which logs and records calls of its own, so the
  // comparison measures the second end alone.
  const auto logged_lines = logs.size();
  const auto call_lines = calls.lines.size();
  host->end_session(active(*host), "socket closed", 1101);
  EXPECT_TRUE(link.app.empty() && link.game.empty() && link.voice.empty() && link.closed.empty());
  EXPECT_EQ(logs.size(), logged_lines);
  EXPECT_EQ(calls.lines.size(), call_lines);
  // The first reason stays: "socket closed" from the second call does not overwrite it.
  EXPECT_EQ(client().end_reason, "page goodbye");
}

TEST_F(SessionEnd, ASessionWithoutARuntimeStillClosesResetsAndTakesItsVisitsSummary) {
  // The acquire is answered with 409, so the hello gets no lease and no runtime is built. The
  // session ends once pump_tasks hands that answer over.
  script->add("acquire", 409, "", "Game lease is held");
  visit_summary = ordered_json{{"reason", "brief"}, {"prompt", "We were away."}};
  host->open(1, 100);
  host->receive(1, hello(), 100);
  ASSERT_TRUE(conversation->pump_tasks(1));
  ASSERT_TRUE(client().ended);
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_EQ(link.app_types(),
            (std::vector<std::string>{"game_session", "game_error", "playback_stop", "game_session", "game_session"}));
  EXPECT_EQ(link.closed, std::vector<std::uint64_t>{1});
  EXPECT_EQ(link.voice.back(), R"({"reason":"game closed","type":"reset"})");
  EXPECT_TRUE(calls.has("visit.return_summary loud"));
  // The return has already begun without a settle_release, since no lease is there to wait for.
  // The members come out sorted by name, with prompt ahead of reason, although the summary above
  // was built the other way round.
  EXPECT_TRUE(calls.has(R"(return_from_game {"prompt":"We were away.","reason":"brief"})"));
  // Nothing was leased, so nothing is released.
  EXPECT_EQ(script_seen().size(), 1u);
}

TEST_F(SessionEnd, AFailedBuildConsumesTheVisit) {
  // Here the lease is granted and the build after it fails. By then the visit has left the client,
  // so the end finds no visit to ask, and the summary prepared below goes unused.
  runtime_failure = "assets missing";
  visit_summary = ordered_json{{"reason", "brief"}};
  host->open(1, 100);
  host->receive(1, hello(), 100);
  ASSERT_TRUE(conversation->pump_tasks(1));
  ASSERT_TRUE(client().ended);
  EXPECT_FALSE(calls.has("visit.return_summary loud"));
  // Unlike the refused lease above, this one was granted, so a release must finish before the
  // missing return can be judged.
  ASSERT_TRUE(settle_release());
  EXPECT_EQ(calls.count("return_from_game"), 0u);
}

TEST_F(SessionEnd, AVisitStillHeldIsAskedWhenTheLeaseNeverCame) {
  visit_summary = ordered_json{{"reason", "brief"}, {"at", 100}};
  host->open(1, 100);
  host->receive(1, hello(), 100);
  // No pump_tasks has run since the hello, so the answer to the acquire is not handed over yet and
  // the client still holds its visit. Clearing here makes the summary request the first recorded
  // line.
  calls.lines.clear();
  host->receive(1, R"({"type":"game_goodbye"})", 200);
  EXPECT_EQ(calls.lines[0], "visit.return_summary loud");
  ASSERT_TRUE(settle_release());
  // The summary is dated 100 and the end comes at 200, so at 100 ms old it is fresh enough to be
  // passed on.
  EXPECT_TRUE(calls.has(R"(return_from_game {"at":100,"reason":"brief"})"));
}

struct FreshRow {
  const char* name;
  ordered_json summary;
  // Milliseconds on the host's clock, the same scale as the summary's "at"; their difference is
  // the summary's age.
  double end_at;
  bool used;
};

TEST_F(SessionEnd, OnlyAFreshSummaryReachesTheConversation) {
  // The age limit excludes 60000 ms itself: 90000 - 30001 is 59999 and passes, 90000 - 30000 is
  // 60000 and is dropped. A missing "at", or one that is text, gives no age to judge by, and the
  // summary is used.
  const std::vector<FreshRow> rows = {
      {"no at", ordered_json{{"reason", "loot"}}, 90000, true},
      {"at as text", ordered_json{{"reason", "loot"}, {"at", "1000"}}, 90000, true},
      {"59999 ms old", ordered_json{{"reason", "loot"}, {"at", 30001}}, 90000, true},
      {"60000 ms old", ordered_json{{"reason", "loot"}, {"at", 30000}}, 90000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fixture of its own through this call and the TearDown at the foot of the
    // loop, so call counts do not add up across rows.
    SetUp();
    visit_summary = row.summary;
    connect(1, "quorin_web", 1000);
    // The connection dates from 1000, so without this the last sign of life would be 89 seconds
    // old when the goodbye arrives.
    host->heard(1, row.end_at);
    host->receive(1, R"({"type":"game_goodbye"})", row.end_at);
    ASSERT_TRUE(settle_release());
    EXPECT_EQ(calls.count("return_from_game "), row.used ? 1u : 0u);
    // A stale summary costs the conversation its return text, but the jar is restored all the
    // same.
    EXPECT_TRUE(calls.has("restore_jar"));
    TearDown();
  }
}

TEST_F(SessionEnd, TheEndRunsInItsOrderAndTheQuietModeCarriesOver) {
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on it in its default strict
  // mode. The summary must therefore be written with replacement, which gives U+FFFD, the bytes ef
  // bf bd expected below.
  visit_summary = ordered_json{{"reason", "fight"}, {"text", "bad \xff byte"}};
  connect(1, "quorin_web", 1000);
  runtime()->quiet_mode = true;
  calls.lines.clear();
  host->receive(1, R"({"type":"game_goodbye"})", 1100);
  // The order matters: the visit is asked and memory persisted while the runtime is still
  // connected, and the runtime hears of the disconnect last. The quiet flag set on the runtime
  // reaches both visit calls.
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"visit_summary quiet", "visit.return_summary quiet", "persist_memory",
                                                   "reset_speech_stream", "disconnected"}));
  EXPECT_TRUE(logged("returning: page goodbye"));
  ASSERT_TRUE(settle_release());
  // The summary went through its compact text, its bad byte replaced.
  EXPECT_TRUE(calls.has("return_from_game {\"reason\":\"fight\",\"text\":\"bad \xef\xbf\xbd byte\"}"));
  // The settled release starts the return, but it takes a tick to retire the client. The second
  // connect needs that, as the host must have no active session by then.
  host->tick(1101);
  ASSERT_FALSE(host->active());
  connect(2, "quorin_web", 2000);
  EXPECT_TRUE(runtime()->options.quiet);
  EXPECT_TRUE(calls.has("set_quiet 1"));
}

TEST_F(SessionEnd, AReleaseThatCannotBeQueuedBeginsTheReturnAtOnce) {
  connect(1);
  // Refusing the release alone leaves heartbeats and other commands untouched. It is installed
  // after connect, when the lease is already held.
  control->refuse = [](const brain::WorkerTask& task) { return task.command == "release"; };
  host->receive(1, R"({"type":"game_goodbye"})", 1100);
  // With no release under way there is nothing to wait for: the runtime is gone and the restore
  // started inside the goodbye itself, without a pump or a tick.
  EXPECT_FALSE(client().release_pending);
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_TRUE(client().restoring);
  EXPECT_TRUE(calls.has("restore_jar"));
}

class Restart : public HostFixture {
 protected:
  // The base fixture has to be set up before connect can use its host. Link and logs are cleared
  // afterwards so that the tests can compare whole message lists. Loops that call SetUp()
  // themselves get this version and start connected too.
  void SetUp() override {
    HostFixture::SetUp();
    connect(1, "brindlemoor", 1000);
    link.clear();
    logs.clear();
  }
};

TEST_F(Restart, TheSerialCarriesOverTheCountRisesAndTheLeaseIsKept) {
  // Kept for comparing addresses later. The restart destroys this runtime, so nothing may be read
  // through the pointer after the pump below.
  RecordingRuntime* first = runtime();
  first->serial = 41;
  first->quiet_mode = true;
  first->options.visit->departed_at = 1200.0;  // away: handed back as the finished visit
  host->receive(1, R"({"type":"game_restart"})", 1300);
  // The mark stays set from the request until the result of the context reset is handed over, and
  // the old runtime remains in place meanwhile.
  EXPECT_TRUE(client().restart_pending);
  EXPECT_EQ(link.game_types(), (std::vector<std::string>{"game_restarting", "playback_stop"}));
  EXPECT_EQ(link.game[1].second, R"({"at":1300.0,"reason":"game restart","type":"playback_stop"})");
  EXPECT_EQ(link.voice, (std::vector<std::string>{R"({"type":"playback_stop"})", R"({"reason":"game restart","type":"reset"})"}));
  EXPECT_TRUE(calls.has("disconnected"));
  EXPECT_TRUE(calls.has("reset_speech_stream"));
  // Everything but goodbye waits for the reset.
  calls.lines.clear();
  host->receive(1, R"({"type":"text_message","text":"x"})", 1301);
  host->receive(1, R"({"type":"world_state","state":{}})", 1301);
  host->receive(1, R"({"type":"game_restart"})", 1301);
  EXPECT_TRUE(calls.lines.empty());

  link.clear();
  // This hands over the reset result, and the new runtime is built in the same step. pump_tasks
  // takes no time argument, so game_restarted carries 1301, the time of the last message received.
  ASSERT_TRUE(conversation->pump_tasks(1));
  EXPECT_FALSE(client().restart_pending);
  ASSERT_NE(runtime(), nullptr);
  EXPECT_NE(runtime(), first);
  // The 41 set on the old runtime comes back as the new one's request_serial, so numbering does
  // not start over.
  EXPECT_EQ(runtime()->options.request_serial, 41);
  EXPECT_EQ(runtime()->options.restart_count, 2);
  EXPECT_EQ(client().restart_count, 2);
  EXPECT_TRUE(runtime()->options.visit->handoff_delivered);
  EXPECT_TRUE(runtime()->quiet_mode);
  EXPECT_NE(client().finished_visit, nullptr);
  EXPECT_TRUE(calls.has("runtime.destroyed"));
  EXPECT_EQ(link.game_types(), std::vector<std::string>{"game_restarted"});
  EXPECT_EQ(link.game[0].second, R"({"at":1301.0,"sessionId":")" + session_id() + R"(","type":"game_restarted"})");
  EXPECT_TRUE(logged("restarted; retained office model lease"));
  EXPECT_TRUE(client().lease_held);
  const auto seen = script_seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "release " + session_id()), 0);
  // A second restart is accepted again.
  host->receive(1, R"({"type":"game_restart"})", 1400);
  EXPECT_TRUE(client().restart_pending);
}

TEST_F(Restart, AResetThatCannotBeQueuedReportsTheError) {
  // Kind 1 is the context reset, the same kind the tests below put into their hand-made results.
  control->refuse = [](const brain::WorkerTask& task) { return task.kind == 1; };
  RecordingRuntime* first = runtime();
  host->receive(1, R"({"type":"game_restart"})", 1300);
  EXPECT_FALSE(client().restart_pending);
  EXPECT_EQ(runtime(), first);  // still in place, told disconnected
  // The restart is announced and playback stopped before the reset is queued, so the error can
  // only follow those two messages.
  EXPECT_EQ(link.game_types(), (std::vector<std::string>{"game_restarting", "playback_stop", "game_restart_error"}));
  EXPECT_EQ(link.game[2].second,
            R"({"at":1300.0,"message":"Could not prepare the next attempt. Try again.","type":"game_restart_error"})");
  EXPECT_TRUE(logged("restart: Cannot reset game context"));
}

TEST_F(Restart, AFailedResetOrBuildKeepsTheSessionOpen) {
  struct Row {
    const char* name;
    std::optional<std::string> reset_error;
    bool build_fails;
    std::string logged_line;
    bool runtime_left;
  };
  // The rows fail at different stages. A failed reset stops before the old runtime is replaced; a
  // failed build comes when the old one has already gone, which leaves the session open without a
  // runtime.
  const std::vector<Row> rows = {
      {"the reset fails", "context busy", false, "restart: context busy", true},
      {"the build fails", std::nullopt, true, "restart: No runtime for this game.", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    host->receive(1, R"({"type":"game_restart"})", 1300);
    // Set after SetUp, whose connect needs a runtime, and before the pump that builds the next
    // one. It is turned off again at the end of the row.
    no_runtime = row.build_fails;
    link.clear();
    // A scripted reset failure is made by handing the hook a result directly.
    if (row.reset_error) {
      brain::TaskResult failed;
      failed.kind = 1;
      // The result is matched by kind and ticket, so it must carry the ticket of the reset now
      // pending.
      failed.ticket = client().reset_ticket;
      failed.error = *row.reset_error;
      conversation->hooks.task(failed);
    } else {
      ASSERT_TRUE(conversation->pump_tasks(1));
    }
    EXPECT_FALSE(client().restart_pending);
    EXPECT_FALSE(client().ended);
    EXPECT_EQ(link.game_types(), std::vector<std::string>{"game_restart_error"});
    EXPECT_TRUE(logged(row.logged_line));
    EXPECT_EQ(runtime() != nullptr, row.runtime_left);
    // Without a runtime game messages are ignored until the page leaves.
    calls.lines.clear();
    host->receive(1, R"({"type":"cancel_assistant"})", 1400);
    if (!row.runtime_left) EXPECT_TRUE(calls.lines.empty());
    host->receive(1, R"({"type":"game_goodbye"})", 1500);
    EXPECT_TRUE(client().ended);
    no_runtime = false;
    TearDown();
  }
}

TEST_F(Restart, ALateResetResultAfterTheEndOnlyClearsTheMark) {
  host->receive(1, R"({"type":"game_restart"})", 1300);
  // Read while the reset is pending, so that the late result carries the right ticket and it is
  // the ended session, not a mismatch, that holds back the restart.
  const std::uint64_t ticket = client().reset_ticket;
  host->receive(1, R"({"type":"game_goodbye"})", 1301);
  link.clear();
  brain::TaskResult late;
  late.kind = 1;
  late.ticket = ticket;
  GameHooks hooks = conversation->hooks;
  ASSERT_TRUE(hooks.task);
  hooks.task(late);
  EXPECT_FALSE(client().restart_pending);
  EXPECT_TRUE(link.game.empty());
  EXPECT_FALSE(logged("restarted; retained office model lease"));
}

}  // namespace
}  // namespace quorin::game::testing
