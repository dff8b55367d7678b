// The hello and its refusals, pending sockets, session ids and the active client.
#include <regex>
#include <set>

#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

using Handshake = HostFixture;

struct RejectedHello {
  const char* name;
  std::string frame;
};

// A bad first frame is answered, not thrown: the page gets one game_error and its socket is
// closed. Protocol and game id are compared exactly, so "Quorin_web" fails on its capital letter.
TEST_F(Handshake, FirstFramesThatAreNoValidHelloGetTheErrorAndTheClose) {
  const std::vector<RejectedHello> rows = {
      {"not json", "hello"},
      {"array", "[1]"},
      {"string", "\"game_hello\""},
      {"other type", R"({"type":"world_state","protocol":"quorin-game/1","gameId":"quorin_web"})"},
      {"wrong protocol", R"({"type":"game_hello","protocol":"quorin-game/2","gameId":"quorin_web"})"},
      {"no protocol", R"({"type":"game_hello","gameId":"quorin_web"})"},
      {"protocol not text", R"({"type":"game_hello","protocol":1,"gameId":"quorin_web"})"},
      {"unknown game", R"({"type":"game_hello","protocol":"quorin-game/1","gameId":"chess"})"},
      {"game id case", R"({"type":"game_hello","protocol":"quorin-game/1","gameId":"Quorin_web"})"},
  };
  std::uint64_t peer = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link.clear();
    // A new peer for each row, since the one before has been closed and dropped. The fractional
    // time must come back unchanged in the error's "at".
    host->open(++peer, 2000.5);
    EXPECT_NO_THROW(host->receive(peer, row.frame, 2000.5));
    ASSERT_EQ(link.game.size(), 1u);
    EXPECT_EQ(link.game[0].first, peer);
    EXPECT_EQ(link.game[0].second, R"({"at":2000.5,"message":"Incompatible game protocol.","type":"game_error"})");
    EXPECT_EQ(link.closed, std::vector<std::uint64_t>{peer});
    EXPECT_FALSE(host->active());
    EXPECT_EQ(host->pending_count(), 0u);
    // The client is gone: a second frame is ignored.
    link.clear();
    host->receive(peer, hello(), 2001);
    EXPECT_TRUE(link.game.empty());
    EXPECT_FALSE(host->active());
  }
  // None of these frames may have reached the model worker; a lease is asked for only after a
  // valid hello.
  EXPECT_EQ(script_seen().size(), 0u);
}

// The hello makes the client active at once, but the session is not ready until the lease is
// granted: voice is wanted only after the acquire task has run.
TEST_F(Handshake, AValidHelloActivatesAndRequestsTheLease) {
  for (const std::string game : {"quorin_web", "brindlemoor"}) {
    SCOPED_TRACE(game);
    SetUp();
    host->open(3, 100);
    host->receive(3, hello(game), 150);
    ASSERT_TRUE(host->active());
    EXPECT_EQ(client().game_id, game);
    EXPECT_TRUE(client().lease_pending);
    EXPECT_EQ(client().last_heard, 150);
    // One second after the hello at 150. The time of the open, 100, plays no part in either value.
    EXPECT_EQ(client().next_ping, 1150);
    EXPECT_FALSE(host->wants_voice());
    EXPECT_TRUE(calls.has("leave_for_game"));
    EXPECT_TRUE(calls.has("make_visit " + game));
    // Runs the queued acquire. Until then the client is active with its lease pending and has no
    // runtime.
    ASSERT_TRUE(conversation->pump_tasks(1));
    EXPECT_EQ(script_seen(), std::vector<std::string>{"acquire " + session_id()});
    EXPECT_TRUE(host->wants_voice());
    TearDown();
  }
}

struct LifecycleRow {
  const char* name;
  // Spliced into the hello's JSON object, hence the leading comma; empty leaves the field out.
  std::string extra;
  bool expected;
};

