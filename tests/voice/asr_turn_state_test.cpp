/*
 * Drives one speaking turn through requests for decoding and the results that answer them.
 * `begin_turn` opens the turn, `make_request` cuts audio out of a ring and leaves the request
 * pending, and `apply_result` matches an answer to it by turn and request id, then updates the
 * accumulated transcript or the pause snapshot and returns what to do next. One request can be
 * pending at a time, so a test must answer, clear or expire it before the next. Text merging is
 * also tested directly through `accumulate`.
 */
#include "voice/turn/asr_turn_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/voice/synthetic_audio.h"
#include "voice/text/transcript_stitch.h"

namespace quorin {
namespace {

using namespace testing_audio;

// Gives each test an open turn and three seconds of voiced audio.
class AsrTurnStateTest : public ::testing::Test {
 protected:
  // A pool block holds 480,320 samples: the whole main ring of 480,000 (30 s at 16 kHz) plus 320
  // for the usual 20 ms of padding. There are six blocks, which the test on running out of slots
  // relies on.
  AsrTurnStateTest() : pool_(6, 480320), main_(480000), quiet_(32000) {
    // 3,000 ms is 48,000 samples, so requests in these tests must end at or before that to find
    // all their audio.
    const auto speech = pulse_train(3000, 0.3f);
    main_.append(speech.data(), speech.size());
    state_.begin_turn("preview-1-turn-1");
  }

  // Asks for samples from `start` up to `end` of the main ring, with `now` at 1,000 unless a test
  // says otherwise.
  RequestPlan request(RequestKind kind, std::uint64_t start, std::uint64_t end, double padding_ms = 20,
                      std::optional<std::uint64_t> accumulated_end = std::nullopt, double now = 1000) {
    AsrRequestOptions o{start, end, padding_ms, "context"};
    return state_.make_request(pool_, main_, quiet_, static_cast<std::uint32_t>(kind), o, 0, now, accumulated_end);
  }

  // An answer for the turn opened in the constructor, with the main ring as its audio evidence.
  // The 2,000 ms of speech keeps the checks on short utterances out of play unless a test lowers
  // it.
  AsrResultInput result(std::uint64_t request_id, std::string_view text, bool endpointed = false) {
    AsrResultInput in;
    in.turn_id = "preview-1-turn-1";
    in.text = text;
    in.request_id = request_id;
    in.endpointed = endpointed;
    in.ring = &main_;
    in.threshold = 0.02;
    in.peak = 0.3;
    in.speech_ms = 2000;
    in.completed_at = in.completed_at_again = 1500;
    in.decode_ms = 80;
    in.queue_ms = 5;
    return in;
  }

