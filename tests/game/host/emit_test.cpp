// Outgoing game events: where each kind goes, the bookkeeping and the log lines.
#include "tests/game/host/host_fixture.h"

namespace quorin::game::testing {
namespace {

// Pushes JSON messages through the runtime's own send callback and checks where each copy lands:
// the voice session, the game page, the jar page, the client's bookkeeping and the log. SetUp
// connects a client, sets the host's clock and only then empties the recorders, so a test sees
// just what its own messages caused. send() dereferences runtime(), so the lease must have been
// granted first. Tests that need another game or a fresh host per row call TearDown and SetUp
// themselves.
class Emit : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    connect(1, "quorin_web", 1000);
    // The send callback takes no time, so a message without its own "at" is stamped with the time
    // of the last tick. This is where the 2000.0 in the expected texts comes from.
    host->tick(2000);
    link.clear();
    logs.clear();
  }
  void send(json message) { runtime()->deps.send(std::move(message)); }
};

// An empty game text means that neither page gets anything, with one exception: a brain_prefill
// row also leaves it empty, yet its message does go to both pages.
struct RouteRow {
  const char* name;
  json message;
  std::vector<std::string> voice;  // commands for the voice session
  std::string game;                // text to the game page, empty for none
  std::vector<std::string> log;
};