TEST_F(Handshake, WorldLifecycleIsTrueOnlyForABooleanTrue) {
  const std::vector<LifecycleRow> rows = {
      {"missing", "", false},
      {"true", R"(,"worldLifecycle":true)", true},
      {"false", R"(,"worldLifecycle":false)", false},
      {"text", R"(,"worldLifecycle":"true")", false},
      {"number", R"(,"worldLifecycle":1)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    host->open(1, 0);
    host->receive(1, hello("quorin_web", row.extra), 0);
    EXPECT_EQ(client().world_lifecycle, row.expected);
    ASSERT_TRUE(conversation->pump_tasks(1));
    ASSERT_NE(runtime(), nullptr);
    // The flag must survive the wait for the lease, as the runtime is built only after the grant
    // and takes it from the client.
    EXPECT_EQ(runtime()->options.world_lifecycle, row.expected);
    TearDown();
  }
}

// A valid hello that comes at the wrong time is refused by an exception, unlike an invalid one,
// which gets a game_error. The caller then closes the socket.
TEST_F(Handshake, ASecondValidHelloIsRefusedAsBusyWhileTheFirstGoesOn) {
  connect(1);
  host->open(2, 1100);
  try {
    host->receive(2, hello("brindlemoor"), 1100);
    FAIL() << "no refusal";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The local companion is busy or still waking.");
  }
  EXPECT_EQ(host->pending_count(), 0u);
  // The refused peer is already forgotten, so its close must not touch the running session of peer
  // 1.
  host->close(2, 1101);
  EXPECT_FALSE(client().ended);
  EXPECT_EQ(client().peer, 1u);
}

TEST_F(Handshake, AnUnloadedBrainRefusesAsBusy) {
  // The fixture's own conversation is replaced here, so it is taken down before a new one is built
  // by hand.
  TearDown();
  brain::set_mlx_backend_factory(test::scripted_mlx_factory(control));
  conversation = std::make_unique<TestConversation>(calls);  // nothing has run: not loaded
  host = make_host();
  host->attach(&link);
  ASSERT_FALSE(conversation->response.loaded());
  host->open(1, 0);
  // The inner handler checks the text and throws again, so that the outer macro can still check
  // the type and notice a missing refusal.
  EXPECT_THROW(
      {
        try {
          host->receive(1, hello(), 0);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "The local companion is busy or still waking.");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(host->active());
  EXPECT_TRUE(link.game.empty());
}

// The wait runs from the failure at 1000, so it ends at 16000 and not 15000 ms after the tick at
// 1001. The bound is exact: 15999.9 is still refused and 16000 is accepted.
TEST_F(Handshake, AfterARefusedLeaseNewSessionsWaitFifteenSeconds) {
  script->add("acquire", 409, "", "Game lease is held by another game");
  host->open(1, 1000);
  host->receive(1, hello(), 1000);
  ASSERT_TRUE(conversation->pump_tasks(1));  // a refused lease has nothing to release
  EXPECT_TRUE(logged("startup failed: Game lease is held by another game"));
  // The failed client remains active until a tick retires it. Without this the next hello would be
  // refused as busy and the wait would go untested.
  host->tick(1001);
  ASSERT_FALSE(host->active());

  struct Row {
    double at;
    bool refused;
  };
  // The refused attempts do not lengthen the wait, and each one drops the pending peer, so peer 7
  // can be opened again.
  for (const Row row : {Row{1500, true}, Row{15999.9, true}, Row{16000, false}}) {
    SCOPED_TRACE(row.at);
    host->open(7, row.at);
    if (row.refused) {
      try {
        host->receive(7, hello(), row.at);
        FAIL() << "no refusal";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Quorin is recovering from the last handoff. Retrying shortly.");
      }
      EXPECT_FALSE(host->active());
    } else {
      EXPECT_NO_THROW(host->receive(7, hello(), row.at));
      EXPECT_TRUE(host->active());
    }
  }
}

TEST_F(Handshake, ALeaseThatCannotBeQueuedThrowsAndTheCloseEndsTheSession) {
  // Only the acquire is refused, so the release further down can still be queued.
  control->refuse = [](const brain::WorkerTask& task) { return task.kind == 4 && task.command == "acquire"; };
  host->open(1, 500);
  try {
    host->receive(1, hello(), 500);
    FAIL() << "no refusal";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cannot acquire model");
  }
  // The throw comes after the client has become active, so it leaves a session behind that only
  // the close ends.
  ASSERT_TRUE(host->active());
  EXPECT_TRUE(logged("lease: acquiring quorin_web (system " +
                     std::to_string(std::string("RECENT SHARED CONVERSATION (before this handoff)\n").size() +
                                    asset_text(9).size() + 1) +
                     " chars, jar restoring=0)"));
  host->close(1, 501);  // what the server does after the throw
  EXPECT_TRUE(client().ended);
  EXPECT_EQ(client().end_reason, "socket closed");
  // The lease was requested: its release is queued.
  ASSERT_TRUE(conversation->pump_tasks(1));
  EXPECT_EQ(script_seen().back(), "release " + session_id());
}

// The two positions checked alone are the version digit at index 14 and the variant digit at index
// 19, which must be 8, 9, a or b.
TEST_F(Handshake, SessionIdsAreVersionFourUuids) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = make_session_id();
    // Asserted first, because the checks below index into the id.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(Handshake, ASilentSocketIsClosedOnceOpenForMoreThanFiveSeconds) {
  host->open(4, 1000);
  host->open(5, 3000);
  host->tick(6000);  // exactly 5000 ms: stays
  EXPECT_TRUE(link.closed.empty());
  EXPECT_EQ(host->pending_count(), 2u);
  host->tick(6000.5);
  EXPECT_EQ(link.closed, std::vector<std::uint64_t>{4});
  EXPECT_EQ(host->pending_count(), 1u);
  host->receive(4, hello(), 6001);  // no longer pending: ignored
  EXPECT_FALSE(host->active());
  host->tick(8001);
  EXPECT_EQ(link.closed, (std::vector<std::uint64_t>{4, 5}));
}

// A pong does not turn a pending socket into a client, and a hello from a peer that was never
// opened starts nothing.
TEST_F(Handshake, PendingPongsAndFramesOfUnknownPeersAreIgnored) {
  host->open(4, 0);
  host->heard(4, 10);
  host->receive(99, hello(), 10);
  EXPECT_FALSE(host->active());
  EXPECT_EQ(host->pending_count(), 1u);
  host->close(4, 11);
  EXPECT_EQ(host->pending_count(), 0u);
  // When the socket closes from outside, the host only forgets it and does not ask the link to
  // close it again.
  EXPECT_TRUE(link.closed.empty());
}

// Ending has two steps. The close stops the wish for voice at once, but the client stays active
// until its release has run and a later tick clears it, so no new session can start before the
// model has been given back.
TEST_F(Handshake, TheActiveClientStaysUntilTheTickRetiresItAfterTheReturn) {
  connect(1);
  EXPECT_TRUE(host->wants_voice());
  // Voice also depends on a live world, and the wish returns when the world does.
  runtime()->live = false;
  EXPECT_FALSE(host->wants_voice());
  runtime()->live = true;
  host->close(1, 1200);
  EXPECT_TRUE(host->active());
  EXPECT_FALSE(host->wants_voice());
  ASSERT_TRUE(conversation->pump_tasks(1));  // the release
  EXPECT_TRUE(host->active());
  host->tick(1201);
  EXPECT_FALSE(host->active());
}

// Text that does not parse and JSON that is no object are treated like an object without a type,
// so the session goes on. A bare "game_goodbye" string must not end it either.
TEST_F(Handshake, AnActiveFrameThatIsNoObjectReachesTheMessageHandlingAsEmpty) {
  connect(1);
  for (const char* frame : {"not json", "[1,2]", "3", "null", "\"game_goodbye\""}) {
    SCOPED_TRACE(frame);
    EXPECT_NO_THROW(host->receive(1, frame, 1100));
    EXPECT_FALSE(client().ended);
  }
  host->receive(1, R"({"type":"game_goodbye"})", 1100);
  EXPECT_TRUE(client().ended);
  EXPECT_EQ(client().end_reason, "page goodbye");
}

// The link recorder still exists but was never given to this host, so the final check shows that
// nothing reached it.
TEST_F(Handshake, WithoutALinkNothingIsSentAndNothingFails) {
  host = make_host();  // never attached
  host->open(1, 0);
  // With a link this frame would bring an error message and a close.
  EXPECT_NO_THROW(host->receive(1, "bad", 0));
  host->open(2, 0);
  host->receive(2, hello(), 0);
  ASSERT_TRUE(conversation->pump_tasks(1));
  ASSERT_NE(runtime(), nullptr);
  // The client was last heard at 0, so this tick ends it as silent; that path must also do without
  // a link.
  host->tick(10000);
  EXPECT_TRUE(client().ended);
  EXPECT_TRUE(link.game.empty() && link.app.empty() && link.voice.empty() && link.closed.empty());
}

}  // namespace
}  // namespace quorin::game::testing
