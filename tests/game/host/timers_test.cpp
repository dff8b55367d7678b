// The tick's time limits at their boundaries, the way home in order, and the game routes.
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

using Timers = HostFixture;

// Asks the public route rather than the client, so it also works when no client exists. The time
// passed is 0 whatever the test's clock says; "?" appears if the reply has no state.
std::string state_of(GameHost& host) {
  const HttpReply reply = host.http("GET", "/api/game", "", 0, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  return json::parse(reply.body).value("state", "?");
}

TEST_F(Timers, ASessionOnAManualClockFromTheLeaseToDormant) {
  // Without a client the game is null and the state dormant; the hello below changes that to
  // starting before the lease is answered.
  EXPECT_EQ(host->http("GET", "/api/game", "", 0, "").body,
            R"({"appConnected":true,"audioOwner":"app","game":null,"protocol":"quorin-game/1","state":"dormant"})");
  host->open(1, 1000);
  host->receive(1, hello(), 1000);
  // The query x=1 has no influence on the status reply.
  EXPECT_EQ(host->http("GET", "/api/game", "x=1", 1000, "").body,
            R"({"appConnected":true,"audioOwner":"app","game":"quorin_web","protocol":"quorin-game/1","state":"starting"})");
  ASSERT_TRUE(conversation->pump_tasks(1));
  EXPECT_EQ(state_of(*host), "connected");
  const std::string id = session_id();

  // Pings every 1000 ms from activation; pongs every 1000 ms keep the session.
  host->tick(1999);
  EXPECT_TRUE(link.pings.empty());
  // Activation was at 1000, so 1999 is one millisecond short of the first ping. The ticks from
  // 2000 to 12000 give 11 pings, and heard() after each tick keeps the silence from building up.
  for (double t = 2000; t <= 12000; t += 1000) {
    host->tick(t);
    host->heard(1, t);
  }
  EXPECT_EQ(link.pings.size(), 11u);
  EXPECT_FALSE(client().ended);
  conversation->pump();  // heartbeats

  // A pong missing for 3001 ms ends it.
  host->tick(15000);
  EXPECT_FALSE(client().ended);
  link.clear();
  calls.lines.clear();
  // The release's answer is not handed over: the release waits at most 5000 ms.
  host->tick(15001);
  ASSERT_TRUE(client().ended);
  EXPECT_EQ(client().end_reason, "game transport heartbeat expired");
  EXPECT_TRUE(logged("returning: game transport heartbeat expired"));
  // The app is told to stop playback before it learns of the return. The session stays active with
  // restoring set, because the jar is not ready yet.
  EXPECT_EQ(link.app_types(), (std::vector<std::string>{"playback_stop", "game_session"}));
  EXPECT_EQ(link.app[0], R"({"at":15001.0,"gameSession":")" + id + R"(","type":"playback_stop"})");
  EXPECT_EQ(link.app[1], R"({"active":true,"at":15001.0,"restoring":true,"sessionId":")" + id + R"(","type":"game_session"})");
  EXPECT_EQ(link.closed, std::vector<std::uint64_t>{1});
  EXPECT_EQ(link.voice, std::vector<std::string>{R"({"reason":"game closed","type":"reset"})"});
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"visit_summary loud", "visit.return_summary loud", "persist_memory",
                                                   "reset_speech_stream", "disconnected"}));
  EXPECT_TRUE(client().release_pending);
  // The wait is counted from the end of the session: 15001 + 5000 = 20001.
  EXPECT_EQ(client().release_deadline, 20001);
  EXPECT_EQ(state_of(*host), "returning");

  // The release's result is never handed over: the deadline cuts the wait.
  host->tick(20000);
  EXPECT_TRUE(client().release_pending);
  // The runtime is kept while the release is pending, and goes only when the release is answered
  // or cut off.
  EXPECT_NE(runtime(), nullptr);
  // Both switches must be set before the next tick, because the restore starts in it. The first
  // holds the restore open until the test finishes it, the second leaves a return reply
  // outstanding.
  conversation->restore_stays = true;
  conversation->return_pending = true;
  host->tick(20001);
  EXPECT_TRUE(logged("cleanup: release timed out"));
  EXPECT_EQ(runtime(), nullptr);
  EXPECT_TRUE(client().restoring);
  EXPECT_TRUE(calls.has("restore_jar"));
  EXPECT_EQ(state_of(*host), "returning");

  // The restore runs, then the return reply is awaited at most 2500 ms.
  host->tick(20002);
  EXPECT_TRUE(host->active());
  conversation->restoring = false;
  // This is the first tick to find the restore finished, and the wait for the reply starts here,
  // not when the restore began: 20100 + 2500 = 22600. At 22599 the client is still active.
  host->tick(20100);
  EXPECT_EQ(client().return_wait_until, 22600);
  host->tick(22599);
  EXPECT_TRUE(host->active());
  link.clear();
  host->tick(22600);
  EXPECT_FALSE(host->active());
  EXPECT_TRUE(logged("dormant"));
  EXPECT_EQ(link.app, std::vector<std::string>{R"({"active":false,"at":22600.0,"cacheReady":true,"sessionId":")" + id +
                                               R"(","type":"game_session"})"});
  EXPECT_EQ(state_of(*host), "dormant");
  // The late release result matches nothing.
  conversation->pump_tasks(1);
  EXPECT_FALSE(host->active());
}

