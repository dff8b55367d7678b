// Replies on their way to speech: brain text in uneven pieces through the tick
// into deltas and speech chunks, fast replies, completion after the last chunk,
// speech failures, first audio, playback reports and cancellation.
#include "tests/game/runtime/runtime_fixture.h"

namespace quorin::game::testing {
namespace {

class ReplySpeechTest : public RuntimeTest {
 protected:
  // A typed utterance answered by the scripted brain with these pieces; the
  // chat's result is waited for but not yet handed over.
  brain::Result brain_reply(CompanionRuntime& rt, std::vector<std::string> pieces, const std::string& words,
                            double now) {
    {
      // The script must be in place before the words are spoken, because they set off the chat.
      // The lock ends with this block, before the runtime is called, so the brain's side can take
      // the mutex.
      std::lock_guard<std::mutex> hold(control->mutex);
      control->replies.push_back({std::move(pieces)});
    }
    GameRuntime::Utterance typed;
    typed.source = "text";
    rt.human_message(words, typed, now);
    EXPECT_TRUE(rt.active);
    // Waits until the chat has finished and keeps its result back, so a test can look at the
    // streamed text first and deliver the ending itself.
    std::optional<brain::Result> result = next_chat();
    EXPECT_TRUE(result);
    // A missing result already counts as a failure above; the empty one avoids reading an optional
    // without a value.
    return result ? *result : brain::Result{};
  }
  std::vector<json> deltas() const { return of_type("assistant_delta"); }
};

// The pieces cut the two bytes of "é" apart and end with an ACT line. The character must come out
// whole, and the ACT line must not show in the finished text.
TEST_F(ReplySpeechTest, UnevenPiecesBecomeGrowingDeltasAndNumberedChunks) {
  CompanionRuntime& rt = live();
  const brain::Result result =
      brain_reply(rt, {"Oh, what a fine caf", "\xC3", "\xA9 this is! I really like it here and", " I want to stay.\nACT:N:-"},
                  "what do you think of this place", 2000);
  // Passes on the streamed text while the result is still held back, so the deltas come from the
  // tick alone.
  rt.tick(2100);
  ASSERT_TRUE(rt.active);
  const auto growing = deltas();
  ASSERT_FALSE(growing.empty());
  std::string joined;
  std::string previous;
  for (const json& delta : growing) {
    joined += delta.at("delta").get<std::string>();
    const std::string text = delta.at("text").get<std::string>();
    // Each delta carries the whole text so far, which must begin with the previous one: text
    // already shown is never taken back.
    EXPECT_EQ(text.rfind(previous, 0), 0u) << text;
    previous = text;
  }
  // The character cut between two pieces arrives whole.
  EXPECT_NE(joined.find("caf\xC3\xA9"), std::string::npos);
  // These bytes are U+FFFD, the replacement character that decoding half a character would leave.
  EXPECT_EQ(joined.find("\xEF\xBF\xBD"), std::string::npos);
  rt.chat_result(result, 2200);
  const auto done = of_type("assistant_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("text"), "Oh, what a fine caf\xC3\xA9 this is! I really like it here and I want to stay.");
  EXPECT_EQ(done[0].at("metrics").at("queueMs"), 0.0);
  EXPECT_TRUE(done[0].at("metrics").contains("firstTokenMs"));
  // A well-formed answer needs no recovery, so the metric is absent instead of false.
  EXPECT_FALSE(done[0].at("metrics").contains("formatRecovered"));
  ASSERT_GE(conversation->segments.size(), 2u);
  for (std::size_t i = 0; i < conversation->segments.size(); ++i) {
    // Indices run from 0 without gaps, and each chunk carries the serial of the reply's audio
    // stream. Completion reports are matched by that pair.
    EXPECT_EQ(conversation->segments[i].index, i);
    EXPECT_EQ(conversation->segments[i].serial, static_cast<std::uint64_t>(rt.active->audio_serial));
  }
  std::u16string spoken;
  for (const Segment& segment : conversation->segments) spoken += segment.text;
  EXPECT_NE(spoken.find(u"caf\u00e9"), std::u16string::npos);
  // Completion waits for every chunk.
  const auto serial = static_cast<std::uint64_t>(rt.active->audio_serial);
  // Reports all chunks but the last. The brain has finished by now, yet the reply stays active
  // until the last chunk is done as well.
  for (std::size_t i = 0; i + 1 < conversation->segments.size(); ++i) rt.speech_done(serial, i, "", 2300);
  EXPECT_TRUE(rt.active);
  rt.speech_done(serial, conversation->segments.size() - 1, "", 2400);
  EXPECT_FALSE(rt.active);
  EXPECT_EQ(of_type("assistant_complete").size(), 1u);
  ASSERT_TRUE(rt.line);
  // A line that came from the brain counts as talk; the fast reply further down leaves this false.
  EXPECT_TRUE(rt.line->talked);
}

TEST_F(ReplySpeechTest, AFirstChunkCutInsideASentenceGetsAComma) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  // Gives the reply a parser by hand, since text is pushed here without a chat.
  reply.parser = rt.make_reply();
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  // One long clause without punctuation, so the first chunk has to be cut in mid-sentence. The
  // comma is added by the cut and is not part of the text.
  rt.push_reply_text(*rt.active,
                     u"well I think that we should probably go and look at the old mill before the sun goes down over there");
  ASSERT_FALSE(conversation->segments.empty());
  const std::u16string& first = conversation->segments.front().text;
  EXPECT_EQ(first.back(), u',');
  EXPECT_EQ(of_type("assistant_speaking").size(), conversation->segments.size());
}

TEST_F(ReplySpeechTest, AFastReplyWithoutTextCompletesAtOnce) {
  CompanionRuntime& rt = live();
  rt.start_reply(rt.runtime_reply(2000), {{"type", "assistant_start"}, {"source", "reaction"}}, 2000);
  // Without text there is no chunk whose end could be waited for, so done and complete both follow
  // within this call.
  rt.deliver_fast_reply(*rt.active, u"", "quiet", "neutral", 2050);
  EXPECT_FALSE(rt.active);
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_start", "assistant_done", "assistant_complete",
                                               "assistant_speaking"}));
  // The time is 2050 - 2000 = 50 ms, from the start of the reply to its delivery.
  EXPECT_EQ(of_type("assistant_done")[0].dump(),
            "{\"metrics\":{\"reason\":\"quiet\",\"route\":\"fast\",\"wallMs\":50.0},\"requestId\":\"game:1\",\"text\":\"\","
            "\"type\":\"assistant_done\"}");
  EXPECT_EQ(of_type("assistant_start")[0].dump(),
            "{\"audioBinary\":true,\"audioSerial\":1,\"requestId\":\"game:1\",\"source\":\"reaction\",\"type\":\"assistant_start\"}");
}

