// The arrival line prepared while the game's menu shows: the brain chat, the
// silent synthesis, "arrival_ready" once, and the line spoken or waited for
// when the departure moment comes.
#include "tests/game/runtime/runtime_fixture.h"

namespace quorin::game::testing {
namespace {

// The tests drive the runtime by hand: they queue a brain reply, call prepare_arrival, fetch the
// finished chat with next_chat and pass it to chat_result, then call tick. Times are plain
// millisecond arguments, so a test moves the clock by choosing the next number.
class ArrivalTest : public RuntimeTest {
 protected:
  CompanionRuntime& menu() {
    GameRuntime::Options options;
    options.world_lifecycle = true;
    CompanionRuntime& rt = make(std::move(options));
    // Messages sent while the runtime was being built are dropped, so later counts cover only the
    // arrival.
    sent.clear();
    return rt;
  }
  void script(std::vector<std::string> pieces) {
    // The reply queue is changed under the control's mutex, as in the other places that touch it.
    std::lock_guard<std::mutex> hold(control->mutex);
    control->replies.push_back({std::move(pieces)});
  }
  void departure_due(CompanionRuntime& rt, double now) {
    // The reaction is planted directly, with its time and the next check both set to now, so a
    // tick at that same time finds it due. Its own text differs from the scripted line, which lets
    // a test tell which of the two was spoken.
    rt.reactions.pending = ordered_json{{"kind", "jar_departure"},
                                        {"at", now},
                                        {"text", "Off into the world!"},
                                        {"style", "happy"},
                                        {"observedEvent", true}};
    rt.reaction_check_at = now;
  }
};

TEST_F(ArrivalTest, ALinePlanningOnlyNoneIsPreparedAndAnnouncedOnce) {
  CompanionRuntime& rt = menu();
  // The reply comes in two pieces to show that they are joined. ACT:N:- is the action line that
  // plans nothing, and it must not end up in the spoken text.
  script({"Here we are at last, ", "what a morning!\nACT:N:-"});
  rt.prepare_arrival(world_message(1), 1000);
  ASSERT_TRUE(rt.arrival);
  ASSERT_EQ(conversation->chats.size(), 1u);
  const brain::Chat& chat = conversation->chats[0];
  EXPECT_EQ(chat.turn, "HUMAN\n" + utf16_to_utf8(CompanionRuntime::world_event_line("jar_departure")));
  EXPECT_FALSE(chat.keep);
  EXPECT_TRUE(chat.act_check);
  EXPECT_DOUBLE_EQ(chat.temperature, 0.9);
  EXPECT_EQ(chat.max_tokens, 96);
  EXPECT_NE(chat.context.find("no.\n"), std::string::npos);
  // A further preview while it runs is not even applied.
  rt.prepare_arrival(world_message(2), 1000);
  EXPECT_EQ(rt.world.last_seq, 1);
  EXPECT_EQ(conversation->chats.size(), 1u);
  auto result = next_chat();
  ASSERT_TRUE(result);
  rt.chat_result(*result, 1500);
  EXPECT_EQ(rt.arrival->text, u"Here we are at last, what a morning!");
  ASSERT_EQ(conversation->prepared_texts.size(), 1u);
  EXPECT_EQ(conversation->prepared_texts[0], rt.arrival->text);
  bool logged = false;
  for (const json& log : of_type("runtime_log")) {
    // Preparation began at 1000 and the result came at 1500, hence 500 ms.
    logged = logged || (log.at("message") == "Arrival line prepared silently in menu" && log.at("elapsedMs") == 500.0);
  }
  EXPECT_TRUE(logged);
  rt.tick(1600);
  // Having the text is not enough: the game hears nothing until the speech is reported as prepared
  // as well.
  EXPECT_TRUE(of_type("arrival_ready").empty());
  conversation->prepared = PreparedSpeech{true, true, false, 48000};
  rt.tick(1700);
  // The second tick sees the same prepared speech and must not announce it again.
  rt.tick(1800);
  const auto ready = of_type("arrival_ready");
  ASSERT_EQ(ready.size(), 1u);
  // Comparing the whole dump also catches an added or missing member; the keys come out in
  // alphabetical order.
  EXPECT_EQ(ready[0].dump(), "{\"failed\":false,\"ready\":true,\"type\":\"arrival_ready\"}");
}

TEST_F(ArrivalTest, ALineThatPlansAnActionIsNotAccepted) {
  CompanionRuntime& rt = menu();
  script({"Let me fetch that.\nACT:G:o0"});
  rt.prepare_arrival(world_message(1), 1000);
  auto result = next_chat();
  ASSERT_TRUE(result);
  rt.chat_result(*result, 1500);
  // The arrival object stays, with empty text. The failure is sent from chat_result itself, before
  // any tick, and the tick below must not repeat it.
  EXPECT_TRUE(rt.arrival->text.empty());
  EXPECT_TRUE(conversation->prepared_texts.empty());
  const auto ready = of_type("arrival_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].at("failed"), true);
  rt.tick(1600);
  EXPECT_EQ(of_type("arrival_ready").size(), 1u);
}

TEST_F(ArrivalTest, NoPreparationOutsideTheQuietOverworld) {
  struct Row {
    const char* name;
    ordered_json extra;
  };
  const Row rows[] = {
      {"crypt", {{"scene", {{"cellId", "crypt"}}}}},
      {"player fighting", {{"player", {{"health", 1}, {"isInCombat", true}}}}},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = menu();
    rt.prepare_arrival(world_message(1, row.extra), 1000);
    EXPECT_FALSE(rt.arrival) << row.name;
    // The world message is still applied; only the preparation is skipped.
    EXPECT_TRUE(rt.world.world) << row.name;
    EXPECT_TRUE(conversation->chats.empty()) << row.name;
  }
}

TEST_F(ArrivalTest, ARefusedChatReportsFailureAtOnce) {
  CompanionRuntime& rt = menu();
  // Only one chat is refused, so a second attempt would succeed. That makes the later previews a
  // real check that no second attempt is made.
  conversation->refuse_chats = 1;
  rt.prepare_arrival(world_message(1), 1000);
  EXPECT_FALSE(rt.arrival);
  // The game gets its answer before the log entry is written.
  EXPECT_EQ(types(), (std::vector<std::string>{"arrival_ready", "runtime_log"}));
  EXPECT_EQ(sent[1].at("error"), "brain busy");

  // The game has its answer for this arrival: later previews, even with a free brain,
  // neither report again nor start a line that would contradict it.
  script({"Here we are at last!\nACT:N:-"});
  rt.prepare_arrival(world_message(2), 1100);
  rt.prepare_arrival(world_message(3), 1200);
  conversation->prepared = PreparedSpeech{true, true, false, 48000};
  rt.tick(1300);
  EXPECT_EQ(of_type("arrival_ready").size(), 1u);
  // The refused chat was recorded too, so the count of one is that chat.
  EXPECT_EQ(conversation->chats.size(), 1u) << "no second preparation";
  EXPECT_FALSE(rt.arrival);
}

TEST_F(ArrivalTest, TheDepartureMomentWaitsForTheLineStillBeingWritten) {
  CompanionRuntime& rt = menu();
  {
    std::lock_guard<std::mutex> hold(control->mutex);
    // While hold is set the scripted reply does not finish, so the departure comes with the line
    // still unwritten.
    control->hold = true;
    control->replies.push_back({{"We made it!\nACT:N:-"}});
  }
  rt.prepare_arrival(world_message(1), 1000);
  rt.game_event({{"type", "world_loaded"}}, 1100);
  ASSERT_TRUE(rt.world_ready);
  // Whatever loading the world left pending is cleared, so the tick at 3000 can meet only the
  // planted departure.
  rt.reactions.pending = nullptr;
  rt.reaction_check_at = -1;
  sent.clear();
  departure_due(rt, 3000);
  rt.tick(3000);
  ASSERT_TRUE(rt.active);
  // The waiting reply takes the active place but sends no assistant_start. Once the text arrives
  // at 3500, the start goes out under the reason jar_departure.
  EXPECT_EQ(rt.active->reason, std::optional<std::string>("arrival:wait"));
  EXPECT_TRUE(of_type("assistant_start").empty());
  control->release();
  auto result = next_chat();
  ASSERT_TRUE(result);
  rt.chat_result(*result, 3500);
  const auto start = of_type("assistant_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].at("reason"), "jar_departure");
  EXPECT_EQ(of_type("assistant_done")[0].at("text"), "We made it!");
  EXPECT_TRUE(conversation->opens.back());
  // The line is used up when spoken and cannot be spoken twice.
  EXPECT_FALSE(rt.arrival);
}

TEST_F(ArrivalTest, APreparedLineIsSpokenAtOnce) {
  CompanionRuntime& rt = menu();
  script({"We made it!\nACT:N:-"});
  rt.prepare_arrival(world_message(1), 1000);
  auto result = next_chat();
  ASSERT_TRUE(result);
  // The text is complete long before the departure at 3000, so a single tick produces both the
  // start and the finished line, with no waiting reply between. The speech was never reported as
  // prepared here, and the line is spoken all the same.
  rt.chat_result(*result, 1200);
  rt.game_event({{"type", "world_loaded"}}, 1300);
  rt.reactions.pending = nullptr;
  rt.reaction_check_at = -1;
  sent.clear();
  departure_due(rt, 3000);
  rt.tick(3000);
  const auto start = of_type("assistant_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].at("reason"), "jar_departure");
  EXPECT_EQ(of_type("assistant_done")[0].at("text"), "We made it!");
  EXPECT_TRUE(conversation->opens.back());
  // Speaking the line does not send a late arrival_ready.
  EXPECT_TRUE(of_type("arrival_ready").empty());
}

}  // namespace
}  // namespace quorin::game::testing