TEST_F(Timers, WithoutAPendingReturnTheFirstTickAfterTheRestoreRetires) {
  connect(1);
  host->receive(1, R"({"type":"game_goodbye"})", 1100);
  // Handing over the release result starts the restore within the same call; the tick after it
  // finds no reply to wait for and retires the client at once.
  ASSERT_TRUE(conversation->pump_tasks(1));
  EXPECT_TRUE(calls.has("restore_jar"));
  host->tick(1101);
  EXPECT_FALSE(host->active());
}

TEST_F(Timers, AReturnReplyThatEndsEarlyRetiresBeforeTheLimit) {
  connect(1);
  conversation->return_pending = true;
  host->receive(1, R"({"type":"game_goodbye"})", 1100);
  ASSERT_TRUE(conversation->pump_tasks(1));
  // This tick sees the restore done and starts the wait, which could run to 3700. The reply ends
  // first, so the tick at 2001 retires the client without using up the rest.
  host->tick(1200);
  host->tick(2000);
  EXPECT_TRUE(host->active());
  conversation->return_pending = false;
  host->tick(2001);
  EXPECT_FALSE(host->active());
}

TEST_F(Timers, AFailedRestoreWaitsForTheJarPagesRetry) {
  connect(1);
  conversation->restore_stays = true;
  host->receive(1, R"({"type":"game_goodbye"})", 1100);
  ASSERT_TRUE(conversation->pump_tasks(1));
  // The held restore is finished by hand as a failure, which the next tick discovers.
  conversation->restoring = false;
  conversation->restore_failed = true;
  link.clear();
  const std::string id = session_id();
  host->tick(1200);
  EXPECT_TRUE(logged("resume: jar restoration failed"));
  EXPECT_EQ(link.app, std::vector<std::string>{R"({"active":true,"at":1200.0,"restoreError":true,"restoring":true,"sessionId":")" +
                                               id + R"(","type":"game_session"})"});
  // The message to the app still says restoring, but the client's own flag is off and the error
  // flag on. The session stays active in this state until a retry succeeds.
  EXPECT_TRUE(client().restore_error);
  EXPECT_FALSE(client().restoring);
  host->tick(60000);  // the tick retries nothing
  EXPECT_TRUE(host->active());
  EXPECT_EQ(calls.count("restore_jar"), 1u);
  // The retry arrives as an app event, not from the game page, and starts a second restore. Once
  // that one ends without failure, the next tick retires the client.
  host->app_event(R"({"type":"game_restore_retry"})", 60001);
  EXPECT_EQ(calls.count("restore_jar"), 2u);
  conversation->restore_failed = false;
  conversation->restoring = false;
  host->tick(60002);
  EXPECT_FALSE(host->active());
}

TEST_F(Timers, TheFirstHeartbeatGoesOutOnTheFirstTickAfterTheGrant) {
  connect(1, "quorin_web", 1000);
  // Ticket 0 means no heartbeat is in flight: the grant itself does not queue one. The fractional
  // time below must come back unrounded in last_heartbeat.
  EXPECT_EQ(client().heartbeat_ticket, 0u);
  host->tick(1000.5);
  EXPECT_NE(client().heartbeat_ticket, 0u);
  EXPECT_EQ(client().last_heartbeat, 1000.5);
}

TEST_F(Timers, AHeartbeatThatCannotBeQueuedWaitsForTheNextInterval) {
  connect(1, "quorin_web", 1000);
  control->refuse = [](const brain::WorkerTask& task) { return task.command == "heartbeat"; };
  host->tick(1001);
  EXPECT_EQ(client().heartbeat_ticket, 0u);
  // The time of the attempt is recorded even though the queue refused it. The next attempt is thus
  // due at 1001 + 5000 = 6001, and a refusing queue is not tried again on each tick.
  EXPECT_EQ(client().last_heartbeat, 1001);
  control->refuse = nullptr;
  // Without this the silence since 1000 would pass the 3000 ms limit, and the tick would end the
  // session instead of testing the heartbeat.
  host->heard(1, 6000);
  host->tick(6000);
  EXPECT_EQ(client().heartbeat_ticket, 0u);
  host->tick(6001);
  EXPECT_NE(client().heartbeat_ticket, 0u);
}

