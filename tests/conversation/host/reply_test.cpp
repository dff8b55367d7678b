// The companion converses: a human turn becomes one brain request whose reply
// streams to the page as text, actions and audio, completes after playback and
// can be interrupted. Driven by the scripted brain and the test speech engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "conversation/host/session_values.h"
#include "tests/conversation/host/conversation_fixture.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

using Json = nlohmann::json;
using test::ConversationFixture;
using test::ScriptedReply;

// Drives a real conversation by hand. Tests put ScriptedReply entries in brain_control->replies,
// send page messages through receive() or type(), tick until something arrives, then compare what
// the page recorded. The brain and speech work proceeds beside the test, so a result that needs
// them is awaited with tick_until, while whatever type() sends at once can be checked straight
// after the call.
class Replies : public ConversationFixture {
 protected:
  // Conversation time in milliseconds, separate from the wall clock. It moves when a test ticks or
  // assigns it, so limits such as 3000 ms or 20000 ms can be hit exactly without waiting that
  // long.
  double now = 1000;

  // Ticks (10 ms of conversation time each) until the condition holds or 5 s pass.
  bool tick_until(const std::function<bool()>& done) { return ConversationFixture::tick_until(now, done); }
  // Looks through everything recorded since the last page.clear(). Without a clear between two
  // turns, a message of the first turn satisfies a wait meant for the second, and the wait ends at
  // once.
  bool sent(const std::string& type) {
    const std::vector<std::string> types = page.types();
    return std::find(types.begin(), types.end(), type) != types.end();
  }
  std::size_t count(const std::string& type) {
    const std::vector<std::string> types = page.types();
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
  }
  // Delivers the text at the current time and does not tick. A test that compares messages right
  // after this call therefore sees what the conversation sends synchronously.
  void type(const std::string& text) { receive({{"type", "text_message"}, {"text", text}}, now); }
  // Connects with an empty second sink, the one that otherwise takes audio frames, so that the
  // conversation has to put audio into text messages. The text sink still records under page.mutex
  // and the queue size still comes from `queued`, which keeps the other helpers working.
  void connect_text_only() {
    conversation->connect([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(page.mutex);
      page.texts.emplace_back(text);
    },
                          {}, [this] { return queued.load(); }, now);
  }
};

// Drops every occurrence of the named types and keeps the rest in order. Tests use it to compare
// an exact sequence while leaving out messages whose number or position depends on timing or is
// not the point of the test.
std::vector<std::string> without(const std::vector<std::string>& types, const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (const std::string& t : types) {
    if (std::find(drop.begin(), drop.end(), t) == drop.end()) out.push_back(t);
  }
  return out;
}