  audio::AudioBufferPool pool_;
  audio::PcmRingBuffer main_;
  audio::PcmRingBuffer quiet_;
  AsrTurnState state_;
};

TEST_F(AsrTurnStateTest, TurnsAndPausesAdvanceTheirSerials) {
  EXPECT_EQ(state_.turn_serial(), 1u);
  EXPECT_THROW(state_.begin_turn(""), std::length_error);
  try {
    state_.begin_turn(std::string(257, 't'));
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "ASR turn identity length");
  }
  // Closing when no pause is open returns 0 and leaves the serial alone.
  EXPECT_EQ(state_.close_pause(), 0);
  EXPECT_EQ(state_.pause_serial(), 0u);
  state_.open_pause(500);
  state_.open_pause(700);  // an open pause keeps its start
  EXPECT_EQ(state_.pause_started_at(), 500);
  // Opening and closing each add one, so the serial is odd inside a pause and even outside. A
  // serial noted in one pause therefore matches no later one in the same turn.
  EXPECT_EQ(state_.pause_serial(), 1u);
  EXPECT_EQ(state_.close_pause(), 500);
  EXPECT_EQ(state_.pause_serial(), 2u);
  EXPECT_THROW(state_.open_pause(std::nan("")), std::invalid_argument);
  state_.begin_turn("preview-1-turn-2");
  // The two refused calls above did not count as turns. The pause serial starts from 0 again with
  // each turn, while the turn serial goes on.
  EXPECT_EQ(state_.turn_serial(), 2u);
  EXPECT_EQ(state_.pause_serial(), 0u);
}

TEST_F(AsrTurnStateTest, RequestsCutAudioWithPadding) {
  const RequestPlan silent_pad = request(RequestKind::endpoint_tail, 0, 16000);
  ASSERT_EQ(silent_pad.status, 0u);
  EXPECT_EQ(silent_pad.descriptor.request_id, 1u);
  // 20 ms at 16 kHz is 320 samples, added after the 16,000 asked for; the last one, at index
  // 16,319, is therefore padding.
  EXPECT_EQ(silent_pad.padding_samples, 320u);
  EXPECT_EQ(silent_pad.padding_kind, 1u);  // the quiet ring is empty: silence
  EXPECT_EQ(silent_pad.samples_found, 16000u);
  EXPECT_EQ(silent_pad.audio.sample_count(), 16320u);
  EXPECT_EQ(silent_pad.audio.samples()[16319], 0.0f);
  EXPECT_EQ(silent_pad.context, "context");
  try {
    request(RequestKind::endpoint_tail, 0, 16000);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ASR decode already pending");
  }
  // Drops the pending request without an answer, so that another can be made.
  state_.clear_pending();
  const auto ambient = white_noise(100, 0.005f);
  quiet_.append(ambient.data(), ambient.size());
  const RequestPlan padded = request(RequestKind::pause_probe, 16000, 32000);
  EXPECT_EQ(padded.padding_kind, 2u);
  // The padding is the newest 320 samples of the quiet ring, here from index 1,280 of its 1,600.
  // It begins right after the 16,000 samples of speech.
  EXPECT_EQ(padded.audio.samples()[16000], ambient[ambient.size() - 320]);
  state_.clear_pending();
  const RequestPlan none = request(RequestKind::rolling, 0, 8000, 0);
  EXPECT_EQ(none.padding_kind, 0u);
  // The request that was refused while another was pending did not use up a number.
  EXPECT_EQ(none.descriptor.request_id, 3u);
}

TEST_F(AsrTurnStateTest, MissingAudioOrSlotsPlanNothing) {
  audio::PcmRingBuffer small(1000);
  const auto speech = pulse_train(200, 0.3f);
  small.append(speech.data(), speech.size());  // holds samples 2200..3199
  // The range ends before the oldest sample still held, so there is nothing to cut and no request
  // id is spent.
  AsrRequestOptions gone{0, 2000, 20, ""};
  EXPECT_EQ(state_.make_request(pool_, small, quiet_, 1, gone, 0, 1000, std::nullopt).status, 1u);
  // An empty range gets the same status as lost audio.
  EXPECT_EQ(request(RequestKind::pause_probe, 500, 500).status, 1u);
  EXPECT_EQ(state_.request_counter(), 0u);
  std::vector<audio::AudioBlock> held;
  // Each held block keeps one of the pool's six slots. Dropping one below is enough for the same
  // request to succeed.
  for (int i = 0; i < 6; ++i) held.push_back(*pool_.snapshot(main_, 0, nullptr, 0, 10));
  EXPECT_EQ(request(RequestKind::pause_probe, 0, 1600).status, 2u);
  EXPECT_FALSE(state_.pending());
  held.pop_back();
  EXPECT_EQ(request(RequestKind::pause_probe, 0, 1600).status, 0u);
}

TEST_F(AsrTurnStateTest, RequestLimits) {
  // Each row breaks one limit and leaves the rest of the options valid. The padding is one
  // millisecond over 20 minutes.
  struct Case {
    const char* name;
    AsrRequestOptions options;
    double now;
    const char* error;
  } cases[] = {
      {"context", {0, 100, 20, std::string(65537, 'c')}, 1, "ASR context limit"},
      {"padding", {0, 100, 1200001, ""}, 1, "ASR padding duration"},
      {"coordinate", {0, 1ull << 53, 20, ""}, 1, "ASR sample coordinate"},
      {"time", {0, 100, 20, ""}, -1, "ASR request time"},
  };
  for (auto& c : cases) {
    try {
      state_.make_request(pool_, main_, quiet_, 1, c.options, 0, c.now, std::nullopt);
      FAIL() << c.name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  // No turn has been begun on this state, so a request that is otherwise valid is refused.
  AsrTurnState fresh;
  AsrRequestOptions o{0, 100, 20, ""};
  try {
    fresh.make_request(pool_, main_, quiet_, 1, o, 0, 1, std::nullopt);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ASR request not admissible");
  }
}

TEST_F(AsrTurnStateTest, ForeignStaleAndFailedResults) {
  const RequestPlan plan = request(RequestKind::rolling, 0, 35200, 0);
  // An answer for another turn gets status 0, and one with the wrong id in this turn gets status
  // 1. Neither uses up the pending request, so the real answer can still arrive.
  AsrResultInput foreign = result(1, "hello there");
  foreign.turn_id = "preview-1-turn-0";
  EXPECT_EQ(state_.apply_result(foreign).status, 0u);
  EXPECT_TRUE(state_.pending());
  EXPECT_EQ(state_.apply_result(result(2, "hello there")).status, 1u);
  AsrResultInput failed = result(1, "");
  // A failed decode does answer the request: it is no longer pending and its id is recorded.
  // Although it is marked endpointed, the effect is to drop it, not to commit.
  failed.failed = true;
  failed.endpointed = true;
  const AsrResultEffects fx = state_.apply_result(failed);
  EXPECT_EQ(fx.status, 2u);
  EXPECT_EQ(fx.effect, AsrEffect::drop);
  EXPECT_FALSE(state_.pending());
  EXPECT_EQ(state_.last_answered(), 1u);
}

TEST_F(AsrTurnStateTest, RollingResultsStitchAndLateWindowsAreDeclined) {
  request(RequestKind::rolling, 0, 35200, 0);
  AsrResultEffects fx = state_.apply_result(result(1, "  I want to go to the  "));
  // Status 4 means that the result went through to the transcript. The spaces around the text are
  // gone by the time it is stored.
  EXPECT_EQ(fx.status, 4u);
  EXPECT_EQ(fx.effect, AsrEffect::partial);
  EXPECT_TRUE(fx.no_pause);
  EXPECT_TRUE(fx.has_outcome);
  EXPECT_EQ(fx.outcome.code, 1u);
  EXPECT_EQ(fx.outcome.branch, static_cast<std::uint32_t>(MergeBranch::init));
  EXPECT_EQ(state_.accumulated().text, "I want to go to the");
  EXPECT_EQ(state_.accumulated().end_sample, 35200u);
  EXPECT_EQ(state_.accumulated().first_at, 1500);

  // This window ends at 35,200, where the accumulated text already ends, so it brings no new audio
  // and is declined.
  request(RequestKind::rolling, 19200, 35200, 0);
  fx = state_.apply_result(result(2, "go to the park"));
  EXPECT_EQ(fx.outcome.code, 3u);
  EXPECT_TRUE(fx.outcome.declined);
  EXPECT_EQ(state_.accumulated().text, "I want to go to the");

  // The same words are taken once the window reaches 44,000. "go to the" matches the last three
  // words held, so just "park" is added.
  request(RequestKind::rolling, 19200, 44000, 0);
  fx = state_.apply_result(result(3, "go to the park"));
  EXPECT_EQ(fx.outcome.code, 1u);
  EXPECT_EQ(fx.outcome.branch, static_cast<std::uint32_t>(MergeBranch::overlap));
  EXPECT_EQ(fx.outcome.overlap_words, 3u);
  EXPECT_EQ(state_.accumulated().text, "I want to go to the park");

  request(RequestKind::rolling, 19200, 46000, 0);
  AsrResultInput late = result(4, "and then home");
  late.endpointed = true;
  // A rolling window that comes back after the endpoint asks for a tail. It does not commit the
  // turn, as an endpoint tail does.
  EXPECT_EQ(state_.apply_result(late).effect, AsrEffect::tail);
}

TEST_F(AsrTurnStateTest, FinalWindowsReplaceOrDropTheTurn) {
  request(RequestKind::rolling, 0, 35200, 0);
  state_.apply_result(result(1, "turn on the"));
  // Starts at 0, like the text already held, and reaches further, so its wording replaces "turn on
  // the" and is not joined to it.
  request(RequestKind::endpoint_tail, 0, 40000);
  AsrResultEffects fx = state_.apply_result(result(2, "Turn on the kitchen lights.", true));
  EXPECT_EQ(fx.outcome.code, 2u);
  EXPECT_EQ(fx.effect, AsrEffect::commit);
  EXPECT_EQ(state_.accumulated().text, "Turn on the kitchen lights.");

  // Beginning a turn again, even with the same identity, clears the transcript and restarts
  // request ids at 1.
  state_.begin_turn("preview-1-turn-1");
  request(RequestKind::endpoint_tail, 0, 40000);
  fx = state_.apply_result(result(1, "...", true));
  EXPECT_EQ(fx.status, 4u);  // an ellipsis of three code points is not a lone mark
  state_.begin_turn("preview-1-turn-1");
  request(RequestKind::endpoint_tail, 0, 40000);
  fx = state_.apply_result(result(1, "?", true));
  EXPECT_EQ(fx.status, 3u);
  EXPECT_EQ(fx.effect, AsrEffect::drop_non_speech);
  EXPECT_STREQ(ignore_reason_name(fx.reason), "punctuation_only");
  state_.begin_turn("preview-1-turn-1");
  request(RequestKind::endpoint_tail, 0, 40000);
  AsrResultInput short_noise = result(1, "hello there", true);
  short_noise.speech_ms = 100;
  const auto noise = white_noise(500, 0.1f);
  // The ring has to be taken out before samples are given, since a result with both sources is
  // refused. 1,600 samples are 100 ms of noise, in line with the lowered `speech_ms`.
  short_noise.ring = nullptr;
  short_noise.samples = noise.data();
  short_noise.sample_count = 1600;
  fx = state_.apply_result(short_noise);
  EXPECT_EQ(fx.effect, AsrEffect::drop_hallucination);
  EXPECT_STREQ(ignore_reason_name(fx.reason), "short_non_speech");
  state_.begin_turn("preview-1-turn-1");
  request(RequestKind::endpoint_tail, 0, 40000);
  EXPECT_EQ(state_.apply_result(result(1, "", true)).effect, AsrEffect::drop_empty);
}

TEST_F(AsrTurnStateTest, PauseProbesKeepASnapshotOrMarkAnEmptyPause) {
  state_.open_pause(900);
  request(RequestKind::pause_probe, 0, 32000);
  AsrResultEffects fx = state_.apply_result(result(1, "Turn on the lights."));
  EXPECT_EQ(fx.effect, AsrEffect::partial);
  EXPECT_FALSE(fx.no_pause);
  ASSERT_TRUE(state_.snapshot());
  // The snapshot records which pause it was taken in. Closing that pause below discards it.
  EXPECT_EQ(state_.snapshot()->pause_serial, 1u);
  EXPECT_EQ(state_.snapshot()->raw, "Turn on the lights.");
  EXPECT_EQ(state_.snapshot()->merge_code, static_cast<std::uint32_t>(MergeBranch::init));
  EXPECT_EQ(state_.snapshot()->end_sample, 32000u);
  EXPECT_EQ(state_.snapshot()->decode_ms, 80);
  state_.close_pause();
  EXPECT_FALSE(state_.snapshot());

  state_.open_pause(2000);
  request(RequestKind::pause_probe, 32000, 40000);
  fx = state_.apply_result(result(2, "?"));
  EXPECT_TRUE(fx.ignored);
  // Opening, closing and opening again has brought the serial to 3. The ignored answer marks this
  // pause as probed and empty.
  EXPECT_EQ(state_.probed_empty_pause(), state_.pause_serial());
}

TEST_F(AsrTurnStateTest, AnUnansweredProbeExpiresOnlyAfterTheTimeout) {
  state_.open_pause(900);
  request(RequestKind::pause_probe, 0, 32000);
  // Time alone does not expire a probe. Until an endpoint is set there is nothing to count from.
  EXPECT_FALSE(state_.expire_pause_probe(5000, 1500));  // no endpoint yet
  state_.endpoint_at() = 1000;
  EXPECT_FALSE(state_.expire_pause_probe(2500, 1500));
  // The wait is counted from the endpoint: at 2,500 exactly 1,500 ms have passed and the probe is
  // kept, at 2,501 it is dropped.
  EXPECT_EQ(state_.expire_pause_probe(2501, 1500), 1u);
  EXPECT_FALSE(state_.pending());
  EXPECT_THROW(state_.expire_pause_probe(NAN, 1), std::invalid_argument);
}

TEST_F(AsrTurnStateTest, AThrowLeavesTheResultStateFailedUntilTheNextTurn) {
  struct Case {
    const char* name;
    // Turns a good result into one with a single fault.
    std::function<void(AsrResultInput&)> spoil;
    const char* error;
  };
  const std::string huge(65537, 'h');
  const auto noise = white_noise(100, 0.1f);
  // One sample over 20 minutes at 16 kHz. It is built once outside the cases because of its size.
  const std::vector<float> twenty_minutes_and_one(19200001, 0.0f);
  const Case cases[] = {
      {"oversized text", [&](AsrResultInput& in) { in.text = huge; }, "ASR result exceeds 64 KiB"},
      {"bad timing", [](AsrResultInput& in) { in.decode_ms = -1; }, "Invalid ASR result timing"},
      {"two audio sources", [&](AsrResultInput& in) { in.samples = noise.data(); in.sample_count = 10; },
       "Ambiguous ASR audio source"},
      {"missing buffer", [](AsrResultInput& in) { in.ring = nullptr; in.sample_count = 10; },
       "Missing PCM evidence buffer"},
      {"evidence limit",
       [&](AsrResultInput& in) {
         in.ring = nullptr;
         in.samples = twenty_minutes_and_one.data();
         in.sample_count = twenty_minutes_and_one.size();
       },
       "ASR evidence sample limit"},
  };
  for (const auto& c : cases) {
    // Clears the failed state left by the case before, without which this one would stop at the
    // "requires reset" error.
    state_.begin_turn("preview-1-turn-1");
    request(RequestKind::endpoint_tail, 0, 16000);
    AsrResultInput in = result(1, "hello there", true);
    c.spoil(in);
    try {
      state_.apply_result(in);
      FAIL() << c.name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
    // The throw also ends the pending request. Until a turn begins, even a well formed result is
    // refused, so a half applied one is not built upon.
    EXPECT_TRUE(state_.failed());
    EXPECT_FALSE(state_.pending());
    try {
      state_.apply_result(result(1, "hello"));
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "ASR result state requires reset") << c.name;
    }
  }
  state_.begin_turn("preview-1-turn-1");
  EXPECT_FALSE(state_.failed());
}

TEST(Accumulate, DeclinesAndReplacements) {
  const auto descriptor = [](std::uint32_t kind, std::uint64_t start, std::uint64_t end, bool partial) {
    RequestDescriptor d;
    d.kind = kind;
    d.start_sample = start;
    d.end_sample = end;
    d.partial = partial;
    // Differs from the times passed to `accumulate`, so the check on `changed_request_at` can tell
    // them apart.
    d.requested_at = 700;
    return d;
  };
  // The held text covers samples 16,000 to 48,000, and where a new window starts decides its fate.
  // A start at or before 16,000 replaces the text (codes 5 and 6); a later one appends (codes 7
  // and 8). A partial window of three words is declined, while seven words are enough.
  AccumulatedTranscript a;
  a.text = "Turn on the lights.";
  a.start_sample = 16000;
  a.end_sample = 48000;
  struct Case {
    const char* name;
    RequestDescriptor d;
    const char* text;
    std::uint32_t code;
    const char* want;
  } cases[] = {
      {"partial adding too few words", descriptor(1, 32000, 60000, true), "Make it brighter.", 4,
       "Turn on the lights."},
      {"rolling from before the text replaces", descriptor(0, 8000, 60000, false), "Make it brighter please now.", 5,
       "Make it brighter please now."},
      {"partial from before the text replaces", descriptor(1, 16000, 60000, true), "Make it much brighter for me please.",
       6, "Make it much brighter for me please."},
      {"rolling inside the text appends", descriptor(0, 20000, 60000, false), "Make it brighter please now.", 7,
       "Turn on the lights. Make it brighter please now."},
      {"partial inside the text appends", descriptor(1, 32000, 60000, true), "Make it much brighter for me please.", 8,
       "Turn on the lights. Make it much brighter for me please."},
      {"empty text does nothing", descriptor(0, 20000, 60000, false), "", 0, "Turn on the lights."},
  };
  for (const auto& c : cases) {
    // `accumulate` edits the transcript in place, so each case works on its own copy.
    AccumulatedTranscript copy = a;
    const AccumulateOutcome out = accumulate(copy, c.d, false, c.text, 1000, 1000, 50);
    EXPECT_EQ(out.code, c.code) << c.name;
    EXPECT_EQ(copy.text, c.want) << c.name;
    EXPECT_EQ(out.has_branch, false) << c.name;
    // Declined and empty windows leave the transcript as it was, so these fields are checked just
    // where a change was reported.
    if (out.changed) {
      EXPECT_EQ(copy.changed_request_at, 700) << c.name;
      EXPECT_EQ(copy.changed_decode_ms, 50) << c.name;
      EXPECT_EQ(copy.end_sample, 60000u);
    }
  }
  AccumulatedTranscript big;
  big.text = std::string(40000, 'a');
  try {
    // 40,000 and 30,001 bytes each fit in 64 KiB, but not together. The limit is tested on the
    // stitched text as well as on the new text alone, which the last check covers.
    accumulate(big, descriptor(3, 0, 10, false), false, "b" + std::string(30000, 'b'), 1, 1, 1);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "ASR stitched text exceeds 64 KiB");
  }
  EXPECT_THROW(accumulate(big, descriptor(0, 0, 1ull << 53, false), false, "x", 1, 1, 1), std::out_of_range);
  EXPECT_THROW(accumulate(big, descriptor(0, 0, 10, false), false, "x", NAN, 1, 1), std::invalid_argument);
  EXPECT_THROW(accumulate(big, descriptor(0, 0, 10, false), false, std::string(65537, 'x'), 1, 1, 1),
               std::length_error);
}

TEST_F(AsrTurnStateTest, SnapshotLimits) {
  RequestDescriptor d;
  AsrSnapshot s;
  s.raw = std::string(65537, 'r');
  EXPECT_THROW(state_.store_snapshot(d, s), std::length_error);
  // Each bad field is put right before the next is set, so each check meets one fault.
  s.raw.clear();
  s.queue_ms = NAN;
  EXPECT_THROW(state_.store_snapshot(d, s), std::invalid_argument);
  s.queue_ms = 0;
  s.accumulated_end = 1ull << 53;
  try {
    state_.store_snapshot(d, s);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Invalid ASR sample");
  }
}

}  // namespace
}  // namespace quorin