TEST_F(Timers, ThePendingCaptureIsSettledAtItsDeadline) {
  connect(1, "quorin_web", 1000);
  host->receive(1, R"({"type":"text_message","text":"sit"})", 1000);
  // Typed text is held as a capture before it becomes a turn. Received at 1000 and due after 150
  // ms, it is still held at 1149 and settled by the tick at 1150, which begins the turn and then
  // passes the message.
  ASSERT_TRUE(client().capture.has_value());
  host->tick(1149);
  EXPECT_TRUE(client().capture.has_value());
  host->tick(1150);
  EXPECT_FALSE(client().capture.has_value());
  EXPECT_TRUE(calls.has("begin_turn typed-1 barge"));
  EXPECT_TRUE(calls.has("human_message sit source=text turn=typed-1 closed=<none>"));
}

TEST_F(Timers, TheRuntimeTicksWhileConnectedAndAThrowEndsTheSession) {
  connect(1, "quorin_web", 1000);
  host->tick(1001);
  EXPECT_EQ(runtime()->ticks, 1);
  runtime()->on_tick = [](RecordingRuntime&, double) { throw std::runtime_error("tick blew up"); };
  // The exception must not leave the host's tick. It is logged and ends the session along the
  // usual path, so release and return still follow and a new hello is accepted afterwards.
  EXPECT_NO_THROW(host->tick(1002));
  EXPECT_TRUE(logged("runtime: tick blew up"));
  EXPECT_TRUE(client().ended);
  EXPECT_EQ(client().end_reason, "socket closed");
  ASSERT_TRUE(settle_release());
  host->tick(1003);
  EXPECT_FALSE(host->active());
  // The next hello starts a session.
  host->open(2, 1004);
  host->receive(2, hello(), 1004);
  ASSERT_TRUE(conversation->pump_tasks(1));
  EXPECT_NE(runtime(), nullptr);
}

struct DisconnectRow {
  const char* name;
  std::string method;
  // A "$" stands for the live session id, which is known only after connect.
  std::string query;
  std::string origin;
  int status;
  std::string body;
  // Whether the session ends. The status alone does not tell: an unknown id also gets 204.
  bool ends;
};

TEST_F(Timers, TheDisconnectRouteEndsOnlyTheNamedSessionFromTheLoopbackOrigin) {
  const std::vector<DisconnectRow> rows = {
      {"own origin", "POST", "session=$", "http://127.0.0.1:8791", 204, "", true},
      {"own origin, other port", "POST", "session=$", "http://127.0.0.1:9", 204, "", true},
      {"no origin", "POST", "session=$", "", 204, "", true},
      {"among other members", "POST", "a=1&session=$&b=2", "", 204, "", true},
      {"localhost", "POST", "session=$", "http://localhost:8791", 403, "{}", false},
      {"foreign", "POST", "session=$", "https://example.com", 403, "{}", false},
      {"GET", "GET", "session=$", "", 403, "{}", false},
      {"DELETE", "DELETE", "session=$", "", 403, "{}", false},
      {"unknown id", "POST", "session=00000000-0000-4000-8000-000000000000", "", 204, "", false},
      {"no id", "POST", "", "", 204, "", false},
      {"id prefix", "POST", "session=$x", "", 204, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    connect(1);
    std::string query = row.query;
    // The check is needed for the row with an empty query: replace at npos would throw
    // std::out_of_range.
    if (const auto at = query.find('$'); at != std::string::npos) query.replace(at, 1, session_id());
    const HttpReply reply = host->http(row.method, "/api/game/disconnect", query, 1100, row.origin);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(client().ended, row.ends);
    if (row.ends) EXPECT_EQ(client().end_reason, "page exit");
    TearDown();
  }
}

TEST_F(Timers, TheStatusRouteAnswersAnyMethodAndOtherPathsAreNotFound) {
  connect(1, "brindlemoor");
  // Sets the appConnected value in the replies below. Unlike the disconnect route, the status
  // route accepts the foreign origin and other methods.
  link.connected = false;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    const HttpReply reply = host->http(method, "/api/game", "", 1100, "https://example.com");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"appConnected":false,"audioOwner":"app","game":"brindlemoor","protocol":"quorin-game/1","state":"connected"})");
  }
  // The path must match exactly; neither a trailing slash nor a longer path falls back to the
  // status route.
  for (const char* path : {"/api/games", "/api/game/", "/api/game/status", "/"}) {
    SCOPED_TRACE(path);
    const HttpReply reply = host->http("GET", path, "", 1100, "");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"not found"})");
    EXPECT_EQ(reply.content_type, "application/json");
  }
}

}  // namespace
}  // namespace quorin::game::testing
