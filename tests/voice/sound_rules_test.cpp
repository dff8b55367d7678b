// The sound-event rules over sequences of classifier results.
#include "voice/sound/sound_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin {
namespace {

// Names are joined by commas in the order the rules emitted them, so an expected string checks
// order as well as content, and an empty string means nothing was reported. An observed kind
// prints its bare name and a heard one gets a prefix, which is why one bark reads
// sound.bark,heard:bark.
std::string describe(const SoundObservations& obs) {
  std::string out;
  for (const SoundObservation& o : obs) {
    if (!out.empty()) out += ",";
    switch (o.type) {
      case SoundObservationType::observed: out += sound_observed_kind(o.kind); break;
      case SoundObservationType::heard: out += std::string("heard:") + sound_heard_kind(o.kind); break;
      case SoundObservationType::music_playing: out += "music_playing"; break;
      default: out += "other"; break;
    }
  }
  return out;
}

class SoundRulesTest : public ::testing::Test {
 protected:
  // Each test gets fresh rules and a fresh ring. Within a test, runs and cool-downs carry over
  // from one step to the next, so the steps must stay in time order.
  SoundRulesTest() : ring_(480000) { rules_.start(0); }
  // A result at `now` of audio that ended 100 ms earlier.
  SoundScores at(double now) {
    SoundScores s;
    s.ready = true;
    s.now_ms = now;
    s.audio_ms = now - 100;
    // No test appends to the fixture's ring, so this stays 0 and steps differ in scores and times,
    // not in audio.
    s.end_sample = static_cast<double>(ring_.written());
    return s;
  }
  std::string decide(const SoundScores& s) { return describe(SoundRules::decide(rules_, s, ring_)); }

  SoundRules rules_;
  audio::PcmRingBuffer ring_;
};

// The silent first row must not start the cool-down, or the bark 100 ms later would be refused.
// The report at 10,100 does start it: 18,099 is still blocked and 18,100, exactly 8,000 ms later,
// passes.
TEST_F(SoundRulesTest, ShortSoundsThresholdsMusicAndCoolDown) {
  struct Step {
    const char* name;
    double now;
    double bark;
    double music;
    const char* want;
  } steps[] = {
      {"bark under music", 10000, 0.7, 0.6, ""},
      {"a strong bark over music", 10100, 0.9, 0.4, "sound.bark,heard:bark"},
      {"7999 ms later", 18099, 0.9, 0.0, ""},
      {"8000 ms later", 18100, 0.9, 0.0, "sound.bark,heard:bark"},
  };
  for (const auto& st : steps) {
    SoundScores s = at(st.now);
    s.bark = st.bark;
    s.music = st.music;
    EXPECT_EQ(decide(s), st.want) << st.name;
    rules_.stop_music();  // keep the music rule out of this table
  }
}

// Length is measured between audio ends, which lie 100 ms before `now`. The run starts at 4,900,
// has 2,100 ms at step 7,100 and 2,800 ms at step 7,800, the first one past 2,500.
TEST_F(SoundRulesTest, SirenMustLastTwoAndAHalfSeconds) {
  struct Step {
    double now;
    const char* want;
  } steps[] = {
      {5000, ""}, {5700, ""}, {6400, ""}, {7100, ""}, {7800, "sound.siren,heard:siren"}, {8500, ""},
  };
  for (const auto& st : steps) {
    SoundScores s = at(st.now);
    s.siren = 0.9;
    const SoundObservations obs = SoundRules::decide(rules_, s, ring_);
    EXPECT_EQ(describe(obs), st.want) << st.now;
    if (obs.count > 0) EXPECT_EQ(obs.items[0].duration_ms, 2800.0);
  }
  // Within the minute nothing more is reported; a gap over 750 ms restarts the run.
  rules_.last_emitted[7] = SoundRules::kNever;
  // With the last report time cleared, the run length is what holds these back: at 11,500 it is
  // 11,400 - 9,300 = 2,100 ms.
  for (double now : {9400.0, 10100.0, 10800.0, 11500.0}) {
    SoundScores s = at(now);
    s.siren = 0.9;
    EXPECT_EQ(decide(s), "") << now;
  }
  SoundScores lasted = at(12200);
  lasted.siren = 0.9;
  const SoundObservations obs = SoundRules::decide(rules_, lasted, ring_);
  ASSERT_EQ(obs.count, 2u);
  EXPECT_EQ(obs.items[0].duration_ms, 2800.0);  // counted from 9,300, not from 4,900
  // Audio that ended more than 500 ms ago takes no part.
  SoundScores stale = at(20000);
  // This audio is 600 ms old. The siren was reported at 12,200, so an empty result would also fit
  // the minute's pause; the cleared siren_run shows that the score was ignored.
  stale.audio_ms = 19400;
  stale.siren = 0.99;
  EXPECT_EQ(decide(stale), "");
  EXPECT_FALSE(rules_.siren_run);
}

TEST_F(SoundRulesTest, LoudNoiseNeedsEveryBlockLoudWhileAsleep) {
  std::vector<float> loud(12800);
  // Alternating signs give a mean of zero and an RMS of 0.33.
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 0.33f : -0.33f;
  struct Case {
    const char* name;
    bool asleep;
    std::size_t quiet_block;  // 8: none
    const char* want;
  } cases[] = {
      {"all loud while asleep", true, 8, "heard:loud_noise"},
      {"one quieter block", true, 3, ""},
      {"awake", false, 8, ""},
  };
  for (const auto& c : cases) {
    // New rules per case keep the first row's report from holding back a later one.
    SoundRules rules;
    rules.start(0);
    audio::PcmRingBuffer ring(480000);
    std::vector<float> x = loud;
    if (c.quiet_block < 8) {
      // Block 3 is samples 4,800 to 6,399. Its level drops to 0.297, which is enough to reject the
      // whole stretch.
      for (std::size_t i = c.quiet_block * 1600; i < (c.quiet_block + 1) * 1600; ++i) x[i] *= 0.9f;
    }
    ring.append(x.data(), x.size());
    SoundScores s;
    s.ready = true;
    s.asleep = c.asleep;
    s.now_ms = 10000;
    s.audio_ms = 9900;
    s.end_sample = 12800;
    s.speech = 0.1;
    EXPECT_EQ(describe(SoundRules::decide(rules, s, ring)), c.want) << c.name;
  }
}

TEST_F(SoundRulesTest, MusicStartsOnTheSecondResultAndSetsItsStopCheck) {
  SoundScores first = at(3000);
  first.music = 0.8;
  EXPECT_EQ(decide(first), "");
  EXPECT_DOUBLE_EQ(rules_.music_since_ms, 2025.0);  // the start of the first music window
  SoundScores second = at(3300);
  second.music = 0.8;
  EXPECT_EQ(decide(second), "music_playing,music.started");
  EXPECT_TRUE(rules_.music_playing);
  ASSERT_TRUE(rules_.stop_deadline_ms);
  EXPECT_DOUBLE_EQ(*rules_.stop_deadline_ms, 3300 + 4500);
  // A closed gate (the companion's voice) ends the runs and moves the stretch start.
  SoundScores gated = at(3600);
  gated.assistant_audio = true;
  gated.music = 0.8;
  EXPECT_EQ(decide(gated), "");
  // The start moves to `now`, not to the audio end at 3,500. The run ends but music_playing stays
  // set, so a closed gate does not count as a stop.
  EXPECT_DOUBLE_EQ(rules_.music_since_ms, 3600.0);
  EXPECT_FALSE(rules_.music_run);
  EXPECT_TRUE(rules_.music_playing);
}

}  // namespace
}  // namespace quorin