TEST_F(ReplySpeechTest, AFastReplyIsOneChunkAndARecentLine) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  // The reply's own voice wins over the "happy" passed on delivery, but only for emotion and
  // intensity: the spoken text is still the one delivered.
  reply.voice = ReplyVoice{u"ignored", u"sad", 0.4};
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  rt.deliver_fast_reply(*rt.active, u"Over here!", "bell", "happy", 2000);
  ASSERT_EQ(conversation->segments.size(), 1u);
  EXPECT_EQ(conversation->segments[0].text, u"Over here!");
  EXPECT_EQ(conversation->segments[0].voice.emotion, std::optional<std::string>("sad"));
  EXPECT_EQ(conversation->segments[0].voice.intensity, std::optional<double>(0.4));
  EXPECT_EQ(rt.world.recent.back(), u"Quorin: Over here!");
  ASSERT_TRUE(rt.active);
  // Serial 1 and index 0 name the single chunk, so this report completes the reply.
  rt.speech_done(1, 0, "", 2100);
  EXPECT_FALSE(rt.active);
  ASSERT_TRUE(rt.line);
  // The reason given on delivery becomes the kind of the line.
  EXPECT_EQ(rt.line->kind, "bell");
  EXPECT_FALSE(rt.line->talked);
}

TEST_F(ReplySpeechTest, TheStruckVoiceReplacesTheTone) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  // A struck companion must not sound happy: the tone passed below gives way to a quiet, sad voice
  // at 0.9.
  reply.struck_voice = true;
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  rt.deliver_fast_reply(*rt.active, u"Why?", "hurt", "happy", 2000);
  ASSERT_EQ(conversation->segments.size(), 1u);
  EXPECT_EQ(conversation->segments[0].voice.style, "quiet");
  EXPECT_EQ(conversation->segments[0].voice.emotion, std::optional<std::string>("sad"));
  EXPECT_EQ(conversation->segments[0].voice.intensity, std::optional<double>(0.9));
}

