// The game page's messages after its hello, with a recording runtime.
#include "tests/game/host/host_fixture.h"
#include "text/json_values.h"

namespace quorin::game::testing {
namespace {

// Feeds raw frames from peer 1 to the host and compares what the runtime, the pages, the voice
// session and the log receive. start() connects the chosen game and then empties the recorders, so
// the connection's own traffic does not count. Typed text takes two paths: in the Tarnwick game it
// waits for a focus capture and reaches the runtime only once the turn has begun, while in the
// office game it is passed on directly. Frames the host cannot use are dropped without ending the
// session.
class GameMessages : public HostFixture {
 protected:
  void start(const std::string& game) {
    connect(1, game, 1000);
    link.clear();
    logs.clear();
    calls.lines.clear();
  }
  // The default time equals the time of the connection. Tests that depend on the capture's
  // deadline pass their own times.
  void frame(const std::string& text, double now = 1000) { host->receive(1, text, now); }
};

struct MessageRow {
  const char* name;
  std::string game;
  std::string frame;
  // An empty list means that the frame must not reach the runtime at all.
  std::vector<std::string> calls;  // the runtime's, in order
};

// What counts as usable differs by kind. An event or a preview may be any JSON value as long as it
// is present, but a world state must be an object. Only a boolean false hides the page; a missing
// "visible" or the text "no" counts as visible. The number after action_result is the length of
// the compact result, 11 for {"ok":true}.
TEST_F(GameMessages, EachKindReachesTheRuntime) {
  const std::vector<MessageRow> rows = {
      {"event", "quorin_web", R"({"type":"game_event","event":{"type":"gate_opened"}})", {R"(game_event {"type":"gate_opened"})"}},
      {"event that is text", "quorin_web", R"({"type":"game_event","event":"x"})", {R"(game_event "x")"}},
      {"event missing", "quorin_web", R"({"type":"game_event"})", {}},
      {"world", "brindlemoor", R"({"type":"world_state","state":{"b":1,"a":2}})", {R"(world_state {"b":1,"a":2})"}},
      {"world as text", "quorin_web", R"({"type":"world_state","state":"x"})", {}},
      {"world as array", "quorin_web", R"({"type":"world_state","state":[1]})", {}},
      {"preview", "quorin_web", R"({"type":"world_preview","state":[1]})", {"prepare_arrival [1]"}},
      {"preview in the office", "brindlemoor", R"({"type":"world_preview","state":{}})", {}},
      {"preview missing", "quorin_web", R"({"type":"world_preview"})", {}},
      {"action result", "quorin_web", R"({"type":"action_result","result":{"ok":true}})", {"action_result 11"}},
      {"action result missing", "quorin_web", R"({"type":"action_result"})", {}},
      {"cancel", "quorin_web", R"({"type":"cancel_assistant"})", {"cancel_assistant client"}},
      {"presence without visible", "quorin_web", R"({"type":"presence"})", {"set_visible 1"}},
      {"presence visible text", "quorin_web", R"({"type":"presence","visible":"no"})", {"set_visible 1"}},
      {"hidden", "quorin_web", R"({"type":"presence","visible":false})",
       {"set_visible 0", "drop_turn <any>", "cancel_assistant game hidden"}},
      {"office text", "brindlemoor", R"({"type":"text_message","text":"hide"})",
       {"human_message hide source=text turn=<none> closed=<none>"}},
      {"office empty text", "brindlemoor", R"({"type":"text_message"})",
       {"human_message  source=text turn=<none> closed=<none>"}},
      {"restart in the Tarnwick", "quorin_web", R"({"type":"game_restart"})", {}},
      {"repeated hello", "quorin_web", hello(), {}},
      {"no type", "quorin_web", R"({"event":{}})", {}},
      {"type not text", "quorin_web", R"({"type":7})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new host for each row, as the game differs and a row such as "hidden" changes the client's
    // state.
    SetUp();
    start(row.game);
    frame(row.frame);
    // The whole list is compared, so an extra call or a wrong order fails too, as with the three
    // calls that hiding must make.
    EXPECT_EQ(calls.lines, row.calls);
    EXPECT_FALSE(client().ended);
    TearDown();
  }
}

// The typed "s" is still waiting for its capture when the page is hidden. The capture fails, so
// the text is dropped instead of reaching the runtime later, and the voice session is reset with
// the reason "hidden".
TEST_F(GameMessages, HidingResetsTheVoiceSessionAndFailsTheCapture) {
  start("quorin_web");
  frame(R"({"type":"human_typing","text":"s"})");
  ASSERT_TRUE(client().capture.has_value());
  link.clear();
  frame(R"({"type":"presence","visible":false})");
  EXPECT_FALSE(client().capture.has_value());
  EXPECT_FALSE(calls.has("human_text s turn=typed-1"));
  EXPECT_EQ(link.voice, std::vector<std::string>{R"({"reason":"hidden","type":"reset"})"});
}

TEST_F(GameMessages, TheActionResultIsLoggedAsCompactJson) {
  start("quorin_web");
  // The extra spaces are deliberate: they must be gone from the log line.
  frame(R"({"type":"action_result","result":{"id": "a1",  "ok": true}})");
  EXPECT_EQ(logs, std::vector<std::string>{R"(action_result: {"id":"a1","ok":true})"});
}

// A result nested as deeply as a message may be is logged whole and handed on; one message
// level deeper, or 64 KiB of nested arrays, and the message is ignored like any malformed one.
TEST_F(GameMessages, NestedArraysAsResultAreLoggedUpToTheNestingLimit) {
  struct Row {
    const char* name;
    std::size_t depth;  // of the result, inside the message's own object
    bool handled;
  };
  // The message's own object takes one level, so a result may use one less than the limit.
  const Row rows[] = {
      {"at the limit", kStateNestingLimit - 1, true},
      {"one level more", kStateNestingLimit, false},
      {"64 KiB of nesting", 32000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    start("quorin_web");
    // A depth of 3 gives [[[]]], so the text is twice as long as the depth; 32000 levels make
    // 64000 characters.
    const std::string nested = std::string(row.depth, '[') + std::string(row.depth, ']');
    const std::string text = R"({"type":"action_result","result":)" + nested + "}";
    frame(text);
    EXPECT_EQ(logs, row.handled ? std::vector<std::string>{"action_result: " + nested} : std::vector<std::string>{});
    // The runtime's call carries the length of the result, which shows that it was handed on
    // uncut.
    EXPECT_EQ(calls.has("action_result " + std::to_string(nested.size())), row.handled);
    EXPECT_FALSE(client().ended);
    TearDown();
  }
}

// The host remembers the last state and starts from "not full", so a first report of false sends
// nothing. Only a boolean true counts as full: "yes" after true is a change back to false and is
// sent, and the array that follows is false again and stays silent.
TEST_F(GameMessages, TheMouthReportIsSentOnChangesOfTheTarnwickCompanion) {
  start("quorin_web");
  // The id is the same for the whole session, so it can be read once for all expected texts.
  const std::string id = session_id();
  struct Row {
    const char* state;
    bool sends;
  };
  const std::vector<Row> rows = {
      {R"({"companion":{"isMouthFull":false}})", false},
      {R"({"companion":{"isMouthFull":true}})", true},
      {R"({"companion":{"isMouthFull":true}})", false},
      {R"({"companion":{"isMouthFull":"yes"}})", true},
      {R"({"companion":[]})", false},
  };
  // Follows the state last reported. A report is sent only on a change, so each sending row flips
  // it: true for the second row, false for the fourth.
  bool expected_full = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    link.clear();
    frame(std::string(R"({"type":"world_state","state":)") + row.state + "}", 1200);
    if (row.sends) {
      expected_full = !expected_full;
      ASSERT_EQ(link.app.size(), 1u);
      EXPECT_EQ(link.app[0], std::string(R"({"at":1200.0,"gameSession":")") + id + R"(","mouthFull":)" +
                                 (expected_full ? "true" : "false") + R"(,"type":"game_mouth"})");
    } else {
      EXPECT_TRUE(link.app.empty());
    }
  }
  // A client is already active, so the office game needs a fresh host. Even a full mouth is not
  // reported there.
  TearDown();
  SetUp();
  start("brindlemoor");
  frame(R"({"type":"world_state","state":{"companion":{"isMouthFull":true}}})");
  EXPECT_TRUE(link.app.empty());
}

// The text is logged on arrival, but the runtime sees nothing until the page confirms the capture.
// No tick runs here, so the deadline plays no part and only the world states can settle it.
TEST_F(GameMessages, TypedTextInTheTarnwickWaitsForTheCapture) {
  start("quorin_web");
  frame(R"({"type":"text_message","text":"fetch"})", 1000);
  EXPECT_EQ(logs, std::vector<std::string>{"input: text fetch"});
  ASSERT_EQ(link.game.size(), 1u);
  EXPECT_EQ(link.game[0].second, R"({"at":1000.0,"captureId":"typed-1","type":"capture_focus"})");
  EXPECT_TRUE(calls.lines.empty());
  // A world state that confirms another id changes nothing; the matching one begins the turn.
  frame(R"({"type":"world_state","state":{},"captureId":"typed-9"})", 1010);
  EXPECT_TRUE(client().capture.has_value());
  // The right id is not enough: when the runtime refuses the world state, the capture stays
  // pending, so no turn starts on a world that was not taken over.
  runtime()->accept_world = false;
  frame(R"({"type":"world_state","state":{},"captureId":"typed-1"})", 1020);
  EXPECT_TRUE(client().capture.has_value());
  runtime()->accept_world = true;
  frame(R"({"type":"world_state","state":{},"captureId":"typed-1"})", 1030);
  EXPECT_FALSE(client().capture.has_value());
  // Three world states reached the runtime, those with the wrong id and the refused one included.
  // Only the last begins the turn, and the begin must come before the message that names the turn.
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"world_state {}", "world_state {}", "world_state {}",
                                                   "forget_turn typed-1", "begin_turn typed-1 barge",
                                                   "human_message fetch source=text turn=typed-1 closed=<none>"}));
}

// The text belongs to its capture. If that ends without beginning a turn, the text is discarded
// and never attached to a later turn.
TEST_F(GameMessages, TypedTextWhoseCaptureIsSettledWithoutATurnProducesNoUtterance) {
  struct Row {
    const char* name;
    std::string then;
  };
  const std::vector<Row> rows = {
      {"replaced by a newer capture", R"({"type":"text_message","text":"second"})"},
      {"withdrawn", R"({"type":"cancel_text"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    start("quorin_web");
    frame(R"({"type":"text_message","text":"first"})", 1000);
    frame(row.then, 1001);
    // Well past the time at which the first capture would have been settled by its deadline, so a
    // text that was still waiting would show up now.
    host->tick(1200);
    EXPECT_FALSE(calls.has("human_message first source=text turn=typed-1 closed=<none>"));
    EXPECT_FALSE(calls.has("begin_turn typed-1 barge"));
    TearDown();
  }
  // Settled as captured while the world is not live.
  SetUp();
  start("quorin_web");
  frame(R"({"type":"text_message","text":"first"})", 1000);
  // The deadline settles the capture as a success, yet without a live world there is no turn to
  // carry the text.
  runtime()->live = false;
  host->tick(1150);
  EXPECT_FALSE(client().capture.has_value());
  EXPECT_EQ(calls.count("human_message"), 0u);
}

// The first keystroke opens a capture without barge-in, unlike a sent text message, so the turn
// begins "calm".
TEST_F(GameMessages, TypingOpensATypedTurnAndFollowsIt) {
  start("quorin_web");
  frame(R"({"type":"human_typing","text":"f"})", 1000);
  ASSERT_TRUE(client().capture.has_value());
  EXPECT_EQ(client().capture->id, "typed-1");
  EXPECT_FALSE(client().capture->barge_in);
  frame(R"({"type":"human_typing","text":"fe"})", 1050);  // waits for the same capture
  EXPECT_EQ(client().capture->id, "typed-1");
  EXPECT_TRUE(calls.lines.empty());
  // The deadline counts from the first keystroke at 1000; the one at 1050 neither restarts it nor
  // asks for a capture of its own. Both texts are then delivered in the order they were typed.
  host->tick(1150);
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"forget_turn typed-1", "begin_turn typed-1 calm",
                                                   "human_text f turn=typed-1", "human_text fe turn=typed-1"}));
  calls.lines.clear();
  frame(R"({"type":"human_typing","text":"fet"})", 1200);  // the turn is open: at once
  EXPECT_EQ(calls.lines, std::vector<std::string>{"human_text fet turn=typed-1"});
  // Withdrawn: the typed turn is dropped; a voice turn would not be.
  calls.lines.clear();
  frame(R"({"type":"cancel_text"})", 1300);
  EXPECT_EQ(calls.lines, std::vector<std::string>{"drop_turn <any>"});
  // An id from the voice side in place of a typed one: withdrawing the text must not end what is
  // being spoken.
  runtime()->turn = "turn-7";
  calls.lines.clear();
  frame(R"({"type":"cancel_text"})", 1301);
  EXPECT_TRUE(calls.lines.empty());
}