// The rows pin the fallbacks too. A reset reason that is missing or no text becomes "reset", and
// an "at" already present stays as it is. Log lines show the message without "at", so they are
// written from the unstamped form. Prefill numbers are cut toward zero (12.9 gives 12, -3.7 gives
// -3), 1e300 is held at the largest signed 64-bit value, and the text "7" counts as 0.
TEST_F(Emit, EachKindGoesWhereItBelongs) {
  const std::vector<RouteRow> rows = {
      {"reset without reason", {{"type", "pipeline_reset"}}, {R"({"reason":"reset","type":"reset"})"}, "", {}},
      {"reset with reason", {{"type", "pipeline_reset"}, {"reason", "turn over"}},
       {R"({"reason":"turn over","type":"reset"})"}, "", {}},
      {"reset with a numeric reason", {{"type", "pipeline_reset"}, {"reason", 4}},
       {R"({"reason":"reset","type":"reset"})"}, "", {}},
      {"speaking without active", {{"type", "assistant_speaking"}}, {R"({"active":false,"type":"assistant_speaking"})"}, "", {}},
      {"speaking", {{"type", "assistant_speaking"}, {"active", true}}, {R"({"active":true,"type":"assistant_speaking"})"}, "", {}},
      {"playback stop", {{"type", "playback_stop"}}, {R"({"type":"playback_stop"})"},
       R"({"at":2000.0,"type":"playback_stop"})", {}},
      {"at kept", {{"type", "assistant_delta"}, {"text", "Wo"}, {"at", 17}}, {}, R"({"at":17,"text":"Wo","type":"assistant_delta"})", {}},
      {"done, fast route", {{"type", "assistant_done"}, {"text", "Sit."}, {"metrics", {{"route", "fast"}, {"reason", "command"}}}},
       {}, R"({"at":2000.0,"metrics":{"reason":"command","route":"fast"},"text":"Sit.","type":"assistant_done"})",
       {"reply: Sit. (fast: command)"}},
      {"done, model route", {{"type", "assistant_done"}, {"text", "Hm."}, {"metrics", {{"route", "model"}, {"reason", "x"}}}},
       {}, R"({"at":2000.0,"metrics":{"reason":"x","route":"model"},"text":"Hm.","type":"assistant_done"})", {"reply: Hm."}},
      {"done, no metrics", {{"type", "assistant_done"}, {"text", "Hm."}}, {}, R"({"at":2000.0,"text":"Hm.","type":"assistant_done"})",
       {"reply: Hm."}},
      {"error", {{"type", "assistant_error"}, {"message", "m"}}, {}, R"({"at":2000.0,"message":"m","type":"assistant_error"})",
       {R"(assistant_error: {"message":"m","type":"assistant_error"})"}},
      {"rejected action", {{"type", "game_action_rejected"}, {"action", "jump"}}, {},
       R"({"action":"jump","at":2000.0,"type":"game_action_rejected"})",
       {R"(game_action_rejected: {"action":"jump","type":"game_action_rejected"})"}},
      {"pointer log", {{"type", "runtime_log"}, {"component", "pointer"}}, {},
       R"({"at":2000.0,"component":"pointer","type":"runtime_log"})",
       {R"(pointer: {"component":"pointer","type":"runtime_log"})"}},
      {"reply log", {{"type", "runtime_log"}, {"component", "game-reply"}}, {},
       R"({"at":2000.0,"component":"game-reply","type":"runtime_log"})",
       {R"(game-reply: {"component":"game-reply","type":"runtime_log"})"}},
      {"other log", {{"type", "runtime_log"}, {"component", "turns"}}, {}, R"({"at":2000.0,"component":"turns","type":"runtime_log"})", {}},
      {"prefill", {{"type", "brain_prefill"}, {"how", "words"}, {"idle", true}, {"partial", true}, {"computed", 12.9},
                   {"reused", -3.7}, {"ms", 1e300}},
       {}, "", {"prefill: how=words idle partial computed=12 reused=-3 ms=9223372036854775807"}},
      {"prefill, defaults", {{"type", "brain_prefill"}, {"computed", "7"}}, {}, "",
       {"prefill: how= computed=0 reused=0 ms=0"}},
      {"any other", {{"type", "emotion_update"}, {"trust", 0.5}}, {}, R"({"at":2000.0,"trust":0.5,"type":"emotion_update"})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one host and one link, so without clearing here a row would also see the
    // output of the rows before it.
    link.clear();
    logs.clear();
    send(row.message);
    EXPECT_EQ(link.voice, row.voice);
    EXPECT_EQ(logs, row.log);
    // Tells the voice-only rows from prefill, which leaves its page text uncompared but must still
    // arrive on both pages.
    const bool to_pages = !row.game.empty() || row.message.value("type", "") == "brain_prefill";
    if (!to_pages) {
      EXPECT_TRUE(link.game.empty());
      EXPECT_TRUE(link.app.empty());
      continue;
    }
    // Exactly one copy per page; the assertion also guards the [0] accesses below.
    ASSERT_EQ(link.game.size(), 1u);
    ASSERT_EQ(link.app.size(), 1u);
    EXPECT_EQ(link.game[0].first, 1u);
    if (!row.game.empty()) EXPECT_EQ(link.game[0].second, row.game);
    // The jar page's copy differs only by gameSession.
    json copy = json::parse(link.game[0].second);
    // The expected jar text is built from the text the game page really got, so this also covers
    // the prefill row, which has no expected text of its own.
    copy["gameSession"] = session_id();
    EXPECT_EQ(link.app[0], copy.dump());
  }
}

// A text, an array, a number and null all lose their content: the message leaves as an object that
// holds only the stamps, {"at":2000.0} for the game page and the same plus gameSession for the jar
// page. Nothing may throw, because the value comes through a callback that accepts any JSON.
TEST_F(Emit, ValuesThatAreNoObjectsLeaveAsObjectsOfOnlyAtAndGameSession) {
  for (const json& value : {json("x"), json::array({1}), json(3), json(nullptr)}) {
    SCOPED_TRACE(value.dump());
    link.clear();
    EXPECT_NO_THROW(send(value));
    ASSERT_EQ(link.game.size(), 1u);
    EXPECT_EQ(link.game[0].second, R"({"at":2000.0})");
    ASSERT_EQ(link.app.size(), 1u);
    EXPECT_EQ(link.app[0], R"({"at":2000.0,"gameSession":")" + session_id() + R"("})");
    EXPECT_TRUE(link.voice.empty());
  }
  // The jar page's own way takes the same care.
  link.clear();
  // send_app is given its own time, so 9 is written as 9.0 instead of the clock's 2000.0, and it
  // adds no gameSession.
  for (const json& value : {json("x"), json::array({1}), json(3), json(nullptr)}) host->send_app(value, 9);
  EXPECT_EQ(link.app, std::vector<std::string>(4, R"({"at":9.0})"));
}

// A done message sets the whole text and does not append: after the delta "Wo" the result is
// "Woof.", not "WoWoof.". A start empties it, and a delta whose text is a number leaves it empty.
TEST_F(Emit, TheReplyTextFollowsDeltasAndStartsEmpty) {
  send({{"type", "assistant_delta"}, {"text", "Wo"}});
  EXPECT_EQ(client().reply_text, "Wo");
  send({{"type", "assistant_done"}, {"text", "Woof."}});
  EXPECT_EQ(client().reply_text, "Woof.");
  send({{"type", "assistant_start"}});
  EXPECT_EQ(client().reply_text, "");
  send({{"type", "assistant_delta"}, {"text", 5}});
  EXPECT_EQ(client().reply_text, "");
}

// The map is ordered by serial and drops its lowest key when it would exceed 32 entries. With
// serials 1 to 33 the entry for 1 goes, so the first key is 2 and the last is 33.
TEST_F(Emit, AudioSerialsKeepTheThirtyTwoHighest) {
  for (int serial = 1; serial <= 33; ++serial) {
    send({{"type", "assistant_start"}, {"audioSerial", serial}, {"requestId", "r" + std::to_string(serial)}});
  }
  const auto& requests = client().audio_requests;
  ASSERT_EQ(requests.size(), 32u);
  EXPECT_EQ(requests.begin()->first, 2u);
  EXPECT_EQ(requests.rbegin()->first, 33u);
  EXPECT_EQ(requests.at(33), "r33");

  struct SerialRow {
    const char* name;
    json serial;
    // No value means that the serial is ignored and nothing is recorded.
    std::optional<std::uint64_t> recorded;
  };
  // Numbers are fitted into an unsigned 64-bit key: 40.9 is cut to 40, -5.5 is raised to 0 and
  // 1e300 is lowered to the maximum. The text "40" is not converted.
  const std::vector<SerialRow> rows = {
      {"text", "40", std::nullopt},
      {"floating", 40.9, 40},
      {"huge", 1e300, UINT64_MAX},
      {"negative floating", -5.5, 0},
      {"unsigned", std::uint64_t{18446744073709551615ull}, UINT64_MAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an empty map, since the assertion below expects a single entry. This runs on
    // top of the SetUp that gtest has already done, and gtest's TearDown follows the last one
    // here, so the fixture must bear both repetitions.
    SetUp();
    send({{"type", "assistant_start"}, {"audioSerial", row.serial}, {"requestId", "q"}});
    const auto& map = client().audio_requests;
    if (!row.recorded) {
      EXPECT_TRUE(map.empty());
    } else {
      ASSERT_EQ(map.size(), 1u);
      EXPECT_EQ(map.begin()->first, *row.recorded);
    }
    TearDown();
  }
}

// The request id is kept from an assistant_start with the reason "office phone", but only when the
// connected game is brindlemoor. A delta leaves it in place; a playback stop, an abort or an error
// empties it.
TEST_F(Emit, TheOfficePhoneRequestIsOnlyTheOfficeGames) {
  send({{"type", "assistant_start"}, {"reason", "office phone"}, {"requestId", "p1"}});
  EXPECT_EQ(client().office_phone_request, "");  // the Tarnwick game
  TearDown();
  // The base SetUp is called on purpose: the one of this class would connect quorin_web as peer 1
  // again.
  HostFixture::SetUp();
  connect(1, "brindlemoor", 1000);
  for (const char* clearing : {"playback_stop", "assistant_abort", "assistant_error"}) {
    SCOPED_TRACE(clearing);
    // Each clearing message empties the id, so every lap has to set it anew.
    send({{"type", "assistant_start"}, {"reason", "office phone"}, {"requestId", "p1"}});
    EXPECT_EQ(client().office_phone_request, "p1");
    send({{"type", "assistant_delta"}, {"text", "Hello?"}});
    EXPECT_EQ(client().office_phone_request, "p1");
    send({{"type", clearing}});
    EXPECT_EQ(client().office_phone_request, "");
  }
}

// Goodbye ends the session, but the runtime lives on until its release has run, so its send
// callback can still be called. Such late messages must touch neither the pages nor the voice
// session, the log or the reply text.
TEST_F(Emit, NothingLeavesAfterTheSessionEndHasBegun) {
  host->receive(1, R"({"type":"game_goodbye"})", 2100);
  // Goodbye may leave output of its own; only what the two late sends add is of interest.
  link.clear();
  logs.clear();
  ASSERT_NE(runtime(), nullptr);  // its release is still awaited
  send({{"type", "assistant_done"}, {"text", "Bye."}});
  send({{"type", "pipeline_reset"}});
  EXPECT_TRUE(link.game.empty() && link.app.empty() && link.voice.empty());
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(client().reply_text, "");
}

}  // namespace
}  // namespace quorin::game::testing