// A typed message longer than a quarter of the brain's context (12,288 tokens: 3,072
// characters) is refused with a clear error before any turn starts; one at the limit, counted
// in characters (a surrogate pair is one), becomes a turn.
TEST_F(Replies, ATypedMessageTooLongForTheContextIsRefusedAtOnce) {
  build();
  connect(now);
  std::string emoji;
  // Each turn of the loop adds one character of four UTF-8 bytes, so the text has 3072 characters,
  // 6144 UTF-16 units and 12,288 bytes. A limit counted in units or bytes would refuse it.
  for (int i = 0; i < 3072; ++i) emoji += "\xF0\x9F\x90\xB6";
  struct Row {
    const char* name;
    std::string text;
    bool refused;
  };
  const Row rows[] = {
      {"one character over", std::string(3073, 'a'), true},
      {"sixty kilobytes", std::string(60'000, 'w'), true},
      {"at the limit", std::string(3072, 'a'), false},
      {"at the limit in surrogate pairs", emoji, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    page.clear();
    // The count is taken inside a lambda so that the lock is released before the message is typed;
    // the brain's side may need the same mutex to take a chat.
    const std::size_t chats = [&] {
      std::lock_guard lock(brain_control->mutex);
      return brain_control->chats.size();
    }();
    type(row.text);
    if (row.refused) {
      // Half a second of conversation time, so that a turn started by mistake has a chance to show
      // before its absence is checked.
      for (int i = 0; i < 50; ++i) conversation->tick(now += 10);
      const std::vector<Json> messages = page.messages();
      ASSERT_FALSE(messages.empty());
      Json refusal = messages[0];
      // The time stamp varies, so it is removed and the rest is compared as a whole object. An
      // unexpected extra member fails the comparison too.
      refusal.erase("at");
      EXPECT_EQ(refusal, (Json{{"type", "assistant_error"},
                                   {"kind", "input"},
                                   {"source", "text"},
                                   {"message", "That message is too long for Quorin to take in at once: at most 3072 characters."}}));
      EXPECT_FALSE(sent("user_message"));
      std::lock_guard lock(brain_control->mutex);
      EXPECT_EQ(brain_control->chats.size(), chats);
    } else {
      EXPECT_TRUE(tick_until([&] { return sent("assistant_done"); }));
      EXPECT_FALSE(sent("assistant_error"));
      // The first message since page.clear() carries this turn's request id. Reporting that
      // playback stopped lets the reply complete, so the next row does not start on top of an
      // active reply. The wait that follows is housekeeping, which is why its result is not
      // asserted.
      receive({{"type", "playback_state"}, {"playing", false}, {"requestId", page.messages()[0].value("requestId", "")}}, now);
      tick_until([&] { return sent("assistant_complete"); });
    }
  }
}

TEST_F(Replies, TypedMessageStreamsToThePageAndCompletesAfterPlayback) {
  build();
  connect(now);
  page.clear();
  // The last piece is an action line, not speech. It has to arrive as an "act" message with code M
  // and target t0, which the loop over the messages checks further down.
  brain_control->replies.push_back(ScriptedReply{{"\u2463 You're back! ", "I kept the bone safe.", "\nACT:M:t0"}});
  type("hello Quorin");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  ASSERT_TRUE(tick_until([&] { return !page.binary.empty(); }));
  // The page plays the audio: the reply waits for the page to say it stopped.
  const std::string id = page.messages()[0]["requestId"];
  receive({{"type", "playback_state"}, {"playing", true}, {"requestId", id}}, now);
  // 400 ticks are 4000 ms, longer than the 3000 ms after which a reply completes when the page
  // never reports playback. If "playing" did not hold the reply open, assistant_complete would
  // appear here.
  for (int i = 0; i < 400; ++i) conversation->tick(now += 10);
  EXPECT_FALSE(sent("assistant_complete"));
  receive({{"type", "playback_state"}, {"playing", false}, {"requestId", id}}, now);
  ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); }));

  // Deltas, timings, appraisals and memory reports may vary in number or place. What is left is
  // the order a page relies on: request, user message, start, action, done, complete.
  const std::vector<std::string> types =
      without(page.types(), {"assistant_delta", "turn_timing", "emotion_appraisal", "event_merge", "brain_memory"});
  EXPECT_EQ(types, (std::vector<std::string>{"brain_request", "user_message", "assistant_start", "act", "assistant_done",
                                             "assistant_complete"}));
  EXPECT_TRUE(sent("assistant_delta"));
  const std::vector<Json> messages = page.messages();
  std::size_t first_delta = 0;
  while (messages[first_delta]["type"] != "assistant_delta") ++first_delta;
  std::size_t before_delta = first_delta - 1;
  // A chat that finished within one poll reports its memory before its items.
  if (messages[before_delta]["type"] == "brain_memory") --before_delta;
  EXPECT_EQ(messages[before_delta]["type"], "assistant_start");
  for (const Json& m : messages) {
    // Every message of the turn that names a request must name the same one. The first request of
    // a new conversation is native:1.
    if (m.contains("requestId")) EXPECT_EQ(m["requestId"], "native:1") << m.dump();
    if (m["type"] == "act") {
      EXPECT_EQ(m["code"], "M");
      EXPECT_EQ(m["target"], "t0");
    }
    if (m["type"] == "assistant_start") {
      EXPECT_EQ(m["audioSerial"], 1);
      EXPECT_EQ(m["audioBinary"], true);
      EXPECT_EQ(m["source"], "text");
    }
  }
  // The audio frames, byte for byte: header, then the test engine's samples.
  std::vector<std::int16_t> samples;
  // Frames are read as the page would: a 16-byte header with the kind in byte 0, the append flag
  // in byte 1, the audio serial at offset 4 and the sample rate at offset 12, then 16-bit samples.
  // The serial has to equal the audioSerial announced in assistant_start.
  for (std::size_t f = 0; f < page.binary.size(); ++f) {
    const std::string& frame = page.binary[f];
    ASSERT_GE(frame.size(), 16u);
    EXPECT_EQ(frame[0], 1);
    EXPECT_EQ(frame[1], f == 0 ? 0 : 1);  // append from the second chunk on
    std::uint32_t serial, rate;
    // Copied out with memcpy because the bytes of a string need not be aligned for a 32-bit read.
    std::memcpy(&serial, frame.data() + 4, 4);
    std::memcpy(&rate, frame.data() + 12, 4);
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(rate, 24000u);
    // Samples are low byte first: bytes 0x34 0x12 give 0x1234. The casts to unsigned char matter,
    // because a low byte of 0xFF taken as a negative char would set all the upper bits in the OR.
    // The bound i + 1 skips a lone last byte instead of reading past the end.
    for (std::size_t i = 16; i + 1 < frame.size(); i += 2) {
      samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(frame[i]) |
                                                  (static_cast<unsigned char>(frame[i + 1]) << 8)));
    }
  }
  ASSERT_FALSE(speech_control->requests.empty());
  // Index 1, because another request comes ahead of the reply's own speech.
  // ScriptedSpeechOfAnyLength shows the same thing: a 6-byte request stands before its line.
  const std::string spoken = speech_control->requests[1].text;
  const std::vector<std::int16_t> expected = test::test_speech_audio(spoken, speech_control->samples_per_byte);
  // The page may have received more than this one segment, so the expected samples are compared
  // with the beginning of what arrived and not with its whole length.
  ASSERT_GE(samples.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), samples.begin()));
}

