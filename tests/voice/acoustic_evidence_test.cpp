/*
 * Checks how loudness and voicing measured in audio decide whether a transcript is kept.
 * `pcm_evidence` turns samples into frame counts and peaks; `filter_result` weighs text against
 * samples and returns a verdict; `check_commit_transcript` weighs text against timing, echo and
 * already measured evidence, and returns a code or nothing. Synthetic signals make the frame
 * counts exact: a frame is 20 ms, or 320 samples at 16 kHz. Phrases are fetched from the filter
 * lists by position, so the tests rely on the order of those lists.
 */
#include "voice/turn/acoustic_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/voice/synthetic_audio.h"
#include "voice/text/transcript_text.h"
#include "voice/text/voice_texts.h"

namespace quorin {
namespace {

using namespace testing_audio;

// The level a frame must reach to count as loud. The quiet signals in these tests sit at 0.01 and
// the noise at 0.1, well to either side.
constexpr double kThr = 0.02;

// Passes the samples as the first of the two spans, with voicing analysis on and a fallback peak
// of 0.
PcmEvidence voiced_evidence(const std::vector<float>& pcm, double thr = kThr) {
  return pcm_evidence(pcm, {}, true, thr, 0.0);
}

TEST(PcmEvidence, EmptyAudioReportsTheFallbackPeak) {
  // With no samples there is nothing to measure, so the last argument stands in for both peaks
  // while the counts stay 0.
  const PcmEvidence e = pcm_evidence({}, {}, true, kThr, 0.3);
  EXPECT_EQ(e.samples, 0u);
  EXPECT_EQ(e.max_rms, 0.3);
  EXPECT_EQ(e.loud_peak, 0.3);
  EXPECT_EQ(e.loud_frames, 0u);
  EXPECT_EQ(e.loud_span_ms, 0);
}

TEST(PcmEvidence, CountsFramesOfSyntheticSignals) {
  struct Case {
    const char* name;
    std::vector<float> pcm;
    // The counts overlap and are not shares of a total. White noise is loud, speechlike and noisy
    // at once but not voiced, while the low steady tone is loud and not speechlike.
    std::uint32_t loud, voiced, low_rate_voiced, quiet_rate, speechlike, noisy;
    // Runs from the first loud frame to the end of the last, quiet gaps included. In the last case
    // 60 ms of pulses, 40 ms of silence and 40 ms of noise give 140, though only five frames (100
    // ms) are loud; the leading silence is left out.
    double span_ms;
  } cases[] = {
      {"silence below the threshold", silence(300, 0.01f), 0, 0, 0, 0, 0, 0, 0},
      {"150 Hz pulse train", pulse_train(200, 0.3f), 10, 10, 10, 0, 10, 0, 200},
      {"white noise", white_noise(100, 0.1f), 5, 0, 0, 0, 5, 5, 100},
      {"low steady tone", low_tone(100, 0.1f), 5, 0, 0, 5, 0, 0, 100},
      {"speech between silences", concat({silence(100), pulse_train(60, 0.3f), silence(40), white_noise(40, 0.1f)}),
       5, 3, 3, 0, 5, 2, 140},
  };
  for (const auto& c : cases) {
    const PcmEvidence e = voiced_evidence(c.pcm);
    EXPECT_EQ(e.loud_frames, c.loud) << c.name;
    EXPECT_EQ(e.voiced_frames, c.voiced) << c.name;
    EXPECT_EQ(e.low_rate_voiced_frames, c.low_rate_voiced) << c.name;
    EXPECT_EQ(e.periodic_quiet_rate_frames, c.quiet_rate) << c.name;
    EXPECT_EQ(e.speechlike_frames, c.speechlike) << c.name;
    EXPECT_EQ(e.noisy_frames, c.noisy) << c.name;
    EXPECT_EQ(e.loud_span_ms, c.span_ms) << c.name;
    EXPECT_EQ(e.samples, c.pcm.size()) << c.name;
  }
  // `max_rms` covers all frames and `loud_peak` just the loud ones, so audio under the threshold
  // has a peak of 0.01 in the first and 0 in the second.
  const PcmEvidence quiet = voiced_evidence(silence(300, 0.01f));
  EXPECT_FLOAT_EQ(static_cast<float>(quiet.max_rms), 0.01f);
  EXPECT_EQ(quiet.loud_peak, 0);
}

TEST(PcmEvidence, FramesMayStraddleTheTwoSpans) {
  const auto pcm = pulse_train(200, 0.3f);
  const std::span<const float> all(pcm);
  // 1,000 is not a multiple of 320, so the frame of samples 960 to 1,279 begins in one span and
  // ends in the other. It must be measured as if the audio were in one piece.
  const PcmEvidence split = pcm_evidence(all.first(1000), all.subspan(1000), true, kThr, 0);
  const PcmEvidence whole = voiced_evidence(pcm);
  EXPECT_EQ(split.loud_frames, whole.loud_frames);
  EXPECT_EQ(split.voiced_frames, whole.voiced_frames);
  EXPECT_DOUBLE_EQ(split.max_periodicity, whole.max_periodicity);
  // With voicing off the peak is still measured, so a caller must not read a loud frame count of 0
  // as silence.
  const PcmEvidence unvoiced = pcm_evidence(pcm, {}, false, kThr, 0);
  EXPECT_GT(unvoiced.loud_peak, kThr);
  EXPECT_EQ(unvoiced.loud_frames, 0u);  // the voicing analysis is off
}

TEST(PcmEvidence, RejectsBadInput) {
  std::vector<float> pcm(10, 0.1f);
  pcm[3] = std::numeric_limits<float>::quiet_NaN();
  try {
    voiced_evidence(pcm);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Nonfinite PCM evidence");
  }
  try {
    // The threshold is checked even when there is no audio to compare with it.
    pcm_evidence({}, {}, true, -1, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid evidence threshold/peak");
  }
  EXPECT_THROW(pcm_evidence({}, {}, true, kThr, std::numeric_limits<double>::infinity()), std::invalid_argument);
  // Each span is under 20 minutes (19,200,000 samples at 16 kHz), but passed twice they make
  // 19,200,002. The limit is on the sum.
  const std::vector<float> half(9600001, 0.0f);
  try {
    pcm_evidence(half, half, false, kThr, 0);
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "PCM evidence exceeds 20 minutes");
  }
  PcmEvidence e;
  EXPECT_THROW(check_evidence(e, -1), std::invalid_argument);
  // The other fields keep their defaults, so this count alone causes the error.
  e.loud_frames = 1000001;
  try {
    check_evidence(e, 0);
    FAIL();
  } catch (const std::length_error& err) {
    EXPECT_STREQ(err.what(), "Acoustic evidence limit");
  }
  EXPECT_THROW(trim_for_filter(std::string(65537, 'a')), std::length_error);
  EXPECT_EQ(trim_for_filter("  ok \n"), "ok");
}

// One transcript with its audio and the verdict expected. An empty `reason` means the text is
// kept; `filter` is the finer cause, which the verdict carries for some reasons and not for
// others.
struct FilterCase {
  const char* name;
  std::string text;
  std::vector<float> pcm;
  double speech_ms;
  bool accumulated_empty;
  std::optional<IgnoreReason> reason;
  std::optional<FilterReason> filter = {};
};

void run(const FilterCase& c, double thr = kThr) {
  const FilterVerdict v = filter_result(c.text, c.pcm, {}, thr, 0.0, c.speech_ms, c.accumulated_empty);
  EXPECT_EQ(v.ignored, c.reason.has_value()) << c.name;
  // Compares names rather than enum values, so a failure prints words that can be read.
  if (c.reason) {
    EXPECT_STREQ(ignore_reason_name(static_cast<std::uint32_t>(v.reason)),
                 ignore_reason_name(static_cast<std::uint32_t>(*c.reason)))
        << c.name;
  }
  EXPECT_EQ(v.filter_reason.has_value(), c.filter.has_value()) << c.name;
  // A mismatch in the check above does not stop the test, so both sides are tested before the
  // verdict's optional is read.
  if (c.filter && v.filter_reason) {
    EXPECT_STREQ(filter_reason_name(static_cast<std::uint32_t>(*v.filter_reason)),
                 filter_reason_name(static_cast<std::uint32_t>(*c.filter)))
        << c.name;
  }
}

TEST(TranscriptFilter, EveryReason) {
  // Each phrase is picked for the lists it belongs to. The assertions below confirm that
  // membership first, so a reordered list stops the test there instead of giving puzzling verdicts
  // later.
  const std::string silence_phrase = entry(filter_list(0), 1);  // heard on silence, not an acknowledgement
  const std::string strong_ack = entry(filter_list(5), 0);      // needs strong audio
  const std::string ack = entry(filter_list(1), 1);             // a plain acknowledgement
  const std::string filler = entry(filter_list(2), 0);
  const std::string light = entry(filter_list(3), 4);  // accepted on lighter voicing
  ASSERT_TRUE(in_list(filter_list(1), strong_ack));
  ASSERT_FALSE(in_list(filter_list(5), ack));
  ASSERT_FALSE(in_list(filter_list(1), silence_phrase));
  ASSERT_FALSE(in_list(filter_list(5), silence_phrase));

  // Four loud frames: two voiced, one noisy, one low steady tone.
  const auto mixed = concat({pulse_train(40, 0.3f), white_noise(20, 0.1f), low_tone(20, 0.1f)});
  // Several rows come in pairs that differ in one thing. An acknowledgement on noise is dropped
  // when nothing has accumulated and kept after earlier words. Three loud frames are too few for a
  // short utterance, even though all are voiced, while four mixed ones pass. One voiced frame and
  // two noisy ones are enough for the light word but not for "hello there".
  const FilterCase cases[] = {
      {"a lone full stop", ".", pulse_train(300, 0.3f), 300, true, IgnoreReason::punctuation_only},
      {"a lone ellipsis", "\xE2\x80\xA6", pulse_train(300, 0.3f), 300, true, IgnoreReason::punctuation_only},
      {"a single letter is a word", "a", pulse_train(300, 0.3f), 300, true, std::nullopt},
      {"a mark cut by the end of the text", "\xE2\x80", pulse_train(300, 0.3f), 300, true,
       IgnoreReason::punctuation_only},
      {"two marks", "?!", pulse_train(300, 0.3f), 300, true, std::nullopt},
      {"a filler repeated", filler + " " + filler + " " + filler, pulse_train(300, 0.3f), 300, true,
       IgnoreReason::filler},
      {"a filler and a word", filler + " go", pulse_train(300, 0.3f), 300, true, std::nullopt},
      {"silence phrase on silence", silence_phrase, silence(500), 500, true,
       IgnoreReason::known_silence_hallucination, FilterReason::no_raw_evidence},
      {"silence phrase on weak short audio", silence_phrase, low_tone(200, 0.0288f), 150, true,
       IgnoreReason::known_silence_hallucination, FilterReason::weak_batch_acoustic},
      {"tiny acknowledgement", strong_ack, concat({silence(100), pulse_train(100, 0.3f)}), 60, true,
       IgnoreReason::known_silence_hallucination, FilterReason::tiny_ack},
      {"weak acknowledgement", strong_ack, low_tone(300, 0.036f), 60, true,
       IgnoreReason::known_silence_hallucination, FilterReason::weak_ack},
      {"unvoiced acknowledgement", strong_ack, white_noise(300, 0.1f), 200, true,
       IgnoreReason::known_silence_hallucination, FilterReason::unvoiced_ack},
      {"acknowledgement on noise", ack, white_noise(300, 0.1f), 300, true,
       IgnoreReason::known_silence_hallucination, FilterReason::non_speech_ack},
      {"voiced acknowledgement", ack, pulse_train(300, 0.3f), 300, true, std::nullopt},
      {"acknowledgement after earlier words", ack, white_noise(300, 0.1f), 300, false, std::nullopt},
      {"short utterance of three loud frames", "hello there", pulse_train(60, 0.3f), 150, false,
       IgnoreReason::short_non_speech},
      {"short utterance of four mixed frames", "hello there", mixed, 150, false, std::nullopt},
      {"short noise", "hello there", white_noise(100, 0.1f), 150, false, IgnoreReason::short_non_speech},
      {"short light word on one voiced frame", light, concat({pulse_train(20, 0.3f), white_noise(40, 0.1f)}), 150,
       false, std::nullopt},
      {"the same audio for other words", "hello there", concat({pulse_train(20, 0.3f), white_noise(40, 0.1f)}), 150,
       false, IgnoreReason::short_non_speech},
  };
  for (const auto& c : cases) run(c);
}

TEST(TranscriptFilter, WeakBatchBoundaryIsExclusive) {
  const std::string phrase = entry(filter_list(0), 1);
  // A constant level has an exact frame RMS; pick the threshold so that 1.05 x it is exactly that level.
  double thr = 0.5 / 1.05;
  while (1.05 * thr > 0.5) thr = std::nextafter(thr, 0.0);
  while (1.05 * thr < 0.5) thr = std::nextafter(thr, 1.0);
  // The loops stop at the first product that is not on the wrong side, which need not be exactly
  // 0.5. The test means nothing unless it is, so it ends here otherwise.
  ASSERT_EQ(1.05 * thr, 0.5);
  const auto at = silence(100, 0.5f);
  const FilterVerdict edge = filter_result(phrase, at, {}, thr, 0, 150, true);
  // At exactly 1.05 times the threshold the audio no longer counts as weak; only a level below
  // that does.
  EXPECT_NE(edge.filter_reason, FilterReason::weak_batch_acoustic);
  EXPECT_EQ(edge.reason, IgnoreReason::short_non_speech);  // flat audio is still not speech
  const auto below = silence(100, 0.49f);
  const FilterVerdict weak = filter_result(phrase, below, {}, thr, 0, 150, true);
  EXPECT_EQ(weak.filter_reason, FilterReason::weak_batch_acoustic);
  ASSERT_TRUE(weak.peak_ratio);
  // The ratio is the peak over the threshold, here about 1.029 and so under 1.05. The tolerance
  // allows for 0.49 being stored as a float.
  EXPECT_NEAR(*weak.peak_ratio, 0.49 / thr, 1e-6);
  EXPECT_FALSE(weak.active_span_ms);  // only acknowledgements report their span
}

TEST(TranscriptFilter, ShortNonSpeechReportsItsFrames) {
  // 60 ms of pulses is three frames, and all three count as voiced and speechlike. The text is
  // still ignored, and the verdict carries the counts that led to it.
  const FilterVerdict v = filter_result("hello there", pulse_train(60, 0.3f), {}, kThr, 0, 150, false);
  EXPECT_EQ(v.active_frames, 3u);
  EXPECT_EQ(v.voiced_frames, 3u);
  EXPECT_EQ(v.speechlike_frames, 3u);
  EXPECT_EQ(v.speech_ms, 150);
  EXPECT_THROW(filter_result("x", {}, {}, kThr, 0, std::nan(""), false), std::invalid_argument);
}

// A commit that passes the checks as it stands: enough speech, a strong voice, no echo and the
// companion silent. Its samples cover one second at 16 kHz. Tests spoil a field or two from here.
CommitEvidence commit_at(double now) {
  CommitEvidence c;
  c.now = now;
  c.speech_ms = 400;
  c.voice_peak = 0.9;
  c.voice_peak_valid = true;
  c.start_sample = 16000;
  c.end_sample = 32000;
  return c;
}

TEST(CommitCheck, EchoOfTheCompanion) {
  const std::string echo = entry(filter_list(4), 0);
  const std::string echo_phrase(filter_list(7));
  CommitEvidence c = commit_at(10000);
  c.echo_present = true;
  c.echo_score = 0.6;
  c.echo_time = 9500;
  c.echo_start_sample = 20000;
  c.echo_end_sample = 40000;
  // Code 0 is a match, held in an optional, and differs from no value, which means the transcript
  // stands. Test the result for presence, not for being nonzero. The spaces around the text do not
  // prevent the match.
  EXPECT_EQ(check_commit_transcript(" " + echo + " ", c, {}), 0u);
  CommitEvidence apart = c;
  // The commit covers samples 16,000 to 32,000 with the end excluded, so an echo starting at
  // 32,000 shares none of them.
  apart.echo_start_sample = 32000;  // touches but does not overlap
  EXPECT_FALSE(check_commit_transcript(echo, apart, {}));
  CommitEvidence old = c;
  // The echo is now 1,501 ms before `now` instead of 500, too old to explain the transcript.
  old.echo_time = 8499;
  EXPECT_FALSE(check_commit_transcript(echo, old, {}));
  CommitEvidence phrase = c;
  phrase.echo_score = 0.9;
  EXPECT_EQ(check_commit_transcript(echo_phrase, phrase, {}), 0u);
  phrase.voice_peak = 0.995;
  // The strong voice was heard 1,000 ms before `now`. The flag has to be set along with the time,
  // as the time alone does not say whether there was one.
  phrase.strong_voice_time_present = true;
  phrase.strong_voice_time = 9000;
  EXPECT_FALSE(check_commit_transcript(echo_phrase, phrase, {}));  // the user's strong voice was heard
}

TEST(CommitCheck, SilencePhraseCodes) {
  const std::string phrase(filter_list(6));
  struct Case {
    const char* name;
    std::function<void(CommitEvidence&)> set;
    // Default evidence means that no audio was measured. The audio check is then passed over
    // instead of failing, as the last row shows.
    PcmEvidence evidence;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"too short", [](CommitEvidence& c) { c.speech_ms = 79; }, {}, 1u},
      {"weak voice", [](CommitEvidence& c) { c.voice_peak = 0.2; }, {}, 2u},
      {"companion speaking", [](CommitEvidence& c) { c.companion_speaking = true; }, {}, 3u},
      {"barge-in confirmed", [](CommitEvidence& c) { c.companion_speaking = c.barge_in_confirmed = true; }, {},
       std::nullopt},
      {"few loud frames", [](CommitEvidence&) {}, voiced_evidence(pulse_train(60, 0.3f)), 4u},
      {"unvoiced audio", [](CommitEvidence&) {}, voiced_evidence(white_noise(300, 0.1f)), 4u},
      {"voiced audio", [](CommitEvidence&) {}, voiced_evidence(pulse_train(300, 0.3f)), std::nullopt},
      {"no audio evidence", [](CommitEvidence&) {}, {}, std::nullopt},
  };
  // Each case starts from a fresh commit, so one row's change does not reach the next.
  for (const auto& c : cases) {
    CommitEvidence e = commit_at(5000);
    c.set(e);
    EXPECT_EQ(check_commit_transcript(phrase, e, c.evidence), c.want) << c.name;
  }
  // Text outside the phrase lists is not held to these checks.
  EXPECT_FALSE(check_commit_transcript("something else", commit_at(1), {}));
}

TEST(CommitCheck, RejectsBadEvidence) {
  CommitEvidence c = commit_at(std::nan(""));
  EXPECT_THROW(check_commit_transcript("x", c, {}), std::invalid_argument);
  c = commit_at(1);
  // 2 to the 53 is refused as a sample position: from there on a double cannot hold each integer
  // exactly.
  c.end_sample = 1ull << 53;
  try {
    check_commit_transcript("x", c, {});
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Invalid acoustic coordinate");
  }
  // Starts again from a good commit, so the bad score is the one thing wrong. The score is tested
  // with `echo_present` set, as it has no meaning otherwise.
  c = commit_at(1);
  c.echo_present = true;
  c.echo_score = -1;
  EXPECT_THROW(check_commit_transcript("x", c, {}), std::invalid_argument);
}

}  // namespace
}  // namespace quorin
