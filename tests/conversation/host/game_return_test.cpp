// Coming back from a game as the jar sees it afterwards: which return state
// outlives which page or voice message, what the first replies back are told
// about the trip, and leaving again while a reply plays. On a simulated clock
// over the scripted brain and the test speech engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/conversation/host/conversation_fixture.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;
using test::ScriptedReply;

class GameReturns : public ConversationFixture {
 protected:
  double now = 100000;

  // Summoned into the jar with a state text; the page's messages so far are forgotten.
  void start() {
    build();
    connect(now);
    receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
    receive({{"type", "context"}, {"text", "mood=happy\nactivity=resting"}}, now);
    page.clear();
  }
  void voice(const Json& event) { conversation->voice_event(event.dump(), now); }
  void type(const std::string& text) { receive({{"type", "text_message"}, {"text", text}}, now); }
  bool tick_until(const std::function<bool()>& done) { return ConversationFixture::tick_until(now, done); }
  // Ticks over `ms` of conversation time, 10 ms a tick.
  void tick_for(double ms) {
    for (const double end = now + ms; now < end;) {
      conversation->tick(now += 10);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const Json& m : page.messages()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  bool started_from(const std::string& source) {
    for (const Json& m : of_type("assistant_start")) {
      if (m.value("source", "") == source) return true;
    }
    return false;
  }
  std::vector<brain::SessionChat> chats() {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return brain_control->chats;
  }
  bool remembered(std::u16string_view text) const {
    for (const MemoryRecord& record : conversation->memory->records) {
      if (record.text.find(text) != std::u16string::npos) return true;
    }
    return false;
  }
};

// A return that brings no account of the trip ends the account of an earlier
// one with its end time, which is what keeps snaps and whistles out.
TEST_F(GameReturns, AReturnWithoutAnAccountLetsSnapsAndWhistlesInAgain) {
  struct Row {
    const char* name;
    Json second;
    bool heard;
  };
  const std::vector<Row> rows = {
      {"the second return tells of its trip", {{"context", "We found the key."}, {"quiet", true}}, false},
      {"the second return tells nothing", {{"quiet", true}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    conversation->return_from_game({{"context", "We crossed the Mill Road."}, {"quiet", true}}, now);
    conversation->return_from_game(row.second, now += 5000);
    for (const char16_t* kind : {u"sound.snap", u"sound.whistle"}) {
      WorldEvent event;
      event.kind = kind;
      event.summary = u"a sound";
      conversation->world_event(event, now += 10);
    }
    EXPECT_EQ(conversation->events.recent.size(), row.heard ? 2u : 0u);
    conversation.reset();
  }
}

// "Begin again" just after a game: the return line of the old summoning is
// never spoken, nor remembered, in the new one, whether it was waiting for the
// tick or parked by an open voice turn that is dropped later.
TEST_F(GameReturns, BeginAgainDropsTheReturnStillToBeSpoken) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "parked by a voice turn" : "waiting for the tick");
    start();
    conversation->return_from_game({{"prompt", "Say you are back from the Mill Road."}, {"context", "A trip."}}, now);
    ASSERT_TRUE(conversation->pending_return);
    if (parked) {
      voice({{"type", "turn_open"}, {"turnId", "t1"}});
      ASSERT_TRUE(conversation->deferred_return);
    }
    receive({{"type", "begin_again"}, {"requestId", "b1"}}, now);
    EXPECT_FALSE(conversation->pending_return);
    EXPECT_FALSE(conversation->deferred_return);
    if (parked) voice({{"type", "turn_drop"}});
    receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
    ASSERT_TRUE(tick_until([&] { return !of_type("begin_again_done").empty(); }));
    tick_for(2000);
    EXPECT_FALSE(started_from("game_return"));
    EXPECT_FALSE(remembered(u"On returning to his jar"));
    conversation.reset();
    page.clear();
  }
}

// The user's words end a return line that a voice turn parked: a dropped turn
// afterwards does not bring it back.
TEST_F(GameReturns, TheUsersMessageDropsAParkedReturn) {
  struct Row {
    const char* name;
    std::function<void()> say;
  };
  const std::vector<Row> rows = {
      {"typed", [this] { type("what did you see?"); }},
      {"spoken",
       [this] { voice({{"type", "user_message"}, {"source", "voice"}, {"text", "what did you see?"}, {"turnId", "t1"}}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    conversation->return_from_game({{"prompt", "Say you are back."}}, now);
    voice({{"type", "turn_open"}, {"turnId", "t1"}});
    ASSERT_TRUE(conversation->deferred_return);
    row.say();
    EXPECT_FALSE(conversation->deferred_return);
    voice({{"type", "turn_drop"}});
    EXPECT_FALSE(conversation->pending_return);
    conversation.reset();
  }
}

// The office game's hand-off reaches the first reply to the user too: its cue is
// in the request, the reply counts as a return reply (an object thrown in early
// does not cut it short), and once it was heard the hand-off is used up.
TEST_F(GameReturns, AReplyToTheUserRightAfterTheOfficeCarriesItsHandOff) {
  start();
  conversation->return_from_game(
      {{"reason", "brindlemoor"}, {"outcome", "escaped"}, {"context", "We slipped past the guard."}, {"quiet", true}},
      now);
  ASSERT_TRUE(conversation->return_context_pair);
  const std::string hand_off = utf16_to_utf8(conversation->return_context_pair->second);
  ASSERT_FALSE(conversation->returned_calm);
  ASSERT_FALSE(conversation->returned_angry);

  brain_control->hold_chats();
  brain_control->replies.push_back(ScriptedReply{{"\u2463 We made it out!"}});
  type("how was the office?");
  ASSERT_TRUE(conversation->active_reply);
  const std::string request_id = conversation->active_reply->reply_id;
  EXPECT_TRUE(conversation->active_reply->return_context);
  ASSERT_TRUE(tick_until([&] { return !chats().empty(); }));
  EXPECT_NE(chats().back().context.find(hand_off), std::string::npos) << chats().back().context;

  conversation->active_reply->generation_started_at = now - 100;
  receive({{"type", "world_event"},
           {"event", {{"id", "snack1"}, {"kind", "snack.thrown"}, {"summary", "A snack lands in the jar."}}}},
          now);
  EXPECT_TRUE(of_type("assistant_abort").empty());
  ASSERT_TRUE(conversation->active_reply);
  EXPECT_EQ(conversation->active_reply->reply_id, request_id);
  conversation->events.clear();  // no interaction reply in between

  brain_control->release();
  ASSERT_TRUE(tick_until([&] { return !of_type("assistant_complete").empty(); }));
  receive({{"type", "playback_finished"}, {"requestId", request_id}}, now);
  EXPECT_FALSE(conversation->return_context_pair);

  brain_control->replies.push_back(ScriptedReply{{"\u2460 Hello again."}});
  const std::size_t asked = chats().size();
  type("and now?");
  ASSERT_TRUE(tick_until([&] { return chats().size() > asked; }));
  EXPECT_EQ(chats().back().context.find(hand_off), std::string::npos);
}

// Leaving for a game while a reply plays, with the audio of an earlier one still
// kept playing and a message waiting: the reply ends as closed by the socket, the
// kept speech is stopped at the speech controller, and the message is gone.
TEST_F(GameReturns, LeavingForAGameWhileAReplyPlays) {
  start();
  speech_control->hold = true;
  speech_control->hold_after = 1;
  brain_control->replies.push_back(ScriptedReply{{"\u2460 A first reply, long enough to be cut while it plays."}});
  type("hi");
  ASSERT_TRUE(tick_until([&] { return !page.binary.empty(); }));
  conversation->abort_reply("interrupted by petting", true, true, 0, now);
  ASSERT_TRUE(conversation->kept_speech);

  brain_control->hold_chats();
  brain_control->replies.push_back(ScriptedReply{{"\u2460 A second reply."}});
  type("and another thing");
  ASSERT_TRUE(tick_until([&] { return conversation->active_reply.has_value(); }));
  const std::string playing = conversation->active_reply->reply_id;
  conversation->pending_message = Conversation::PendingMessage{u"one more", 0, "text", now};
  receive({{"type", "playback_state"}, {"playing", true}, {"requestId", playing}}, now);
  page.clear();

  conversation->leave_for_game(now);
  const std::vector<Json> messages = page.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "assistant_abort");
  EXPECT_EQ(messages[0]["requestId"], playing);
  EXPECT_EQ(messages[0]["reason"], "socket_closed");
  EXPECT_FALSE(messages[0].contains("keepPlayback"));
  EXPECT_EQ(messages[1]["type"], "playback_stop");
  EXPECT_EQ(messages[1]["reason"], "socket_closed");
  EXPECT_FALSE(conversation->active_reply);
  EXPECT_FALSE(conversation->kept_speech);
  EXPECT_FALSE(conversation->pending_message);
  EXPECT_FALSE(conversation->page_playing);

  // The kept first reply was cancelled at the controller: released, its speech goes no further.
  const std::size_t chunks = [&] {
    std::lock_guard lock(speech_control->mutex);
    return speech_control->chunks_sent;
  }();
  brain_control->release();
  speech_control->release();
  page.clear();
  tick_for(500);
  {
    std::lock_guard lock(speech_control->mutex);
    EXPECT_EQ(speech_control->chunks_sent, chunks);
  }
  EXPECT_TRUE(page.binary.empty());
  EXPECT_FALSE(started_from("text"));
}

}  // namespace
}  // namespace quorin