// A finished chat's memory report reaches the page in whole MiB, rounded down, with its
// members in a fixed order; a chat without a report sends none.
TEST_F(Replies, AFinishedChatReportsTheBrainsMemory) {
  constexpr std::uint64_t kMb = 1048576;
  brain::MemoryReport report;
  // One byte short of 6 MiB, which must be reported as 5. In the same way `active`, one byte short
  // of 1 MiB, becomes 0, and `ceiling`, one byte short of 12288 MiB, becomes 12287. Rounding to
  // nearest would fail all three.
  report.footprint = 5 * kMb + (kMb - 1);
  report.own = 3 * kMb;
  report.active = kMb - 1;
  report.cache = 2 * kMb + 1;
  report.peak = 7 * kMb;
  // This value does not appear in the expected message. It differs from `peak` so that a peakMb
  // taken from the wrong member would read 99 instead of 7.
  report.footprint_peak = 99 * kMb;
  report.budget = 10240 * kMb;
  report.ceiling = 12288 * kMb - 1;
  report.snapshots = 4;
  report.sheds = 2;
  report.evicted_budget = 1;
  report.evicted_pressure = 2;
  report.evicted_invalid = 3;
  report.evicted_commit = 4;
  report.over_ceiling = true;
  build();
  connect(now);
  page.clear();
  ScriptedReply with_report{{"\u2460 One, ", "two, ", "three."}};
  with_report.memory = report;
  brain_control->replies.push_back(with_report);
  type("count for me");
  ASSERT_TRUE(tick_until([&] { return sent("brain_memory"); }));
  std::string text;
  {
    // The raw text is searched, under the page's lock, because parsing into nlohmann::json sorts
    // the members by name and the order is part of what is tested.
    std::lock_guard<std::mutex> lock(page.mutex);
    for (const std::string& t : page.texts) {
      if (t.find("\"brain_memory\"") != std::string::npos) text = t;
    }
  }
  // Parsed only to fetch the time stamp, which is not known beforehand and is put back into the
  // expected text. Everything else is compared character by character.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(parsed.contains("at"));
  EXPECT_EQ(text,
            "{\"type\":\"brain_memory\",\"footprintMb\":5,\"ownMb\":3,\"activeMb\":0,\"cacheMb\":2,\"peakMb\":7,"
            "\"budgetMb\":10240,\"ceilingMb\":12287,\"snapshots\":4,\"sheds\":2,"
            "\"evictions\":{\"budget\":1,\"pressure\":2,\"invalid\":3,\"commit\":4},\"overCeiling\":true,"
            "\"tokens\":3,\"fromTyping\":true,\"at\":" +
                parsed["at"].dump() + "}");

  // Both conditions are needed before the page is cleared. The brain can be finished while the
  // reply is still waiting to complete, and a late message of the first chat must not land among
  // those of the second.
  ASSERT_TRUE(tick_until([&] { return !conversation->response->busy() && !conversation->active_reply; }));
  page.clear();
  ScriptedReply without_report{{"\u2460 Done."}};
  // Emptied explicitly, as this chat stands for one that ends with no report at all.
  without_report.memory.reset();
  brain_control->replies.push_back(without_report);
  type("again");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  // The report comes with the end of the chat, which may be later than assistant_done. The test
  // therefore waits for the response side to go idle and ticks a little longer before it concludes
  // that nothing was sent.
  ASSERT_TRUE(tick_until([&] { return !conversation->response->busy(); }));
  for (int i = 0; i < 20; ++i) conversation->tick(now += 10);
  EXPECT_FALSE(sent("brain_memory"));
}

// What the human said in an earlier run is still remembered after every later one: typed
// turn ids never come back, even with a clock that stands still between runs.
TEST_F(Replies, TypedFactsOutliveRestarts) {
  const char* said[] = {"My name is Dana.", "I live in Lisbon.", "I work as a baker."};
  // Parallel to said[]: run 0 states the name, run 1 the home and run 2 the work, and each is
  // remembered under the key at the same index.
  const char16_t* keys[] = {u"human:name", u"human:home", u"human:work"};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    if (run > 0) brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    build();
    connect(now);
    brain_control->replies.push_back(ScriptedReply{{"Noted."}});
    type(said[run]);
    ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
    std::set<std::u16string> ids;
    // Each run looks for its own fact and for those of all earlier runs, so the last one checks
    // three. A fact lost in loading or overwritten by a later turn is caught in the run where it
    // happens.
    for (int earlier = 0; earlier <= run; ++earlier) {
      const auto found = std::find_if(conversation->memory->records.begin(), conversation->memory->records.end(),
                                      [&](const MemoryRecord& r) { return r.key == keys[earlier]; });
      ASSERT_NE(found, conversation->memory->records.end()) << utf16_to_utf8(keys[earlier]);
      EXPECT_TRUE(found->sourceId.starts_with(u"native:text:")) << utf16_to_utf8(found->sourceId);
      ids.insert(found->sourceId);
    }
    // A set keeps equal ids once. If the second run gave its turn the id used in the first, the
    // set would hold one entry where two are expected.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(run + 1));
    // Ends the run while the data folder stays, so the next build() has to load what was
    // remembered from disk.
    conversation.reset();
    page.clear();
  }
}

TEST_F(Replies, WithoutABinarySinkAudioGoesAsBase64AndCompletesAfterTheGrace) {
  build();
  connect_text_only();
  brain_control->replies.push_back(ScriptedReply{{"\u2460 Fine."}});
  type("hi");
  ASSERT_TRUE(tick_until([&] { return sent("tts_audio"); }));
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  // The page never reports playback: 3000 ms after the last chunk the reply completes.
  double last_audio = 0;
  // active_reply is gone once the reply completes, so its last audio time is copied on each poll
  // while it still exists. The value left at the end is the one the grace period was counted from.
  ASSERT_TRUE(tick_until([&] {
    if (conversation->active_reply) last_audio = conversation->active_reply->last_audio_at;
    return sent("assistant_complete");
  }));
  // The lower bound shows that the reply did not complete early. The upper one allows for ticks of
  // 10 ms: completion falls on the first tick at or after 3000 ms, not on that exact moment.
  EXPECT_GE(now - last_audio, 3000);
  EXPECT_LT(now - last_audio, 3100);
  for (const Json& m : page.messages()) {
    if (m["type"] != "tts_audio") continue;
    EXPECT_EQ(m["encoding"], "pcm_s16le");
    EXPECT_EQ(m["sampleRate"], 24000);
    EXPECT_EQ(m["requestId"], "native:1");
    EXPECT_FALSE(m["audio"].get<std::string>().empty());
  }
}