TEST_F(ReplySpeechTest, OneSpeechFailureIsReportedAndLeavesNoLine) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  // Pretends that the text is complete and three chunks are out, so the reply ends with the third
  // report that belongs to it.
  reply.finished = true;
  reply.chunks_spoken = 3;
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  rt.speech_done(1, 0, "", 2100);
  rt.speech_done(1, 1, "TTS failed", 2200);
  // Must not be counted. Otherwise it would be the third report and end the reply too early.
  rt.speech_done(99, 2, "", 2250);  // another stream
  EXPECT_TRUE(rt.active);
  // The second failure still completes the count but is not reported: the client gets one error
  // per reply, with the first message.
  rt.speech_done(1, 2, "TTS: again", 2300);
  EXPECT_FALSE(rt.active);
  const auto errors = of_type("assistant_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("message"), "TTS failed");
  // A reply whose speech failed leaves no line for later playback reports to refer to.
  EXPECT_FALSE(rt.line);
}

TEST_F(ReplySpeechTest, TurnTimingIsSentOncePerReply) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  // Serial 7 is not this reply's stream, so its audio must not set the timing.
  rt.audio_started(7, 2100);
  EXPECT_TRUE(of_type("turn_timing").empty());
  // The first audio of the own stream counts: 2300 - 2000 = 300 ms. The report at 2400 changes
  // nothing.
  rt.audio_started(1, 2300);
  rt.audio_started(1, 2400);
  const auto timing = of_type("turn_timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0].dump(), "{\"closeToAudioMs\":null,\"requestId\":\"game:1\",\"requestToAudioMs\":300.0,\"type\":\"turn_timing\"}");

  CompanionRuntime& closed = live();
  CompanionRuntime::Active answer = closed.runtime_reply(2000);
  // With a closing time the second measure is filled in: 2050 - 1900 = 150 ms. In the first half
  // it was null because no such time was set.
  answer.closed_at = 1900;
  closed.start_reply(std::move(answer), {{"type", "assistant_start"}}, 2000);
  closed.audio_started(conversation->stream_serial, 2050);
  EXPECT_EQ(of_type("turn_timing").back().at("closeToAudioMs"), 150.0);
}

TEST_F(ReplySpeechTest, CancelStopsTheReplyUnlessProtectedFromHumanSpeech) {
  struct Row {
    const char* name;
    bool dying;
    const char* reason;
    bool stopped;
  };
  // Dying words are protected only from the human's voice, under either of its two reasons. Other
  // causes, here "superseded", stop them like any reply.
  const Row rows[] = {
      {"dying words, human speech", true, "human speech", false},
      {"dying words, barge-in", true, "barge-in", false},
      {"dying words, superseded", true, "superseded", true},
      {"plain reply, human speech", false, "human speech", true},
  };
  for (const Row& row : rows) {
    CompanionRuntime& rt = live();
    CompanionRuntime::Active reply = rt.runtime_reply(2000);
    reply.dying_words = row.dying;
    rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
    sent.clear();
    const int resets = conversation->resets;
    rt.cancel_assistant(row.reason, 2100);
    EXPECT_EQ(!rt.active.has_value(), row.stopped) << row.name;
    if (row.stopped) {
      EXPECT_EQ(types(), (std::vector<std::string>{"assistant_speaking", "assistant_abort", "playback_stop"})) << row.name;
      EXPECT_EQ(of_type("assistant_abort")[0].at("requestId"), "game:1") << row.name;
      // A stopped reply resets the conversation exactly once.
      EXPECT_EQ(conversation->resets, resets + 1) << row.name;
    } else {
      // A refused cancel is silent: even the speaking message is held back, since the reply goes
      // on.
      EXPECT_TRUE(sent.empty()) << row.name;
    }
  }
}

TEST_F(ReplySpeechTest, CancelWithNothingGoingOnSendsOnlySpeakingFalse) {
  CompanionRuntime& rt = live();
  // The speaking message goes out even when nothing was going on, so the client's state is settled
  // in any case.
  rt.cancel_assistant("client", 2000);
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_speaking"}));
  EXPECT_EQ(sent[0].at("active"), false);
  // Sound may still be playing although no reply is active. That is enough to send the abort and
  // the stop, but there is no request id to name.
  rt.speaking = true;
  sent.clear();
  rt.cancel_assistant("client", 2100);
  EXPECT_EQ(types(), (std::vector<std::string>{"assistant_speaking", "assistant_abort", "playback_stop"}));
  EXPECT_FALSE(of_type("assistant_abort")[0].contains("requestId"));
  EXPECT_FALSE(rt.speaking);
}

