/*
 * Checks the decisions that turn audio into speech turns: when speech starts and ends, how far
 * back its audio begins, which sample ranges to cut as windows, and how long to hold before an
 * endpoint. The detector and the window state carry over between calls, so the order of steps
 * within those tests matters. The preroll and hold functions are tested as plain calculations on
 * their arguments. Expected positions are in samples at 16 per millisecond, while settings and
 * times are in milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "voice/audio/pcm_ring_buffer.h"
#include "voice/detect/endpoint_hold.h"
#include "voice/detect/energy_vad.h"
#include "voice/detect/turn_windows.h"

namespace quorin {
namespace {

// Serves both as invalid input and, in the endpoint hold cases, as the value for an unknown speech
// length.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EnergyVad, FiveFramesAtThresholdStartSpeechOnTheFifth) {
  EnergyVad vad;
  const EnergyStep first = vad.step(0.0);
  EXPECT_DOUBLE_EQ(first.threshold, 0.012);  // the initial noise puts the threshold at its floor
  for (int i = 1; i <= 4; ++i) {
    const EnergyStep s = vad.step(0.05);
    EXPECT_FALSE(s.speech) << i;
    EXPECT_EQ(s.count, static_cast<std::uint64_t>(i));
    EXPECT_TRUE(s.above_threshold);
  }
  const EnergyStep onset = vad.step(0.05);
  EXPECT_TRUE(onset.speech);
  EXPECT_TRUE(onset.onset);
  EXPECT_EQ(onset.count, 5u);
  // The onset flag marks only the frame on which speech begins; later frames report speech without
  // it.
  const EnergyStep held = vad.step(0.05);
  EXPECT_TRUE(held.speech);
  EXPECT_FALSE(held.onset);
}

TEST(EnergyVad, ReleaseBandKeepsSpeechButDoesNotCountTowardOnset) {
  EnergyVad vad;
  const double threshold = vad.step(0).threshold;
  // With the threshold at 0.012 this is 0.0096, while the release level is 0.62 * 0.012 = 0.00744.
  const double between = threshold * 0.8;  // above release (0.62), below threshold
  for (int i = 0; i < 3; ++i) vad.step(0.05);
  EXPECT_EQ(vad.step(between).count, 0u);  // out of speech the band resets the count
  // The three earlier loud frames were discarded by the reset, so a full run of five is needed.
  for (int i = 0; i < 5; ++i) vad.step(0.05);
  ASSERT_TRUE(vad.in_speech());
  const EnergyStep kept = vad.step(between);
  EXPECT_TRUE(kept.speech);
  // In speech the same level leaves the count alone instead of clearing it.
  EXPECT_EQ(kept.count, 5u);
  // Half the threshold is 0.006, under the release level, so one such frame ends speech and clears
  // the count.
  const EnergyStep ended = vad.step(threshold * 0.5);
  EXPECT_FALSE(ended.speech);
  EXPECT_EQ(ended.count, 0u);
}

TEST(EnergyVad, NoiseFollowsQuietFramesAndTheThresholdStaysInItsRange) {
  EnergyVad vad;
  const double start = vad.noise();
  const EnergyStep s = vad.step(0.002);
  // The noise is a running average that takes 4 % from the new frame, and the returned step
  // already includes that frame.
  EXPECT_DOUBLE_EQ(s.noise, 0.04 * 0.002 + 0.96 * start);
  // A frame at 90 % of the threshold is below it but not below 85 %: noise stays.
  const double before = vad.noise();
  vad.step(s.threshold * 0.9);
  EXPECT_DOUBLE_EQ(vad.noise(), before);
  EnergyVad loud;
  for (int i = 0; i < 2000; ++i) {
    const EnergyStep x = loud.step(i % 7 == 0 ? 1.0 : 0.2);
    EXPECT_GE(x.threshold, 0.012);
    EXPECT_LE(x.threshold, 0.035);
  }
}

TEST(EnergyVad, RejectsBadConfigurationAndFrames) {
  struct Case {
    const char* name;
    EnergyVadConfig config;
    const char* error;
  } cases[] = {
      {"NaN gain", {0.012, 0.035, kNaN, 0.0035, 0.62, 5, 0.04}, "Invalid energy VAD configuration"},
      {"infinite rate", {0.012, 0.035, 1.6, 0.0035, 0.62, 5, std::numeric_limits<double>::infinity()}, "Invalid energy VAD configuration"},
      {"negative minimum", {-0.1, 0.035, 1.6, 0.0035, 0.62, 5, 0.04}, "Invalid energy VAD range"},
      {"max below min", {0.05, 0.035, 1.6, 0.0035, 0.62, 5, 0.04}, "Invalid energy VAD range"},
      {"negative release", {0.012, 0.035, 1.6, 0.0035, -0.62, 5, 0.04}, "Invalid energy VAD range"},
  };
  // Values that aren't finite get the configuration message, while finite values that are negative
  // or out of order get the range message.
  for (const auto& c : cases) {
    try {
      EnergyVad vad(c.config);
      FAIL() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  // An onset count of -3 and a rate of 7 are not refused but brought into range, to one frame and
  // to 1.0.
  EnergyVad odd({0.012, 0.035, 1.6, 0.0035, 0.62, -3, 7});
  EXPECT_EQ(odd.onset_frames(), 1u);
  EXPECT_EQ(odd.noise_rate(), 1.0);
  EnergyVad vad;
  for (double bad : {-0.1, kNaN, std::numeric_limits<double>::infinity()}) EXPECT_THROW(vad.step(bad), std::invalid_argument);
}

// A ring of `quiet` silent samples followed by `loud` samples of a 0.1 tone.
audio::PcmRingBuffer ring_with(std::uint64_t quiet, std::uint64_t loud, std::uint64_t capacity = 480000) {
  audio::PcmRingBuffer ring(capacity);
  std::vector<float> samples(quiet, 0.0f);
  // Only the sign alternates, so the loud part has a root mean square of 0.1 wherever a frame
  // begins, well above the 0.012 passed by the tests.
  for (std::uint64_t i = 0; i < loud; ++i) samples.push_back(i % 2 ? 0.1f : -0.1f);
  ring.append(samples.data(), samples.size());
  return ring;
}

TEST(AcousticPreroll, FindsTheStartOfSpeechBeforeTheOnset) {
  // In samples the 700 ms lookback is 11200, the 140 ms pad 2240 and the 160 ms gap 2560, which is
  // eight frames of 320.
  const PrerollConfig session;  // 700, 140, 0.3, 0.003, 160
  struct Case {
    const char* name;
    std::uint64_t quiet, loud, capacity, onset, want;
  } cases[] = {
      {"all quiet: onset minus the pad", 32000, 0, 480000, 32000, 32000 - 2240},
      {"all quiet, short ring: oldest sample", 32000, 0, 1000, 32000, 31000},
      // After a voiced frame up to eight quiet frames (160 ms) still move the start.
      {"voiced run: its start, the gap and the pad", 32000, 3200, 480000, 32000 + 3200, 32000 - 2560 - 2240},
      {"voiced run beyond the lookback: the lookback", 0, 40000, 480000, 40000, 40000 - 11200},
  };
  for (const auto& c : cases) {
    const audio::PcmRingBuffer ring = ring_with(c.quiet, c.loud, c.capacity);
    // The result is bounded by both the lookback and the oldest held sample. In the third case the
    // onset is 35200 and the lookback reaches 24000, so 27200 stands. In the fourth the pad can't
    // go past 40000 - 11200 = 28800.
    EXPECT_EQ(acoustic_preroll(ring, c.onset, session, 0.012), c.want) << c.name;
  }
}

TEST(AcousticPreroll, QuietGapsShorterThanTheGapSettingAreBridged) {
  // speech, 100 ms of silence, speech up to the onset
  audio::PcmRingBuffer ring(480000);
  // The bursts cover 16000 to 17600 and 19200 to 20800, and the second one ends at the onset.
  std::vector<float> s(16000, 0.0f);
  for (int i = 0; i < 1600; ++i) s.push_back(i % 2 ? 0.1f : -0.1f);
  s.insert(s.end(), 1600, 0.0f);
  for (int i = 0; i < 1600; ++i) s.push_back(i % 2 ? 0.1f : -0.1f);
  ring.append(s.data(), s.size());
  // Five quiet frames are bridged; the walk reaches the first burst, then eight
  // more quiet frames before it, then the pad.
  EXPECT_EQ(acoustic_preroll(ring, ring.written(), PrerollConfig{}, 0.012), 16000u - 2560u - 2240u);
  // With a 40 ms gap setting the silence ends the walk after two quiet frames.
  EXPECT_EQ(acoustic_preroll(ring, ring.written(), PrerollConfig{700, 140, 0.3, 0.003, 40}, 0.012),
            19200u - 640u - 2240u);
}

TEST(AcousticPreroll, RejectsBadInput) {
  const audio::PcmRingBuffer ring = ring_with(1000, 0);
  EXPECT_THROW(acoustic_preroll(ring, 100, PrerollConfig{kNaN, 140, 0.3, 0.003, 160}, 0.01), std::invalid_argument);
  EXPECT_THROW(acoustic_preroll(ring, 100, PrerollConfig{}, -1), std::invalid_argument);
  try {
    // The ring has seen 1000 samples, so an onset of 1001 lies one past the end.
    acoustic_preroll(ring, 1001, PrerollConfig{}, 0.01);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid acoustic preroll range");
  }
  EXPECT_THROW(acoustic_preroll(ring, 100, PrerollConfig{1200001, 140, 0.3, 0.003, 160}, 0.01),
               std::invalid_argument);
}

TEST(TurnWindows, FirstRollingWindowNeedsSpeechAndAudioThenFollowsEveryStep) {
  const TurnWindows w;
  TurnWindowState s;
  s.open = true;
  s.start_sample = 16000;
  const std::uint64_t start = s.start_sample;
  // The arguments after the state are the audio position, the milliseconds of speech and the
  // current time. A refused call must leave the state unchanged, since the same state is used
  // again below.
  EXPECT_FALSE(rolling_window(w, s, start + 41600, 1799, 5000));  // 1,799 ms of speech
  EXPECT_FALSE(rolling_window(w, s, start + 41599, 1800, 5000));  // 2,600 ms of audio minus one sample
  const auto first = rolling_window(w, s, start + 41600, 1800, 5000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start_sample, start);
  // The window is 2200 ms, or 35200 samples, and ends 400 ms (6400 samples) before the 41600 of
  // audio that were required.
  EXPECT_EQ(first->end_sample, start + 35200);
  EXPECT_EQ(first->padding_ms, 0);
  EXPECT_TRUE(first->context.empty());
  EXPECT_EQ(s.rolling_end, start + 35200);
  EXPECT_EQ(s.rolling_at, 5000);
  // The next window ends 1200 ms (19200 samples) after the last one, and again needs 6400 samples
  // of audio beyond its end.
  const std::uint64_t second_audio = start + 35200 + 19200 + 6400;
  EXPECT_FALSE(rolling_window(w, s, second_audio, 3000, 6199));  // 1,199 ms later
  EXPECT_FALSE(rolling_window(w, s, second_audio - 1, 3000, 6200));
  // Two conditions meet here: 1200 ms since the stored time of 5000, and the full amount of audio.
  // Each of the two calls above misses just one of them.
  const auto second = rolling_window(w, s, second_audio, 3000, 6200);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->end_sample, start + 54400);
  EXPECT_EQ(second->start_sample, start + 54400 - 35200);
}

TEST(TurnWindows, RollingWindowsWaitForAnOpenIdleTurnAndStartAtTheRepairPoint) {
  const TurnWindows w;
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and the list could not be deduced.
  for (auto spoil : {+[](TurnWindowState& s) { s.open = false; }, +[](TurnWindowState& s) { s.endpointed = true; },
                     +[](TurnWindowState& s) { s.busy = true; }}) {
    TurnWindowState s;
    s.open = true;
    spoil(s);
    EXPECT_FALSE(rolling_window(w, s, 100000, 5000, 1000));
  }
  TurnWindowState s;
  s.open = true;
  s.start_sample = 48000;
  s.repair_start = 20000;
  const auto r = rolling_window(w, s, 200000, 5000, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start_sample, 20000u);
  // The repair point moves only the start. The end is still counted from start_sample, so this
  // window covers 63200 samples instead of 35200.
  EXPECT_EQ(r->end_sample, 48000u + 35200u);
}

TEST(TurnWindows, FinalWindowEndsAfterTheLastSpeechWithPaddingAndTailContext) {
  const TurnWindows w;
  TurnWindowState s;
  s.open = true;
  s.start_sample = 1000;
  s.last_speech_sample = 50000;
  auto f = final_window(w, s, 60000, "hello there");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->start_sample, 1000u);
  // The end lies 120 ms, or 1920 samples, after the last speech, provided the ring has got that
  // far.
  EXPECT_EQ(f->end_sample, 50000u + 1920u);
  EXPECT_EQ(f->padding_ms, 20);
  // The transcript is passed in, but with no committed boundary set yet it isn't used as context.
  EXPECT_TRUE(f->context.empty());
  EXPECT_EQ(final_window(w, s, 50500, "")->end_sample, 50500u);  // ring position is earlier

  std::string text = "  ";
  // Double spaces and tabs are mixed in because the context has to come out with single spaces
  // between words.
  for (int i = 1; i <= 40; ++i) text += "w" + std::to_string(i) + (i % 3 ? " " : "\t ");
  s.committed_boundary = 40000;
  f = final_window(w, s, 60000, text);
  ASSERT_TRUE(f);
  // The later of two limits wins: 51920 - 41600 = 10320 and 40000 - 19200 = 20800, so the window
  // starts at 20800.
  EXPECT_EQ(f->start_sample, std::max<std::uint64_t>(51920 - 41600, 40000 - 19200));
  std::string want;
  // Words 9 to 40 are the last 32, so a longer transcript loses its oldest words.
  for (int i = 9; i <= 40; ++i) want += (i > 9 ? " w" : "w") + std::to_string(i);
  EXPECT_EQ(f->context, want);
  s.busy = true;
  EXPECT_FALSE(final_window(w, s, 60000, text));
}

TEST(TurnWindows, RejectsBadSettingsAndState) {
  for (double bad : {3600001.0, -1.0, kNaN}) {
    try {
      TurnWindows w(1800, 2200, 1200, 400, 120, 1200, bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Turn window configuration");
    }
  }
  try {
    // At 16 samples per millisecond, 0.01 ms is 0.16 of a sample, which leaves the window empty.
    TurnWindows w(1800, 2200, 0.01);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Turn window must contain samples");
  }
  const TurnWindows w;
  TurnWindowState s;
  s.open = true;
  s.start_sample = 1ull << 52;
  EXPECT_THROW(rolling_window(w, s, 0, 0, 0), std::out_of_range);
  // The large start is cleared first, so that the timestamp is the only bad value in the next
  // call.
  s.start_sample = 0;
  s.rolling_at = kNaN;
  try {
    final_window(w, s, 0, "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Turn timestamp");
  }
  s.rolling_at = 0;
  EXPECT_THROW(rolling_window(w, s, 0, kNaN, 0), std::invalid_argument);
  try {
    // 64 KiB is 65536 bytes, so this text is one byte too long.
    final_window(w, s, 0, std::string(65537, 'a'));
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "Turn transcript exceeds 64 KiB");
  }
}

TEST(EndpointHold, FollowsTheCurve) {
  struct Case {
    const char* name;
    std::uint32_t verdict;
    double speech_ms;
    double want;
  } cases[] = {
      {"open_text", 0, kNaN, 1000},
      {"pending", 1, 900, 320},
      {"uncertain", 6, 900, 320},
      {"low_confidence", 5, 900, 560},
      {"confident", 4, 900, 140},
      {"unknown verdict", 99, 900, 140},
      {"certain at 500", 2, 500, 320},
      {"certain halfway to 650", 2, 575, 240},
      {"certain at 650", 2, 650, 160},
      {"certain halfway to 700", 2, 675, 130},
      {"certain at 700", 2, 700, 100},
      {"certain halfway to 740", 2, 720, 90},
      {"certain at 740", 2, 740, 80},
      {"certain unknown speech", 2, kNaN, 80},
      {"near_certain at 720", 3, 720, 100},
      {"near_certain at 2000", 3, 2000, 100},
      {"near_certain unknown speech", 3, kNaN, 100},
  };
  // Verdict 2 follows straight lines through (500, 320), (650, 160), (700, 100) and (740, 80): 575
  // is halfway along the first, giving 240. Unknown speech takes the value at the long end, 80.
  // Verdict 3 stays at 100 for the lengths tried, and a verdict outside the known set is held like
  // a confident one.
  for (const auto& c : cases) {
    HoldCurve curve;
    curve.speech_ms = c.speech_ms;
    EXPECT_EQ(endpoint_hold(c.verdict, curve), c.want) << c.name;
  }
}

TEST(EndpointHold, ClampsToTheHoldRangeAndTheFloor) {
  HoldCurve curve;
  curve.open_text_ms = 5000;
  // 5000 is cut to the default maximum of 1200.
  EXPECT_EQ(endpoint_hold(0, curve), 1200);
  curve.certain_ms = kNaN;
  EXPECT_EQ(endpoint_hold(2, curve), 140);  // a hold that is not finite gives the minimum
  HoldCurve low;
  low.min_ms = 10;
  low.max_ms = 20;
  // The floor of 80 wins even over the configured maximum: the range 10 to 20 would allow at most
  // 20.
  EXPECT_EQ(endpoint_hold(4, low), 80);
  EXPECT_STREQ(endpoint_verdict_name(3), "near_certain");
}

}  // namespace
}  // namespace quorin