TEST_F(Replies, BackPressureHoldsTheAudio) {
  build();
  connect(now);
  // One byte above the mark. At 262,145 queued bytes audio is held, and at exactly 262,144, set
  // further down, it flows again, so the limit itself still lets audio through.
  queued = 262145;
  brain_control->replies.push_back(ScriptedReply{{"\u2460 A long enough answer to speak."}});
  type("hi");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  for (int i = 0; i < 100; ++i) {
    conversation->tick(now += 10);
    // Ticks alone take almost no real time. The short sleep lets the speech engine produce its
    // audio, so that an empty page means the audio was held back and not that it was not ready
    // yet.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(page.binary.empty());
  queued = 262144;
  EXPECT_TRUE(tick_until([&] { return !page.binary.empty(); }));
}

TEST_F(Replies, HeardFraction) {
  struct Case {
    const char* name;
    // How long before the abort the page began to play. It is turned into an absolute start time
    // below, except for -1, which is passed on as it is.
    double playback_started;  // ms before the abort; -1 unset
    bool keep;
    std::int32_t delay;
    double fraction;
  };
  const Case cases[] = {
      {"nothing heard yet", -1, false, 0, 0.0},
      {"1500 ms of two seconds", 1500, false, 0, 0.75},
      {"everything heard", 5000, false, 0, 1.0},
      {"a stop delay counts beyond now", 1440, true, 60, 0.75},
  };
  build();
  // Set well above the largest offset. From the fixture's 1000 ms, a start 5000 ms earlier would
  // be negative, and negative is how an unset start is marked.
  now = 100000;
  connect(now);
  for (const Case& c : cases) {
    ActiveReply reply;
    reply.reply_id = "native:9";
    // Each segment is a pair of characters and samples. At 24,000 samples per second this is one
    // second each, two in all: 1500 ms played is 0.75, 5000 ms is capped at 1.0, and 1440 ms plus
    // a stop delay of 60 ms is 0.75 again.
    reply.segments = {{10, 24000}, {10, 24000}};
    reply.playback_started_at = c.playback_started < 0 ? -1 : now - c.playback_started;
    conversation->active_reply = reply;
    conversation->abort_reply("client", false, c.keep, c.delay, now);
    ASSERT_TRUE(conversation->heard_reply) << c.name;
    EXPECT_DOUBLE_EQ(conversation->heard_reply->second, c.fraction) << c.name;
  }
  // The last case is the one that keeps playback, so no playback_stop follows its abort and the
  // abort is the final message.
  const Json last = page.messages().back();
  EXPECT_EQ(last["type"], "assistant_abort");
  EXPECT_EQ(last["keepPlayback"], true);
  EXPECT_EQ(last["playbackStopDelayMs"], 60);
}

TEST_F(Replies, RevisedTranscriptCancelsTheEarlierPlan) {
  build();
  connect(now);
  // Both calls below belong to this voice turn. That is how the second one is recognised as a new
  // wording of the first and not as another turn.
  conversation->voice_turn_id = "turn-7";
  brain_control->replies.push_back(ScriptedReply{{"\u2460 Off I go.\nACT:M:t1"}});
  conversation->accept_user_message(u"go to the ball", 1, "voice", now);
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  // The action line of the reply is stored as a plan under its request id even after the reply is
  // done. There must be a plan here for the revision to have something to cancel.
  ASSERT_TRUE(conversation->reply_plans.contains("native:1"));
  conversation->accept_user_message(u"go to the bowl", 2, "voice_revision", now);
  ASSERT_TRUE(sent("action_cancel"));
  for (const Json& m : page.messages()) {
    if (m["type"] == "action_cancel") {
      EXPECT_EQ(m["requestId"], "native:1");
      EXPECT_EQ(m["reason"], "transcript revised");
    }
  }
  EXPECT_FALSE(conversation->reply_plans.contains("native:1"));
  // The turn is keyed by its voice id with "native:" in front. After the revision it has to point
  // at the new request, or a further revision would cancel the wrong plan.
  EXPECT_EQ(conversation->turn_requests.at("native:turn-7"), "native:2");
}

TEST_F(Replies, RepeatedPraiseIsQuietWithinTwentySeconds) {
  struct Case {
    const char* name;
    double gap;
    bool quiet;
  };
  const Case cases[] = {{"19999 ms later", 19999, true}, {"exactly 20000 ms later", 20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    build();
    connect(now);
    receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
    // Taken when the first praise is typed, because the gap is counted from there. The ticks spent
    // on the reply move `now`, so it is assigned from `first` plus the gap afterwards instead of
    // being increased by the gap.
    const double first = now;
    type("good boy");
    ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
    // Ends the first reply, so that the second praise is judged by the time that has passed and
    // not by a reply still being active.
    conversation->abort_reply("client", false, false, 0, now);
    page.clear();
    now = first + c.gap;
    type("good boy");
    EXPECT_EQ(sent("brain_request"), !c.quiet);
    if (c.quiet) {
      // A quiet turn runs from start to complete within type() itself, with no brain request and
      // no tick. The page still gets a full reply, with empty text and a null action, so its state
      // does not hang on an unanswered message.
      EXPECT_EQ(without(page.types(), {"emotion_appraisal"}),
                (std::vector<std::string>{"user_message", "assistant_start", "assistant_done", "assistant_complete"}));
      for (const Json& m : page.messages()) {
        if (m["type"] == "assistant_start" || m["type"] == "assistant_done") EXPECT_EQ(m["quiet"], true);
        if (m["type"] == "assistant_done") {
          EXPECT_EQ(m["text"], "");
          EXPECT_TRUE(m["act"].is_null());
        }
      }
    }
    conversation.reset();
    page.clear();
  }
}

TEST_F(Replies, ABrainFailureEndsThatReplyAndTheNextOneWorks) {
  build();
  connect(now);
  // A reply with no text and an error: the brain fails instead of answering. The reply queued
  // after it goes to the next chat.
  brain_control->replies.push_back(ScriptedReply{{}, false, "model fell over"});
  brain_control->replies.push_back(ScriptedReply{{"\u2460 Better now."}});
  type("first");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_error"); }));
  EXPECT_FALSE(conversation->active_reply);
  // The page's message is gone with its reply; the log keeps the brain's words for a report.
  EXPECT_NE(std::find(log_lines.begin(), log_lines.end(), "Native preview: brain error: model fell over\n"),
            log_lines.end());
  type("second");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
  ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); }));
}