TEST_F(ReplySpeechTest, CancellingTheVictoryWordsMakesThemDueAgain) {
  struct Row {
    const char* name;
    bool betrayed;
    bool due;
  };
  // Victory words cut short are owed again, so the flag comes back. After a betrayal they are
  // simply dropped.
  const Row rows[] = {{"plain", false, true}, {"betrayed", true, false}};
  for (const Row& row : rows) {
    CompanionRuntime& rt = live();
    rt.was_betrayed = row.betrayed;
    CompanionRuntime::Active reply = rt.runtime_reply(2000);
    reply.cue = "wyrm_victory";
    rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
    rt.cancel_assistant("client", 2100);
    EXPECT_EQ(rt.wyrm_victory_due, row.due) << row.name;
  }
}

TEST_F(ReplySpeechTest, PlaybackReportsAreTakenForTheOwnLineOnly) {
  CompanionRuntime& rt = live();
  auto visit = std::make_unique<RecordingVisit>();
  // The runtime takes ownership on the next line. This plain pointer stays usable as long as the
  // runtime keeps the visit.
  RecordingVisit* seen = visit.get();
  rt.visit = std::move(visit);
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  reply.cue = "jar_departure";
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  EXPECT_EQ(conversation->opens.back(), true);
  rt.deliver_fast_reply(*rt.active, u"Off we go.", "jar_departure", "happy", 2000);
  // All speech is made, so the reply is over, but its line stays until the client reports that it
  // has been played.
  rt.speech_done(conversation->stream_serial, 0, "", 2100);
  ASSERT_TRUE(rt.line);
  rt.playback_state(true, "game:1", 2150);
  EXPECT_TRUE(rt.is_speaking());
  // A report for another request must leave the line in place; the matching one at 2300 ends it
  // and hands the words to the visit.
  rt.playback_finished("game:7", 2200);
  EXPECT_TRUE(rt.line);
  rt.playback_finished("game:1", 2300);
  EXPECT_FALSE(rt.line);
  EXPECT_EQ(seen->departure_words, std::optional<std::string>("Off we go."));
  ASSERT_EQ(seen->words.size(), 1u);
  EXPECT_EQ(seen->words[0], "dog|Off we go.|") << "a companion line carries no key";
  EXPECT_FALSE(seen->answered);
}

TEST_F(ReplySpeechTest, PlaybackStateCountsOnlyWhileLiveOrForTheFallingLine) {
  CompanionRuntime& rt = live();
  // With the player dead, a report for some other request no longer counts as speaking. The line
  // about the player's fall is the exception.
  rt.player_dead = true;
  rt.playback_state(true, "game:5", 2000);
  EXPECT_FALSE(rt.is_speaking());
  CompanionRuntime::Active fell = rt.runtime_reply(2000);
  fell.as_player_fell = true;
  // Copied before the reply is moved from, because the report below needs the id.
  const std::string id = fell.request_id;
  rt.start_reply(std::move(fell), {{"type", "assistant_start"}}, 2000);
  rt.playback_state(true, id, 2100);
  EXPECT_TRUE(rt.is_speaking());
}

TEST_F(ReplySpeechTest, AnIgnoredQuestionThatFinishesPlayingSaddensTheCompanion) {
  CompanionRuntime& rt = live();
  CompanionRuntime::Active reply = rt.runtime_reply(2000);
  reply.asks = SocialQuestion{"ignored_question", "ignored", u"Not talking to me, then?", "quiet", 0};
  rt.start_reply(std::move(reply), {{"type", "assistant_start"}}, 2000);
  rt.deliver_fast_reply(*rt.active, u"Not talking to me, then?", "ignored_question", "quiet", 2000);
  rt.speech_done(conversation->stream_serial, 0, "", 2100);
  // Read just before playback ends, so the 0.06 below is the effect of the finished line alone.
  // The comparison allows for rounding in the addition.
  const double irritation = rt.emotions_json().at("irritation").get<double>();
  // Clears earlier messages, so the single game_emotions counted below comes from the end of
  // playback.
  sent.clear();
  rt.playback_finished(rt.line->request_id, 2200);
  EXPECT_NEAR(rt.emotions_json().at("irritation").get<double>(), irritation + 0.06, 1e-12);
  EXPECT_EQ(of_type("game_emotions").size(), 1u);
  EXPECT_EQ(rt.world.recent.back(), u"Quorin: Not talking to me, then?");
}

}  // namespace
}  // namespace quorin::game::testing
