// The conversation's side of a game trip on the scripted brain and the test
// speech engine: leaving the jar, the game speech stream with a line rendered
// ahead, the tick in game mode with hooks that end the trip from inside, the
// return hand-off and the first words back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "game/host/game_host.h"
#include "game/host/game_visit.h"
#include "tests/conversation/host/conversation_fixture.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using test::ConversationFixture;

// Each test starts with a built conversation whose sent texts are collected in page. Time is
// passed in by the test, so a delay elapses only when now is advanced, through tick_until while
// worker threads are busy or by hand where the exact number of ticks matters.
class ConversationTrip : public ConversationFixture {
 protected:
  // Milliseconds, shared by all calls that take a time. Expected deadlines are computed from it,
  // so a test that compares one must not tick in between.
  double now = 1000;

  void SetUp() override {
    ConversationFixture::SetUp();
    build();
    // Text frames only, so every chunk names its request.
    conversation->connect([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(page.mutex);
      page.texts.emplace_back(text);
    },
                          {}, [this] { return queued.load(); }, now);
    // Delivered before the page is cleared, so whatever it triggers at once does not count towards
    // a test that expects exactly one message of a type.
    receive({{"type", "context"}, {"text", "mood=calm"}}, now);
    page.clear();
  }

  // The conversation's clock follows the real one while the brain and speech threads work:
  // a clock that ran ahead of them would let a slow worker (a loaded machine, a sanitizer)
  // push the return past its 60 s window and fail the test on timing alone.
  bool tick_until(const std::function<bool()>& done) {
    using Clock = std::chrono::steady_clock;
    // The limit is on real time, so a condition that never comes true fails the test after ten
    // seconds instead of hanging it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto last = Clock::now();
    while (!done()) {
      if (Clock::now() > deadline) return false;
      const auto at = Clock::now();
      // At least 1 ms is added per pass, so now moves even when two passes are closer together:
      // 0.4 ms apart adds 1, 7.5 ms apart adds 7.5. With the 0.3 ms sleep below, one call of ten
      // real seconds adds about 33 s at the very most, still inside the 60 s window.
      now += std::max(1.0, std::chrono::duration<double, std::milli>(at - last).count());
      last = at;
      conversation->tick(now);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
  }
  // Copies of the matching messages in the order they were sent, so front and back are the first
  // and last. A message without a type counts as an empty type. Check the size before indexing the
  // result.
  std::vector<Json> of_type(const std::string& type) {
    std::vector<Json> out;
    for (const Json& m : page.messages()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  std::size_t game_chunks(std::uint64_t serial) {
    std::size_t n = 0;
    for (const Json& m : of_type("tts_audio")) {
      // The const lookup needs the key to be present, so a tts_audio message without a requestId
      // must not reach this helper.
      if (m["requestId"] == "game-serial:" + std::to_string(serial)) ++n;
    }
    return n;
  }
  // Hooks that record what reaches the game side.
  void record_hooks() {
    // Setting the result hook is also what puts the tick in game mode; the tests read an empty
    // game_bridge.result as being back in the jar.
    GameHooks& hooks = conversation->game_hooks();
    hooks.result = [this](const brain::Result&) { lines.push_back("result"); };
    hooks.segment_ended = [this](std::uint64_t serial, std::uint64_t segment, const std::string& message) {
      // A segment that ended without an error message leaves a trailing space, as in "segment 7 1
      // ". Since seen() compares whole lines, looking for that text also proves that the message
      // was empty.
      lines.push_back("segment " + std::to_string(serial) + " " + std::to_string(segment) + " " + message);
    };
    hooks.audio_started = [this](std::uint64_t serial) { lines.push_back("audio " + std::to_string(serial)); };
  }
  bool seen(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  // Written by the hooks and read by the test without a lock, so hooks must run on the thread that
  // calls tick.
  std::vector<std::string> lines;
};

TEST_F(ConversationTrip, LeavingTheJarHandsOverItsDialogue) {
  conversation->heard_turns.push_back({u"human", u"hello \u00e9"});
  conversation->heard_turns.push_back({u"dog", u"Woof."});
  // A pending return and an open voice turn are planted so that the checks below show leaving
  // drops both.
  conversation->pending_return = PendingReturn{Json::object(), now, now};
  conversation->voice_turn_open = true;
  const Json turns = conversation->leave_for_game(now);
  EXPECT_EQ(turns.dump(), R"([{"role":"human","text":"hello é"},{"role":"dog","text":"Woof."}])");
  EXPECT_EQ(conversation->heard_turns.size(), 2u) << "the jar keeps its own lines";
  EXPECT_TRUE(conversation->jar_suspended);
  EXPECT_TRUE(conversation->inspection_suspended);
  EXPECT_FALSE(conversation->pending_return.has_value());
  EXPECT_FALSE(conversation->voice_turn_open);
  EXPECT_FALSE(conversation->jar_restoring());
  // Leaving a second time hands over the same two lines, because the first call copied them rather
  // than moving them out.
  EXPECT_EQ(conversation->leave_for_game(now).size(), 2u);
}

TEST_F(ConversationTrip, RestoringTheJar) {
  // Hooks are installed first, otherwise the check that restoring removes them would pass on an
  // empty bridge.
  record_hooks();
  conversation->leave_for_game(now);
  conversation->restore_jar(now);
  EXPECT_FALSE(conversation->game_bridge.result) << "the game's hooks are gone";
  EXPECT_FALSE(conversation->jar_suspended);
  EXPECT_TRUE(conversation->jar_restoring());
  // Non-zero means that a brain request for the rebuild was accepted; jar_restoring() stays true
  // until ticks have collected its outcome.
  EXPECT_NE(conversation->restore_typing, 0u);
  EXPECT_TRUE(conversation->restore_prefill_text.ends_with("HUMAN\n"));
  ASSERT_TRUE(tick_until([&] { return !conversation->jar_restoring(); }));
  EXPECT_FALSE(conversation->jar_restore_failed());

  // Without a state text the jar cannot be rebuilt.
  conversation->state_text.clear();
  page.clear();
  // This failure is reported inside the call itself: no tick runs before the error message and the
  // failed flag are checked.
  conversation->restore_jar(now);
  EXPECT_FALSE(conversation->jar_restoring());
  EXPECT_TRUE(conversation->jar_restore_failed());
  ASSERT_EQ(of_type("assistant_error").size(), 1u);
  EXPECT_EQ(of_type("assistant_error")[0]["message"], "Jar world is unavailable");
}

// A lease result that ends the trip replaces the hooks from inside the task hook;
// the tick calls hooks through copies (run under ASan to see it).
TEST_F(ConversationTrip, AHookThatEndsTheTripFromInside) {
  GameHooks& hooks = conversation->game_hooks();
  int handed = 0;
  // Does nothing, but has to be set: without a result hook the tick would not be in game mode and
  // the task hook would not be reached.
  hooks.result = [](const brain::Result&) {};
  hooks.task = [this, &handed](const brain::TaskResult& result) {
    ++handed;
    std::string keep(200, 'x');  // state captured by the hook that is about to be replaced
    conversation->restore_jar(now);
    // Uses the captured this after restore_jar has replaced the hooks. If the tick called the
    // stored hook directly, its closure would already be destroyed here.
    lines.push_back(keep.substr(0, 1) + std::to_string(result.kind));
  };
  hooks.typing = [this](const brain::Typing&) {
    conversation->game_bridge = GameHooks{};
    lines.push_back("typing");
  };
  // The reset gives the brain a task whose result arrives at the task hook during a tick.
  ASSERT_NE(conversation->response->reset(std::nullopt), 0u);
  ASSERT_TRUE(tick_until([&] { return handed > 0; }));
  // One entry, "x" plus the result's kind 1: the task hook ran once, and the typing hook was not
  // called after the hooks had been replaced.
  EXPECT_EQ(lines, (std::vector<std::string>{"x1"}));
  EXPECT_FALSE(conversation->game_bridge.result) << "back in the jar: the tick leaves game mode";
}

TEST_F(ConversationTrip, StreamsAndTheirSerials) {
  record_hooks();
  const std::uint64_t first = conversation->open_speech_stream(false, now);
  const std::uint64_t second = conversation->open_speech_stream(false, now);
  // Each opening takes the next serial, even though nothing was spoken on the first stream.
  // Segments then belong to the newest stream, so the first one gets no chunks.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(conversation->stream_id, second + 2000000);
  pocket::Policy::Options options;
  conversation->speak_stream_segment(0, u"Over here!", options);
  conversation->speak_stream_segment(1, u"Come on.", options);
  // Waiting for the later segment is enough, since segments end in order and segment 0 has been
  // reported by then.
  ASSERT_TRUE(tick_until([&] { return seen("segment " + std::to_string(second) + " 1 "); }));
  EXPECT_GT(game_chunks(second), 0u);
  EXPECT_EQ(game_chunks(first), 0u);
  EXPECT_TRUE(seen("segment " + std::to_string(second) + " 0 "));
  // The start of audio is reported once per stream, not once per segment.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "audio " + std::to_string(second)), 1);
  const std::vector<Json> audio = of_type("tts_audio");
  // The stream's first chunk has append false and later ones true, across the segment boundary as
  // well.
  EXPECT_FALSE(audio.front()["append"]);
  EXPECT_TRUE(audio.back()["append"]);

  conversation->reset_speech_stream();
  EXPECT_FALSE(conversation->stream_open);
  page.clear();
  conversation->speak_stream_segment(0, u"Nobody hears this.", options);
  for (int i = 0; i < 50; ++i) conversation->tick(now += 10);
  EXPECT_TRUE(of_type("tts_audio").empty()) << "segments for a closed stream are ignored";
}

TEST_F(ConversationTrip, ALineRenderedAhead) {
  record_hooks();
  speech_control->chunk = 100;  // 20 bytes at 100 samples a byte: 20 chunks
  const std::u16string line = u"abcdefghijklmnopqrst";
  pocket::Policy::Options options;
  conversation->speak_game_text(line, options, now);
  // Read after speak_game_text, which gives the prepared line its own serial. The line keeps it
  // when a stream takes it over.
  const std::uint64_t serial = conversation->stream_serial;
  ASSERT_TRUE(tick_until([&] { return conversation->prepared_speech().finished; }));
  // 20 bytes at 100 samples each are 2000 samples, all held without a single chunk reaching the
  // page.
  EXPECT_EQ(conversation->prepared_speech().audio, 2000u);
  EXPECT_FALSE(conversation->prepared_speech().failed);
  EXPECT_EQ(game_chunks(serial), 0u) << "held back";

  // Counted before the takeover, so an unchanged count later proves the engine was not asked for
  // the same text again.
  const std::size_t requests = speech_control->requests.size();
  EXPECT_EQ(conversation->open_speech_stream(true, now), serial) << "the finished line is taken over";
  conversation->speak_stream_segment(0, line, options);
  // Ticked by hand because the number of passes is the point: 20 held chunks go out as 16 and then
  // 4, and the segment's end is reported once they are out.
  conversation->tick(now += 10);
  EXPECT_EQ(game_chunks(serial), 16u) << "16 held chunks a pass";
  conversation->tick(now += 10);
  EXPECT_EQ(game_chunks(serial), 20u);
  EXPECT_TRUE(seen("segment " + std::to_string(serial) + " 0 "));
  EXPECT_EQ(speech_control->requests.size(), requests) << "the prepared text is not spoken again";

  // A different first segment is spoken.
  conversation->speak_stream_segment(1, u"And more.", options);
  ASSERT_TRUE(tick_until([&] { return seen("segment " + std::to_string(serial) + " 1 "); }));
}

TEST_F(ConversationTrip, PreparedLinesThatAreNotReused) {
  pocket::Policy::Options options;
  // Still rendering: a fresh stream.
  speech_control->hold = true;
  conversation->speak_game_text(u"Hold on.", options, now);
  const std::uint64_t held = conversation->stream_serial;
  EXPECT_EQ(conversation->open_speech_stream(true, now), held + 1);
  EXPECT_FALSE(conversation->stream_armed);
  speech_control->release();

  // Past 720,000 samples: given up whole.
  for (int i = 0; i < 100; ++i) conversation->tick(now += 10);
  // Ten bytes at 72,001 samples are 720,010, just past the limit; 72,000 would land exactly on it.
  speech_control->samples_per_byte = 72001;
  conversation->speak_game_text(u"0123456789", options, now);
  const std::uint64_t big = conversation->stream_serial;
  // finished also becomes true for a line that was given up, so failed has to be checked as well.
  // The audio rendered up to then is dropped, which leaves a count of 0.
  ASSERT_TRUE(tick_until([&] { return conversation->prepared_speech().finished; }));
  EXPECT_TRUE(conversation->prepared_speech().failed);
  EXPECT_EQ(conversation->prepared_speech().audio, 0u);
  EXPECT_EQ(conversation->open_speech_stream(true, now), big + 1);
  EXPECT_EQ(game_chunks(big), 0u);
}

// ---------------------------------------------------------------- the return

TEST_F(ConversationTrip, ReturnHandOffs) {
  struct Row {
    const char* name;
    Json hand_off;
    int turns;
    bool angry;
    bool calm;
    bool pending;
  };
  // Fractions are cut off, and values outside the range become 0 instead of the nearest limit. The
  // huge values and NaN must be caught before the conversion, because converting such a double to
  // int is undefined in C++.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> rows = {
      {"3.9 gives 3", {{"returnTurns", 3.9}}, 3, false, true, true},
      {"4 gives 0", {{"returnTurns", 4}}, 0, false, true, true},
      {"-1e300 gives 0", {{"returnTurns", -1e300}}, 0, false, true, true},
      {"1e300 gives 0", {{"returnTurns", 1e300}}, 0, false, true, true},
      {"NaN gives 0", {{"returnTurns", nan}}, 0, false, true, true},
      {"a string gives 0", {{"returnTurns", "3"}}, 0, false, true, true},
      {"2 from the office gives 0", {{"returnTurns", 2}, {"reason", "brindlemoor"}}, 0, false, false, true},
      {"angry", {{"mood", "angry"}}, 0, true, false, true},
      {"quiet", {{"quiet", true}, {"returnTurns", 2}}, 2, false, true, false},
  };
  // The rows share one conversation, so each also shows that the previous row's state is
  // overwritten: "quiet" comes after "angry" and must clear both the anger and the pending return.
  for (const Row& row : rows) {
    conversation->return_from_game(row.hand_off, now);
    EXPECT_EQ(conversation->return_turns, row.turns) << row.name;
    EXPECT_EQ(conversation->returned_angry, row.angry) << row.name;
    EXPECT_EQ(conversation->returned_calm, row.calm) << row.name;
    EXPECT_EQ(conversation->pending_return.has_value(), row.pending) << row.name;
    // The return falls due 750 ms after the hand-off. Since now does not move in this loop, the
    // comparison is exact.
    if (row.pending) EXPECT_EQ(conversation->pending_return->due, now + 750) << row.name;
    EXPECT_TRUE(conversation->return_speech.empty()) << row.name;
    EXPECT_TRUE(conversation->game_return_pending() == row.pending) << row.name;
  }
  conversation->return_from_game(Json("not an object"), now);
  EXPECT_FALSE(conversation->pending_return.has_value());
}

TEST_F(ConversationTrip, OfficeEscapeAndDialogue) {
  Json dialogue = Json::array();
  for (int i = 1; i <= 12; ++i) dialogue.push_back({{"role", "human"}, {"text", "line " + std::to_string(i)}});
  dialogue[11] = "not an object";
  const Json hand_off = {{"reason", "brindlemoor"},
                         {"outcome", "escaped"},
                         {"trophy", "tarnwick-selfie"},
                         {"context", "They escaped."},
                         {"at", 5000},
                         {"dialogue", dialogue},
                         {"beforeGameDialogue", Json::array({{{"role", "human"}, {"text", "line 5"}},
                                                             {{"role", "dog"}, {"text", "before"}}})}};
  conversation->return_from_game(hand_off, now);
  ASSERT_TRUE(conversation->return_context_pair.has_value());
  EXPECT_EQ(conversation->return_context_pair->first, u"playful");
  EXPECT_EQ(conversation->return_context_pair->second, std::u16string(catalog_text16(8)) + u"They escaped.");
  EXPECT_FALSE(conversation->returned_calm);
  ASSERT_EQ(conversation->heard_turns.size(), 7u) << "the last eight, less the string";
  EXPECT_EQ(conversation->heard_turns.front().words, u"line 5");
  const std::string conversation_text = utf16_to_utf8(conversation->return_conversation);
  EXPECT_TRUE(conversation_text.starts_with("CONVERSATION IN THE JAR BEFORE THE OFFICE VISIT\n"
                                            "{\"role\":\"dog\",\"text\":\"before\"}\n"))
      << conversation_text;
  EXPECT_NE(conversation_text.find("RECENT SHARED CONVERSATION (before returning to the jar)\n"
                                   "{\"role\":\"human\",\"text\":\"line 5\"}\n"),
            std::string::npos);
  const std::vector<Json> balloons = of_type("office_balloon");
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0]["id"], "tollpike:5000");
  EXPECT_TRUE(of_type("assistant_error").empty()) << "no trophy from the office";
  // 5000 from the hand-off's "at" plus 60,000. Counted from now, which is still 1000, it would be
  // 61,000.
  EXPECT_EQ(conversation->return_window_until, 65000);
}

TEST_F(ConversationTrip, ATrophyWithoutItsPicture) {
  // Without a resources directory the picture cannot be found. That costs one error message, while
  // the return itself stays pending with its prompt and context intact.
  conversation->config.resources_dir.clear();
  conversation->return_from_game({{"trophy", "tarnwick-selfie"}, {"prompt", "Back."}, {"context", "Trip."}}, now);
  const std::vector<Json> errors = of_type("assistant_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "Tarnwick trophy could not be displayed: trophy asset missing");
  ASSERT_TRUE(conversation->pending_return.has_value());
  EXPECT_EQ(conversation->pending_return->hand_off["prompt"], "Back.");
  EXPECT_EQ(conversation->pending_return->hand_off["context"], "Trip.");
  EXPECT_EQ(conversation->return_speech, u"Trip.");
}

// A chat of the game that was still running when the trip ended finishes in the jar: its
// result is collected there, so the jar comes back and speaks the return.
TEST_F(ConversationTrip, AGameChatStillRunningAtTheEndDoesNotSilenceTheJar) {
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
  record_hooks();
  conversation->leave_for_game(now);
  brain_control->hold_chats();
  brain::Chat chat;
  chat.turn = "HUMAN\nA world event.";
  ASSERT_NE(conversation->brain_chat(chat, [](std::uint64_t, brain::Event, std::string_view, const brain::ReplyView&) { return true; }), 0u);
  // Waits until the chat is really running on the brain; otherwise the trip could end before it
  // had begun, and nothing would be left over.
  ASSERT_TRUE(brain_control->wait_for_pieces(0));
  conversation->return_from_game({{"prompt", "Say you are back."}, {"context", "A short trip."}}, now);
  conversation->restore_jar(now);
  // Released only after the jar's restore has started, so the game chat's result arrives when the
  // game hooks are already gone.
  brain_control->release();
  ASSERT_TRUE(tick_until([&] { return !conversation->jar_restoring(); }));
  EXPECT_FALSE(conversation->jar_restore_failed());
  ASSERT_TRUE(tick_until([&] { return !of_type("assistant_start").empty(); })) << page.types().size();
  EXPECT_EQ(of_type("assistant_start")[0]["source"], "game_return");
  // The streamed part is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(of_type("assistant_error").empty()) << of_type("assistant_error")[0].dump();
}

// The return speech is quoted for as long as it lasts, two minutes, though the
// window in which a returning human is not announced closes after one.
TEST_F(ConversationTrip, TheReturnSpeechIsQuotedUntilItEnds) {
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
  // A quiet return announces nothing, but its context is still kept as the return speech.
  conversation->return_from_game({{"context", "We crossed the Mill Road."}, {"quiet", true}}, now);
  const struct {
    double after;
    bool quoted;
  } rows[] = {{0, true}, {59999, true}, {60001, true}, {119999, true}, {120000, false}};
  for (const auto& row : rows) {
    // Only the conversation's clock is raised, in rising steps and without a tick. The end is
    // exclusive: the speech is quoted at 119,999 ms and gone at 120,000.
    conversation->raise_clock(now + row.after);
    const std::string context = utf16_to_utf8(conversation->prompt_context(conversation->state_text, u""));
    EXPECT_EQ(context.find("We crossed the Mill Road.") != std::string::npos, row.quoted) << row.after;
  }
}

// A real visit's summary, sorted as the host hands it over, becomes the first words back.
TEST_F(ConversationTrip, AVisitSummaryBecomesTheGameReturnReply) {
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
  // The visit has its own clock, captured by reference, so the 30 seconds added below pass for the
  // visit without moving the conversation's now.
  double clock = now;
  game::GameVisit::Deps deps;
  deps.clock = [&] { return clock; };
  // A fixed value keeps whatever the visit picks at random the same on each run.
  deps.random = [] { return 0.9; };
  deps.turns = ordered_json::array({{{"role", "human"}, {"text", "let's go"}}});
  game::TarnwickVisit visit(*conversation->memory, std::move(deps));
  (void)visit.departure({{"scene", {{"location", "Mill Road"}}}});
  visit.record_event({{"type", "gate_opened"}});
  clock += 30000;
  const auto summary = visit.return_summary(false);
  ASSERT_TRUE(summary.has_value());

  conversation->leave_for_game(now);
  conversation->return_from_game(game::to_sorted_json(*summary), now);
  conversation->restore_jar(now);
  ASSERT_TRUE(conversation->pending_return.has_value());
  EXPECT_EQ(conversation->return_turns, 2);
  EXPECT_EQ(utf16_to_utf8(conversation->return_speech), (*summary)["context"].get<std::string>());
  const std::uint64_t serial_before = conversation->reply_serial;
  // Queued before the first tick, so the script is in place when the brain gets the return chat.
  brain_control->replies.push_back(test::ScriptedReply{{"Home again. ", "That gate!"}});
  ASSERT_TRUE(tick_until([&] { return !of_type("assistant_start").empty(); }));
  // The reply takes the next serial, so 4 before gives "native:5". The same id ties together the
  // user message and the brain chat's reply key.
  const std::string request_id = "native:" + std::to_string(serial_before + 1);
  const std::vector<Json> users = of_type("user_message");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["requestId"], request_id);
  EXPECT_EQ(users[0]["source"], "game_return");
  // The return is sent as a user message with empty text, so the prompt given to the brain is not
  // shown as something the human said.
  EXPECT_EQ(users[0]["text"], "");
  EXPECT_EQ(of_type("assistant_start")[0]["source"], "game_return");
  EXPECT_FALSE(of_type("assistant_start")[0].contains("audioSerial")) << "no binary sink";
  // assistant_start can reach the page before the brain thread has recorded the chat, hence a
  // second wait. The lock is needed because that thread writes the list.
  ASSERT_TRUE(tick_until([&] {
    std::lock_guard<std::mutex> lock(brain_control->mutex);
    return !brain_control->chats.empty();
  }));
  EXPECT_NE(brain_control->chats.back().turn.find((*summary)["prompt"].get<std::string>()), std::string::npos);
  EXPECT_EQ(brain_control->chats.back().reply_key, request_id);
  // Still pending at this point: the start of the reply alone does not end the return.
  EXPECT_TRUE(conversation->game_return_pending());
}

}  // namespace
}  // namespace quorin