// A reply the brain refuses, when it is asked for or once its checks judge it, ends with the
// page's error and a log line that keeps the brain's words, whichever poll brings the
// refusal's closing items; the next reply works.
TEST_F(Replies, EveryRefusedReplyIsLogged) {
  struct Row {
    const char* name;
    bool refuse_start;
    bool closing_first;  // the closing items reach a poll before the chat's result
    std::string message;
  };
  const Row rows[] = {
      {"refused when asked for", true, false, "Response worker unavailable"},
      {"refused by its checks, closing items with the result", false, false, "The brain returned an unusable reply."},
      {"refused by its checks, closing items a poll earlier", false, true, "The brain returned an unusable reply."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    build();
    connect(now);
    log_lines.clear();
    std::size_t ended = 0;
    std::size_t results = 0;
    {
      std::lock_guard lock(brain_control->mutex);
      // The counters run on from row to row, so the waits below ask for one more than the value
      // noted here. They are read before anything is typed, as otherwise the chat could already
      // have been counted.
      ended = brain_control->end_marks;
      results = brain_control->results;
      brain_control->refuse_chats = row.refuse_start;
      brain_control->hold_end = row.closing_first;
      // The true makes this otherwise usable reply fail its checks. When the chat is refused at
      // the start nothing is queued, because the unused entry would be taken by the "second" turn.
      if (!row.refuse_start) brain_control->replies.push_back(ScriptedReply{{"\u2460 Fine."}, true});
    }
    type("first");
    if (!row.refuse_start) {
      // Nothing polls the brain until it has ended the chat (and, held, not yet given its result).
      ASSERT_TRUE(brain_control->wait_for_end_marks(ended + 1));
      // Waiting for the result as well, before the first tick, puts the closing items and the
      // result into the same poll. The third row leaves the result held back, so the items reach a
      // poll on their own.
      if (!row.closing_first) ASSERT_TRUE(brain_control->wait_for_results(results + 1));
    }
    if (row.closing_first) {
      // With the result held, the page hears only that the reply was aborted, since the reason is
      // not known yet. The error follows once release() lets the result through.
      ASSERT_TRUE(tick_until([&] { return sent("assistant_abort"); }));
      EXPECT_FALSE(sent("assistant_error"));
      brain_control->release();
    }
    ASSERT_TRUE(tick_until([&] { return sent("assistant_error"); }));
    std::vector<std::string> errors;
    for (const Json& m : page.messages()) {
      if (m["type"] == "assistant_error") errors.push_back(m["message"]);
    }
    // Comparing the whole list also proves that the page is told once, even when the abort and the
    // result come in different polls. The count of the log line below does the same for the log.
    EXPECT_EQ(errors, std::vector<std::string>{row.message});
    EXPECT_EQ(std::count(log_lines.begin(), log_lines.end(), "Native preview: brain refused a reply: " + row.message + "\n"), 1)
        << ::testing::PrintToString(log_lines);
    EXPECT_FALSE(conversation->active_reply);

    {
      std::lock_guard lock(brain_control->mutex);
      // The refusal applies to every chat while it is set, so it is lifted here to let the second
      // turn be answered.
      brain_control->refuse_chats = false;
    }
    page.clear();
    brain_control->replies.push_back(ScriptedReply{{"\u2460 Better now."}});
    type("second");
    ASSERT_TRUE(tick_until([&] { return sent("assistant_done"); }));
    conversation.reset();
    page.clear();
  }
}

// The model's control-token text never reaches the page, and a reply left with
// nothing to say still ends with an error the page shows.
TEST_F(Replies, ControlMarkersNeverReachThePageAndAnEmptyReplyEndsWithAnError) {
  build();
  connect(now);
  // The markers are cut across pieces, so looking at one piece at a time would miss them: "<|tu"
  // and "rn>model\n" only make a marker when joined. The three replies are queued together and
  // taken in order by the three turns.
  brain_control->replies.push_back(ScriptedReply{{"<|tu", "rn>model\n", "<turn|>"}, true});
  brain_control->replies.push_back(ScriptedReply{{"<|turn>model\nHello ", "there.<end_of_", "turn>"}});
  brain_control->replies.push_back(ScriptedReply{{"<start_of_turn>", "<eos>"}});
  const auto of_type = [&](const std::string& type, const std::string& key) {
    std::vector<std::string> out;
    for (const Json& m : page.messages()) {
      if (m.value("type", "") == type) out.push_back(m.value(key, ""));
    }
    return out;
  };
  const auto leaked = [&] {
    for (const std::string& text : page.texts) {
      for (const char* marker : {"<|tu", "turn|>", "<start_of", "end_of_turn", "<eos>", "model\\n"}) {
        if (text.find(marker) != std::string::npos) return text;
      }
    }
    return std::string();
  };
  const std::vector<std::string> unusable = {"The brain returned an unusable reply."};

  type("first");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_error"); }));
  EXPECT_EQ(of_type("assistant_error", "message"), unusable);
  EXPECT_FALSE(conversation->active_reply);

  page.clear();
  type("second");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); }));
  EXPECT_EQ(of_type("assistant_done", "text"), (std::vector<std::string>{"Hello there."}));
  EXPECT_TRUE(of_type("assistant_error", "message").empty());
  EXPECT_EQ(leaked(), "");

  page.clear();
  type("third");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_error"); }));
  EXPECT_EQ(of_type("assistant_error", "message"), unusable);
  EXPECT_EQ(leaked(), "");
}