// cancel_text withdraws only captures that typing has opened. This one has the id of a voice turn,
// so it stays pending.
TEST_F(GameMessages, CancelTextLeavesAVoiceCapturePending) {
  start("quorin_web");
  host->capture_focus(*const_cast<GameHost::Client*>(host->active_client()), "turn-3", nullptr, true, 1000);
  frame(R"({"type":"cancel_text"})", 1001);
  ASSERT_TRUE(client().capture.has_value());
  EXPECT_EQ(client().capture->id, "turn-3");
}

// The message names the turn that is open in the runtime at that moment, here turn-2; without one
// it would go out with no turn. The page is not asked for a capture.
TEST_F(GameMessages, OfficeTextGoesToTheCurrentTurnAtOnce) {
  start("brindlemoor");
  runtime()->turn = "turn-2";
  frame(R"({"type":"text_message","text":"go left"})");
  EXPECT_EQ(calls.lines, std::vector<std::string>{"human_message go left source=text turn=turn-2 closed=<none>"});
  EXPECT_TRUE(link.game.empty());
  EXPECT_EQ(logs, std::vector<std::string>{"input: text go left"});
}

// While the lease is awaited there is no runtime to take a message, so text and presence are
// dropped, and hiding does not even reset the voice session. Goodbye still has to work, or a page
// that leaves early could not end its session.
TEST_F(GameMessages, WithoutARuntimeOrAfterTheEndOnlyGoodbyeIsHandled) {
  host->open(1, 0);
  host->receive(1, hello(), 0);  // leasing: no runtime yet
  // The hello has already made calls of its own, which would hide the result.
  calls.lines.clear();
  host->receive(1, R"({"type":"text_message","text":"hi"})", 1);
  host->receive(1, R"({"type":"presence","visible":false})", 1);
  EXPECT_TRUE(calls.lines.empty());
  EXPECT_TRUE(link.voice.empty());
  host->receive(1, R"({"type":"game_goodbye"})", 2);
  EXPECT_TRUE(client().ended);
  const std::size_t logged_lines = logs.size();
  // The session has already ended, so a second goodbye must not end it again; the unchanged line
  // count shows it.
  host->receive(1, R"({"type":"game_goodbye"})", 3);
  EXPECT_EQ(logs.size(), logged_lines);
}

}  // namespace
}  // namespace quorin::game::testing
