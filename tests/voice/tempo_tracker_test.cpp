// The tempo tracker on synthetic click tracks and silence, its request rules, and
// the rolling requester from ring to beat.
#include "voice/sound/tempo_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorin {
namespace {

// Decaying 1 kHz clicks of 10 ms at `bpm`, starting at `first_ms`.
std::vector<float> clicks(double bpm, double seconds, double first_ms = 0) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000), 0.0f);
  const double period = 60.0 / bpm * 16000.0;
  for (double at = first_ms * 16; at < out.size(); at += period) {
    const auto start = static_cast<std::size_t>(at);
    for (std::size_t i = 0; i < 160 && start + i < out.size(); ++i) {
      out[start + i] = static_cast<float>(0.6 * std::exp(-static_cast<double>(i) / 40.0) *
                                          std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000));
    }
  }
  return out;
}

TEST(TempoTracker, FindsTheTempoOfClickTracks) {
  struct Case {
    const char* name;
    double bpm;
    double seconds;
  } cases[] = {{"120 BPM over 8 s", 120, 8}, {"90 BPM over 8 s", 90, 8}, {"120 BPM over 4 s", 120, 4}};
  TempoTracker tracker(128000);
  for (const auto& c : cases) {
    const std::vector<float> x = clicks(c.bpm, c.seconds, 100);
    const std::optional<TempoEstimate> e = tracker.analyse(x.data(), x.size());
    ASSERT_TRUE(e) << c.name;
    EXPECT_NEAR(e->bpm, c.bpm, 1.0) << c.name;
    EXPECT_NEAR(e->period_s, 60.0 / c.bpm, 0.01) << c.name;
    EXPECT_GE(e->confidence, 12) << c.name;
    // The first beat lies at the first click (100 ms), within one analysis frame.
    EXPECT_NEAR(std::fmod(e->phase_s, e->period_s), 0.1, 0.02) << c.name;
  }
  const std::vector<float> silence(64000, 0.0f);
  EXPECT_FALSE(tracker.analyse(silence.data(), silence.size()));
  const std::vector<float> too_short(31999, 0.5f);
  EXPECT_FALSE(tracker.analyse(too_short.data(), too_short.size()));
}

TEST(TempoTracker, CapacityAndRequestChecks) {
  EXPECT_THROW(TempoTracker(31999), std::invalid_argument);
  EXPECT_NO_THROW(TempoTracker(32000));
  EXPECT_THROW(TempoTracker(std::uint64_t{1} << 39), std::length_error);

  TempoTracker tracker(64000);
  audio::AudioBufferPool pool(3, 70000);
  audio::PcmRingBuffer ring(70000);
  const std::vector<float> x = clicks(120, 4.2);
  ring.append(x.data(), x.size());
  const auto block = [&](double n) { return *pool.snapshot(ring, 0, nullptr, 0, n); };
  struct Case {
    const char* name;
    double samples;
    std::uint64_t end;
    double end_ms;
  } bad[] = {
      {"under two seconds", 31999, 100000, 1000},
      {"over capacity", 64001, 100000, 1000},
      {"end before the block", 40000, 39999, 1000},
      {"end time not finite", 40000, 100000, NAN},
  };
  for (const auto& c : bad) {
    EXPECT_THROW(tracker.request(block(c.samples), c.end, c.end_ms), std::invalid_argument) << c.name;
  }
  EXPECT_EQ(tracker.request(block(64000), 64000, 4000), 1u);
  EXPECT_EQ(tracker.request(block(64000), 64000, 4000), 0u);  // busy until collected
  std::optional<TempoResult> r;
  for (int i = 0; i < 2000 && !(r = tracker.take_result()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ticket, 1u);
  ASSERT_TRUE(r->estimate);
  EXPECT_NEAR(r->estimate->bpm, 120, 1.0);
  EXPECT_DOUBLE_EQ(r->start_ms, 0.0);
  // A finished but uncollected result that is cancelled comes back cancelled.
  const std::uint64_t second = tracker.request(block(64000), 64000, 4000);
  EXPECT_EQ(second, 2u);
  // Cancelled after it finished, or while it runs: either way it comes back cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(tracker.cancel(second));
  r = tracker.take_result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->estimate);
  EXPECT_FALSE(tracker.cancel(second));
}

TEST(RollingTempo, FromRingToBeat) {
  EXPECT_THROW(RollingTempo({128000, 31999, 2500}), std::invalid_argument);
  EXPECT_THROW(RollingTempo({60000, 64000, 2500}), std::invalid_argument);
  EXPECT_THROW(RollingTempo({128000, 64000, 0}), std::invalid_argument);

  RollingTempo tempo({128000, 64000, 2500});
  audio::PcmRingBuffer ring(480000);
  const std::vector<float> x = clicks(90, 8, 50);
  ring.append(x.data(), x.size());
  const double now = 20000, end = 20000;
  struct Case {
    const char* name;
    bool active;
    double since;
    double music;
    double speech;
  } refused[] = {
      {"music not active", false, 10000, 0.9, 0.1},
      {"music score low", true, 10000, 0.49, 0.1},
      {"speech over music", true, 10000, 0.9, 0.56},
      {"stretch under 4 s", true, 16100, 0.9, 0.1},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(tempo.request(ring, c.active, now, end, c.since, c.music, c.speech)) << c.name;
  }
  // A speech score that is not a number does not block the request.
  ASSERT_TRUE(tempo.request(ring, true, now, end, 10000, 0.9, NAN));
  EXPECT_FALSE(tempo.request(ring, true, now + 3000, end, 10000, 0.9, 0.1));  // one outstanding
  std::optional<TempoBeat> beat;
  for (int i = 0; i < 2000 && tempo.pending(); ++i) {
    beat = tempo.poll(true, now + 100);
    if (!tempo.pending()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(beat);
  EXPECT_NEAR(beat->bpm, 90, 1.0);
  EXPECT_NEAR(beat->period_ms, 666.7, 10);
  EXPECT_GE(beat->phase_ms, 0);
  EXPECT_LT(beat->phase_ms, beat->period_ms);
  // The first click of the analysed 8 s was at 12,050 ms; beats follow every period.
  const double since_beat = std::fmod(now + 100 - 12050, 60000.0 / 90);
  EXPECT_NEAR(beat->phase_ms, since_beat, 20);
  // Too soon after the last request.
  EXPECT_FALSE(tempo.request(ring, true, now + 2499, end, 10000, 0.9, 0.1));
  // Music that stopped before the result: nothing is reported and the request is cleared.
  ASSERT_TRUE(tempo.request(ring, true, now + 2500, end, 10000, 0.9, 0.1));
  for (int i = 0; i < 2000 && tempo.pending_ticket() != 0; ++i) {
    EXPECT_FALSE(tempo.poll(false, now + 2600));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(tempo.pending_ticket(), 0u);
  EXPECT_FALSE(tempo.pending());
}

}  // namespace
}  // namespace quorin