TEST_F(Replies, ScriptedSpeechOfAnyLength) {
  // The test engine's audio costs time per byte spoken: this line is spoken silently.
  speech_control->samples_per_byte = 0;
  build();
  connect(now);
  receive({{"type", "mode"}, {"mode", "jar"}, {"summoned", true}}, now);
  page.clear();
  // Longer than 65,536 characters, so it cannot be spoken as one request: it is cut into 65,536
  // and 4,464, which add up to 70,000. The 6-byte request in front of them is not part of the
  // line.
  const std::u16string line(70000, u'a');
  EXPECT_NO_THROW(conversation->speak_text(line, u"happy", "game_return", now));
  ASSERT_TRUE(conversation->active_reply);
  EXPECT_TRUE(conversation->active_reply->scripted);
  EXPECT_EQ(page.types(), (std::vector<std::string>{"assistant_start", "assistant_delta"}));
  // The flag sent to the page is not the one kept in active_reply. speak_text stores a scripted
  // reply but announces it as not scripted and sends its text as a delta; the page's own "speak"
  // message, tested below, is announced as scripted and gets no delta.
  EXPECT_EQ(page.messages()[0]["scripted"], false);
  ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); }));
  // One line, spoken in the pieces the speech controller takes.
  std::vector<std::size_t> sizes;
  for (const auto& request : speech_control->requests) sizes.push_back(request.text.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{6, 65536, 4464}));

  page.clear();
  receive({{"type", "speak"}, {"text", "Hello there. This is a scripted line."}, {"style", "Happy"}}, now);
  EXPECT_EQ(page.types(), (std::vector<std::string>{"assistant_start"}));
  EXPECT_EQ(page.messages()[0]["scripted"], true);
  EXPECT_EQ(page.messages()[0]["requestId"], "native:2");
  EXPECT_EQ(conversation->active_reply->speech_stream, 1000002u);
  EXPECT_EQ(conversation->speech_tone, u"neutral");  // "Happy" is not a tone word
  ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); }));
}

