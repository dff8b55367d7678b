// The focus capture: requests, settlement, waiters and the runtime's rate gate.
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

// Calls capture_focus directly and records what each waiter is told and which turns the runtime
// begins. In the Tarnwick game a capture asks the page and stays pending until a world state with
// its id, the deadline, a newer capture or the session end settles it; the office game needs no
// such round trip. Outcomes are kept in the order the waiters were called, so the tests also check
// who was settled first.
class FocusCapture : public HostFixture {
 protected:
  void start(const std::string& game) {
    connect(1, game, 1000);
    link.clear();
    calls.lines.clear();
  }
  // active_client() gives a const pointer, while the capture calls take a Client they can change.
  // It needs an active client, as the pointer is not checked.
  GameHost::Client& c() { return *const_cast<GameHost::Client*>(host->active_client()); }
  std::function<void(bool)> waiter(const std::string& name) {
    return [this, name](bool began) { outcomes.push_back(name + (began ? " began" : " not")); };
  }
  std::vector<std::string> outcomes;
};

// Only one capture is pending at a time. The second request tells the first waiter false before
// its own is settled, and the barge-in flag belongs to each request: turn-2 was asked for with
// false, so it begins "calm".
TEST_F(FocusCapture, ANewerCaptureSettlesTheFirstWithFalse) {
  start("quorin_web");
  host->capture_focus(c(), "turn-1", waiter("first"), true, 1000);
  host->capture_focus(c(), "turn-2", waiter("second"), false, 1010);
  EXPECT_EQ(outcomes, std::vector<std::string>{"first not"});
  EXPECT_EQ(link.game_texts(), (std::vector<std::string>{R"({"at":1000.0,"captureId":"turn-1","type":"capture_focus"})",
                                                         R"({"at":1010.0,"captureId":"turn-2","type":"capture_focus"})"}));
  // A late confirmation of the first id changes nothing.
  host->receive(1, R"({"type":"world_state","state":{},"captureId":"turn-1"})", 1020);
  EXPECT_TRUE(c().capture.has_value());
  host->receive(1, R"({"type":"world_state","state":{},"captureId":"turn-2"})", 1030);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"first not", "second began"}));
  EXPECT_TRUE(calls.has("begin_turn turn-2 calm"));
  EXPECT_FALSE(calls.has("begin_turn turn-1 barge"));
}

TEST_F(FocusCapture, TheOfficeGameBeginsTheTurnAtOnce) {
  start("brindlemoor");
  host->capture_focus(c(), "turn-1", waiter("office"), true, 1000);
  EXPECT_TRUE(link.game.empty());
  EXPECT_FALSE(c().capture.has_value());
  EXPECT_EQ(calls.lines, std::vector<std::string>{"begin_turn turn-1 barge"});
  EXPECT_EQ(outcomes, std::vector<std::string>{"office began"});
}

// An empty id asks for no capture of its own. With nothing pending the waiter hears true at once;
// otherwise it joins the pending capture's waiters, of which 32 are kept.
TEST_F(FocusCapture, WaitingWithAnEmptyId) {
  start("quorin_web");
  host->capture_focus(c(), "", waiter("idle"), true, 1000);
  EXPECT_EQ(outcomes, std::vector<std::string>{"idle began"});
  host->capture_focus(c(), "turn-1", nullptr, true, 1000);
  // With 33 waiters the oldest, w0, makes room. The outcomes then number 33: "idle began" from
  // above plus w1 to w32, which is why w1 stands at index 1.
  for (int i = 0; i < 33; ++i) host->capture_focus(c(), "", waiter("w" + std::to_string(i)), true, 1001);
  EXPECT_EQ(c().capture_waiters.size(), 32u);
  // The capture was requested at 1000, so this tick comes 150 ms later.
  host->tick(1150);  // the deadline settles it as captured
  ASSERT_EQ(outcomes.size(), 33u);
  EXPECT_EQ(outcomes[1], "w1 began");  // w0 was dropped uncalled
  EXPECT_EQ(outcomes.back(), "w32 began");
  EXPECT_TRUE(c().capture_waiters.empty());
}

// A capture reports false when no turn can begin. While the lease is awaited there is no runtime,
// so the answer comes at once.
TEST_F(FocusCapture, WithoutARuntimeOrALiveWorldNoTurnBegins) {
  host->open(1, 0);
  host->receive(1, hello(), 0);  // leasing
  host->capture_focus(c(), "turn-1", waiter("leasing"), true, 0);
  EXPECT_EQ(outcomes, std::vector<std::string>{"leasing not"});
  ASSERT_TRUE(conversation->pump_tasks(1));
  runtime()->live = false;
  host->capture_focus(c(), "turn-2", waiter("dead"), true, 10);
  // Even a finish that reports success begins no turn, because the runtime's world is not live.
  host->finish_capture(c(), true, 20);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"leasing not", "dead not"}));
  EXPECT_FALSE(calls.has("begin_turn turn-2 barge"));
}

TEST_F(FocusCapture, TheSessionEndFailsAPendingCapture) {
  start("quorin_web");
  host->capture_focus(c(), "turn-1", waiter("ending"), true, 1000);
  host->receive(1, R"({"type":"game_goodbye"})", 1001);
  EXPECT_EQ(outcomes, std::vector<std::string>{"ending not"});
  EXPECT_FALSE(c().capture.has_value());
}

// A capture asked for by the runtime itself always has barge-in set, as its callback takes only an
// id and a time.
TEST_F(FocusCapture, TheRuntimesCaptureCallbackAndRateGate) {
  start("quorin_web");
  runtime()->deps.capture_focus("turn-5", 1000);
  ASSERT_TRUE(c().capture.has_value());
  EXPECT_EQ(c().capture->id, "turn-5");
  EXPECT_TRUE(c().capture->barge_in);

  struct Row {
    double at;
    bool open;
  };
  // Host-wide: the first call opens; a 20000 ms cadence never opens again; 30001 ms opens.
  const std::vector<Row> rows = {{1000, true}, {21000, false}, {41000, false}, {61000, false}, {91001, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    // Keeps the client from being ended as silent while the clock jumps by 20 to 30 seconds; the
    // gate itself reads the time of the tick below.
    host->heard(1, row.at);
    host->tick(row.at);
    // A refused call restarts the wait as well: 41000 lies 40000 ms after the opening at 1000 but
    // only 20000 ms after the previous call, so the gate stays shut.
    EXPECT_EQ(runtime()->deps.rate_gate(), row.open);
  }
}

}  // namespace
}  // namespace quorin::game::testing