// A simulated page drives twenty turns and interrupts some of them at random
// points; every reply that started ends exactly once.
TEST_F(Replies, TwentyTurnsWithInterruptions) {
  build();
  connect(now);
  // A fixed seed gives the same ticks and interruptions on each run with the same standard
  // library. How far the brain gets in that time still varies, so the checks below hold for any
  // interleaving.
  std::mt19937 random(424242);
  for (int turn = 0; turn < 20; ++turn) {
    brain_control->replies.push_back(ScriptedReply{{"\u2460 Turn ", std::to_string(turn), " is answered.\nACT:S"}});
  }
  for (int turn = 0; turn < 20; ++turn) {
    type("turn " + std::to_string(turn));
    const int ticks = std::uniform_int_distribution<int>(0, 60)(random);
    for (int i = 0; i < ticks; ++i) {
      conversation->tick(now += 10);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // One turn in four is cancelled by the page, and one in four meets a playback report for a
    // request that does not exist, which must not disturb the count of endings.
    switch (std::uniform_int_distribution<int>(0, 3)(random)) {
      case 0: receive({{"type", "cancel_assistant"}}, now); break;
      case 1: receive({{"type", "playback_finished"}, {"requestId", "x"}}, now); break;
      default: break;  // the next turn supersedes it, or it finishes
    }
  }
  // Both have to be empty: a message still waiting would start another reply after the count was
  // taken.
  ASSERT_TRUE(tick_until([&] { return !conversation->active_reply && !conversation->pending_message; }));
  std::map<std::string, int> started;
  std::map<std::string, int> ended;
  for (const Json& m : page.messages()) {
    const std::string t = m["type"];
    if (t == "assistant_start") ++started[m["requestId"]];
    if (t == "assistant_complete" || t == "assistant_abort" || t == "assistant_error") ++ended[m["requestId"]];
  }
  // A turn typed while the brain still closes the previous one waits, and the next typed turn replaces it.
  EXPECT_GE(started.size(), 10u);
  EXPECT_LE(started.size(), 20u);
  // Compared before the loop, because ended[id] would insert a missing id and change the size.
  // Equal sizes together with one ending per started id also rule out an ending for a reply that
  // never started.
  EXPECT_EQ(ended.size(), started.size());
  for (const auto& [id, n] : started) {
    EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(ended[id], 1) << id;
  }
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

class Interruptions : public Replies {};

TEST_F(Interruptions, AStopRequestEndsTheReplyAndStartsNone) {
  build();
  connect(now);
  // Holds the chat open so that the reply is certainly active when the stop words arrive. A quick
  // answer could otherwise be over already.
  brain_control->hold_chats();
  brain_control->replies.push_back(ScriptedReply{{"\u2460 Let me tell you ", "about the castle."}});
  type("tell me a story");
  ASSERT_TRUE(conversation->active_reply);
  page.clear();
  type("Quorin, that's enough!");
  brain_control->release();
  // The exact list shows as much by what is absent: no user_message and no brain_request, so the
  // stop words are not treated as a turn to answer.
  EXPECT_EQ(page.types(), (std::vector<std::string>{"assistant_abort", "playback_stop", "playback_stop"}));
  for (const Json& m : page.messages()) EXPECT_EQ(m["reason"], "speech stop");
  EXPECT_FALSE(conversation->active_reply);
  EXPECT_FALSE(conversation->pending_message);
}

TEST_F(Interruptions, KeptPlaybackIsStoppedByTheNextAbort) {
  build();
  connect(now);
  brain_control->replies.push_back(ScriptedReply{{"\u2460 A reply long enough to be playing when it is cut."}});
  type("hi");
  ASSERT_TRUE(tick_until([&] { return !page.binary.empty(); }));
  page.clear();
  // The third argument keeps what is already playing, so the page gets the abort without a
  // playback_stop. With a delay of 0 the message leaves playbackStopDelayMs out.
  conversation->abort_reply("interrupted by petting", true, true, 0, now);
  ASSERT_TRUE(conversation->kept_speech);
  EXPECT_EQ(page.types(), (std::vector<std::string>{"assistant_abort"}));
  EXPECT_EQ(page.messages()[0]["keepPlayback"], true);
  EXPECT_FALSE(page.messages()[0].contains("playbackStopDelayMs"));
  // No reply is active any more, yet this call still has work to do: an abort that does not keep
  // playback must also end the speech left over from the one before.
  conversation->abort_reply("client", false, false, 0, now);
  EXPECT_FALSE(conversation->kept_speech);
}

TEST_F(Interruptions, HidingTheJarEndsOnlyContinuationAndProactiveReplies) {
  struct Case {
    const char* source;
    bool aborted;
  };
  const Case cases[] = {{"text", false}, {"voice", false}, {"continuation", true}, {"proactive", true}};
  build();
  connect(now);
  for (const Case& c : cases) {
    // The reply is put in place directly, as the source is all that matters here and no brain is
    // needed to produce it.
    ActiveReply reply;
    reply.reply_id = "native:5";
    reply.source = c.source;
    conversation->active_reply = reply;
    receive({{"type", "presence"}, {"visible", false}}, now);
    EXPECT_EQ(!conversation->active_reply.has_value(), c.aborted) << c.source;
    // The jar is shown again so that the next case hides it anew, and the reply is removed because
    // the text and voice cases leave it active.
    receive({{"type", "presence"}, {"visible", true}}, now);
    conversation->active_reply.reset();
  }
}

TEST_F(Interruptions, TypedWordsToASleepingCompanion) {
  struct Case {
    const char* name;
    const char* words;
    bool answered;
    const char* sleep;
  };
  const Case cases[] = {
      {"lower case stays ignored", "hello there", false, ""},
      {"an action input goes ahead asleep", "come here", true, "ignore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
    build();
    connect(now);
    receive({{"type", "mode"}, {"mode", "jar"}}, now);
    receive({{"type", "context"}, {"text", "activity=napping\nmood=asleep\n"}}, now);
    page.clear();
    type(c.words);
    const std::vector<Json> messages = page.messages();
    ASSERT_FALSE(messages.empty());
    if (!c.answered) {
      EXPECT_EQ(page.types(), (std::vector<std::string>{"sleep_response"}));
      EXPECT_EQ(messages[0]["wake"], false);
      // A null turn id tells the page that the words were ignored and no turn was opened for them.
      EXPECT_TRUE(messages[0]["turnId"].is_null());
    } else {
      EXPECT_EQ(messages[0]["type"], "brain_request");
      EXPECT_EQ(messages[0]["sleep"], c.sleep);
    }
    conversation.reset();
  }
  // Shouted words wake it when the draw reaches 0.35; the draw is engine B's, replayed here.
  brain::set_mlx_backend_factory(test::scripted_mlx_factory(brain_control));
  build();
  connect(now);
  receive({{"type", "mode"}, {"mode", "jar"}}, now);
  // Must be seeded like the conversation's own engine and stay in step with it: one draw per
  // shouted line. Another draw from that engine, or a change in the order of draws, makes the
  // predictions below wrong although the waking rule is unchanged.
  std::mt19937_64 replay(7 ^ 0x42);
  for (int i = 0; i < 6; ++i) {
    // Sent again each round, because the round before may have woken the companion and started a
    // reply. The abort that follows ends that reply.
    receive({{"type", "context"}, {"text", "activity=napping\nmood=asleep\n"}}, now);
    conversation->abort_reply("client", false, false, 0, now);
    page.clear();
    const double r = uniform_draw(replay, 0, 1);
    type("WAKE UP");
    // The turn waits while the brain still closes the reply that was just aborted.
    ASSERT_TRUE(tick_until([&] { return !page.texts.empty(); }));
    const std::vector<Json> messages = page.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0]["type"], "sleep_response");
    // A draw of exactly 0.35 wakes it. On waking, the sleep_response is followed by a message
    // whose sleep member says "wake", while a lower draw leaves the companion asleep.
    EXPECT_EQ(messages[0]["wake"], r >= 0.35) << r;
    if (r >= 0.35) EXPECT_EQ(messages[1]["sleep"], "wake");
  }
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

class TickFailures : public Replies {};

// Whatever throws inside one reply ends that reply with the page's error
// message; the tick itself never throws and the next reply is answered.
TEST_F(TickFailures, AFailingReplyEndsAndTheNextIsAnswered) {
  build();
  connect(now);
  brain_control->hold_chats();
  brain_control->replies.push_back(ScriptedReply{{"\u2460 First ", "answer."}});
  type("first");
  ASSERT_TRUE(conversation->active_reply);
  // A segment the speech controller refuses as out of order.
  ResponseItem broken;
  broken.kind = kItemChunk;
  // Carries the active reply's speech stream, so the failure is charged to that reply. The index
  // 99 is far beyond the next segment, which is what the speech controller rejects.
  broken.request_id = conversation->active_reply->speech_stream;
  broken.index = 99;
  broken.text = u"out of order";
  // Placed straight into the backlog so that the exception is raised inside the next tick. The
  // held chat keeps the reply active until then.
  conversation->speech_backlog.push_back(broken);
  EXPECT_NO_THROW(conversation->tick(now += 10));
  brain_control->release();
  EXPECT_FALSE(conversation->active_reply);
  EXPECT_TRUE(sent("assistant_error"));
  EXPECT_EQ(page.messages().back()["type"], "playback_stop");
  ASSERT_FALSE(log_lines.empty());
  EXPECT_NE(log_lines.back().find("Speech segment out of order"), std::string::npos) << log_lines.back();
  type("second");
  ASSERT_TRUE(tick_until([&] { return sent("assistant_complete"); }));
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// Feeds items straight into handle_reply_events, with a reply put in place by hand. There is no
// brain timing involved, so each effect can be checked directly after the call.
class ReplyItems : public Replies {
 protected:
  // Both stream ids are 77, the request id that item() gives its items, so that the items are
  // matched to this reply. The 150 characters of human words exceed the 110 kept in the emotion
  // lines. The reference returned points into active_reply and is good until that is replaced or
  // reset.
  ActiveReply& install(const std::string& id = "native:3") {
    ActiveReply reply;
    reply.reply_id = id;
    reply.stream_id = 77;
    reply.speech_stream = 77;
    reply.source = "text";
    reply.answered_turn = "native:text:3";
    reply.human_words = std::u16string(150, u'h');
    conversation->active_reply = reply;
    return *conversation->active_reply;
  }
  static ResponseItem item(std::int32_t kind, std::u16string text = {}, std::uint64_t index = 0, std::uint32_t tone = 0) {
    ResponseItem out;
    out.kind = kind;
    out.request_id = 77;
    out.index = index;
    out.tone = tone;
    out.text = std::move(text);
    return out;
  }
};

TEST_F(ReplyItems, SegmentsAndTone) {
  struct Case {
    const char* name;
    std::uint32_t tone;
    std::u16string_view style;
  };
  const Case cases[] = {{"code 0 keeps the current tone", 0, u"playful"},
                        {"code 4", 4, u"happy"},
                        {"code 7 is neutral", 7, u"neutral"}};
  build();
  connect(now);
  for (const Case& c : cases) {
    install();
    conversation->speech_tone = u"playful";
    conversation->tone_words = u"catch";
    // The items come out of order on purpose. Index 3 arrives first and makes the list four long,
    // then index 0 fills its own place. "A", a space, the emoji, a space and "ball" are 8
    // characters but 9 UTF-16 units. The second item's tone code 6 must not change the style
    // chosen at the first.
    conversation->handle_reply_events({item(kItemChunk, u"A \U0001F600 ball", 3, c.tone), item(kItemChunk, u"x", 0, 6)}, now);
    const ActiveReply& reply = *conversation->active_reply;
    ASSERT_EQ(reply.segments.size(), 4u) << c.name;
    EXPECT_EQ(reply.segments[3].first, 8u) << c.name;  // the emoji counts once
    EXPECT_EQ(reply.segments[0].first, 1u) << c.name;
    EXPECT_EQ(utf8_to_utf16(reply.speech_style->style), c.style) << c.name;  // inferred once, from the first
  }
}

TEST_F(ReplyItems, DoneRecordsWhatWasHeard) {
  build();
  connect(now);
  install().memory_text = u"the human likes tea";
  conversation->pictures.add_reward("k", "png", "image/png", u"a sunny \"field\"", u"d");
  conversation->handle_reply_events({item(kItemDone, std::u16string(100, u'r'))}, now);
  ASSERT_TRUE(conversation->pending_heard);
  ASSERT_TRUE(conversation->continuation_wait);
  const ContinuationWait& wait = *conversation->continuation_wait;
  // The turns keep both texts whole, 150 and 100 characters, while the emotion line checked below
  // cuts them to 110 and 90.
  EXPECT_EQ(wait.turns.back().text.size(), 100u);
  EXPECT_EQ(wait.turns[wait.turns.size() - 2].text.size(), 150u);
  // Compared as text, so the order of the members and the escaping of the quotes in the picture's
  // description both count.
  EXPECT_EQ(wait.context, u"{\"memory\":\"the human likes tea\",\"displayedPicture\":\"a sunny \\\"field\\\"\"}");
  EXPECT_EQ(conversation->emotion_state.lines.back().text,
            u"Human: " + std::u16string(110, u'h') + u"\nQuorin: " + std::u16string(90, u'r'));
  const Json done = page.messages().back();
  EXPECT_EQ(done["type"], "assistant_done");
  EXPECT_TRUE(done["act"].is_null());

  // An empty final text keeps the last reply and the heard record as they were.
  conversation->last_reply_text = u"before";
  // Cleared so that a record written for the empty reply would be noticed; the one from the first
  // reply would hide it.
  conversation->pending_heard.reset();
  install();
  conversation->handle_reply_events({item(kItemDone)}, now);
  EXPECT_EQ(conversation->last_reply_text, u"before");
  EXPECT_FALSE(conversation->pending_heard);
  EXPECT_EQ(page.messages().back()["text"], "");
}

TEST_F(ReplyItems, AbortItemsEndTheReplyOnceAndPlansAreBounded) {
  build();
  connect(now);
  install();
  page.clear();
  // Both closing items arrive in one batch. The first ends the reply, and the second finds none
  // active and must not send another abort.
  conversation->handle_reply_events({item(kItemClosing), item(kItemClosed)}, now);
  EXPECT_EQ(page.types(), (std::vector<std::string>{"assistant_abort", "playback_stop"}));
  EXPECT_FALSE(conversation->active_reply);

  // The ids run from native:100 to native:164, one more than the 64 plans kept. The oldest is
  // dropped from the map and from the order list alike, which leaves native:101 in front.
  for (int i = 0; i < 65; ++i) {
    install("native:" + std::to_string(100 + i));
    ResponseItem plan = item(kItemPlan);
    plan.plan = JarPlan{u"S", std::nullopt, std::nullopt, std::nullopt, 0, true};
    conversation->handle_reply_events({plan}, now);
  }
  EXPECT_EQ(conversation->reply_plans.size(), 64u);
  EXPECT_FALSE(conversation->reply_plans.contains("native:100"));
  EXPECT_EQ(conversation->reply_plan_order.front(), "native:101");

  install("native:200");
  page.clear();
  // No audio was ever sent for this reply, so there is no playback to wait for: it completes at
  // once and counts as fully heard.
  conversation->handle_reply_events({item(kItemCompleted)}, now);
  EXPECT_EQ(page.types(), (std::vector<std::string>{"assistant_complete"}));
  EXPECT_EQ(conversation->heard_reply->first, "native:200");
  EXPECT_EQ(conversation->heard_reply->second, 1.0);
}

}  // namespace
}  // namespace quorin
