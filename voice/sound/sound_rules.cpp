/*
 * Turns one set of classifier scores into a list of observations, with the state between calls
 * kept in SoundRules. decide first applies a gate that rests every rule, then tests loud noise,
 * siren, short sounds and music in that order. last_emitted holds the cool-down stamps, and
 * music_since_ms marks the time from which audio counts for the rules that need a clear stretch.
 * decide starts music but does not end it: it sets stop_deadline_ms, and stop_music does the
 * ending.
 */
#include "voice/sound/sound_rules.h"

#include <algorithm>

namespace quorin {

namespace {

// The numbers index the three text tables and last_emitted, so their order has to match.
// last_emitted has ten slots, kBark to kSustainedMusic; the two kinds after them have no
// cool-down.
enum Kind : std::uint32_t { kBark = 0, kMeow, kWhistle, kSnap, kClap, kBurp, kFart, kSiren, kLoudNoise, kSustainedMusic,
                            kMusicStarted, kMusicStopped };

constexpr std::uint64_t kLoudSpan = 12800;  // 0.8 s in eight 100 ms blocks
constexpr double kLoudMeanSquare = 0.1024;  // RMS 0.32

// True when the audio is at most 500 ms old, not ahead of the clock, and at least margin_ms past
// music_since. With music_since 1000 and a margin of 800, audio_ms has to be 1800 or more.
bool quiet_audio(const SoundScores& s, double margin_ms, double music_since) {
  return std::isfinite(s.audio_ms) && s.audio_ms <= s.now_ms && s.now_ms - s.audio_ms <= 500 &&
         music_since <= s.audio_ms - margin_ms;
}

bool whole(double v) { return std::isfinite(v) && v >= 0 && std::floor(v) == v; }

}  // namespace

// Null for loud noise and sustained music, which decide reports only as heard, and for numbers
// past the table.
const char* sound_observed_kind(std::uint32_t kind) {
  static constexpr const char* kNames[] = {"sound.bark",  "sound.meow", "sound.whistle", "sound.snap",
                                           "sound.clap",  "sound.burp", "sound.fart",    "sound.siren",
                                           nullptr,       nullptr,      "music.started", "music.stopped"};
  return kind < 12 ? kNames[kind] : nullptr;
}

const char* sound_summary(std::uint32_t kind) {
  static constexpr const char* kSummaries[] = {
      "Barking is audible nearby; its source is unknown.",
      "Meowing is audible nearby; its source is unknown.",
      "A whistle is audible nearby.",
      "A finger snap is audible nearby.",
      "A hand clap is audible nearby.",
      "A burp is audible nearby.",
      "A fart-like sound is audible nearby.",
      "A sustained siren-like sound is audible; its source is unknown.",
      nullptr,
      nullptr,
      "Music is audible nearby.",
      "Music is no longer audible.",
  };
  return kind < 12 ? kSummaries[kind] : nullptr;
}

const char* sound_heard_kind(std::uint32_t kind) {
  static constexpr const char* kNames[] = {"bark", "meow", "whistle", "snap", "clap", "burp", "fart", "siren",
                                           "loud_noise", "sustained_music", nullptr, nullptr};
  return kind < 12 ? kNames[kind] : nullptr;
}

void SoundRules::start(double now) {
  *this = SoundRules{};
  music_since_ms = now;
}

void SoundRules::sound_reset(double now) {
  // The cool-down stamps and music_playing stay, so a reset neither repeats a recent sound nor
  // announces running music again.
  music_since_ms = now;
  suppressed_until_ms = now + 1200;
  siren_run.reset();
  music_run.reset();
}

// With the count back at 0, two music scores in a row are needed before music starts again.
void SoundRules::stop_music() {
  music_playing = false;
  music_count = 0;
  music_run.reset();
}

SoundObservations SoundRules::decide(SoundRules& r, const SoundScores& s, const audio::PcmRingBuffer& ring) {
  // One call adds at most 19 items, within the capacity of 22: 2 for the siren, 14 for the short
  // sounds and 3 for music. Loud noise needs music below 0.5, so it never joins those 3.
  SoundObservations out;
  const double now = s.now_ms;
  const auto observed = [&](std::uint32_t kind, double confidence, double duration = 0) {
    out.add({SoundObservationType::observed, kind, s.asleep, confidence, duration});
  };
  const auto heard = [&](std::uint32_t kind) { out.add({SoundObservationType::heard, kind, s.asleep, 0, 0}); };

  if (!s.ready || s.assistant_audio || now < r.suppressed_until_ms) {
    r.siren_run.reset();
    r.music_run.reset();
    // Moving the mark makes loud noise wait for 800 ms and the siren for 975 ms of audio once the
    // gate opens. Short sounds have no such wait.
    r.music_since_ms = now;
    return out;
  }

  // Loud noise: every 100 ms block of the last 0.8 s at RMS 0.32 or more, while asleep.
  if (s.asleep && std::isfinite(s.speech) && s.speech < 0.2 && s.music < 0.5 && whole(s.end_sample) &&
      quiet_audio(s, 800, r.music_since_ms) && now - r.last_emitted[kLoudNoise] >= 5000 &&
      s.end_sample >= static_cast<double>(kLoudSpan)) {
    const audio::PcmView view = ring.view(s.end_sample - static_cast<double>(kLoudSpan), s.end_sample);
    if (view.size() == kLoudSpan) {
      bool loud = true;
      for (std::size_t block = 0; block < 8 && loud; ++block) {
        double sum = 0;
        for (std::size_t i = block * 1600; i < (block + 1) * 1600; ++i) {
          const float v = i < view.first.size() ? view.first[i] : view.second[i - view.first.size()];
          sum += static_cast<double>(v) * v;
        }
        const double mean_square = sum / 1600.0;
        loud = std::isfinite(mean_square) && mean_square >= kLoudMeanSquare;
      }
      if (loud) {
        r.last_emitted[kLoudNoise] = now;
        heard(kLoudNoise);
      }
    }
  }

  // Siren: a run of strong scores that lasts 2.5 s, reported at most once a minute.
  bool siren_kept = false;
  if (quiet_audio(s, 975, r.music_since_ms)) {
    // Audio already scored, or older, neither extends nor breaks the run.
    if (s.audio_ms <= r.last_siren_audio_ms) {
      siren_kept = true;
    } else {
      const double previous = r.last_siren_audio_ms;
      r.last_siren_audio_ms = s.audio_ms;
      if (std::isfinite(s.siren) && s.siren >= 0.85 && (s.siren >= 0.95 || s.music <= 0.5)) {
        siren_kept = true;
        // A gap over 750 ms starts a new run. Strong scores every 500 ms from 1000 on reach 2500
        // ms at 3500.
        if (!(r.siren_run && s.audio_ms - previous <= 750)) r.siren_run = s.audio_ms;
        if (s.audio_ms - *r.siren_run >= 2500 && now - r.last_emitted[kSiren] >= 60000) {
          r.last_emitted[kSiren] = now;
          observed(kSiren, s.siren, s.audio_ms - *r.siren_run);
          heard(kSiren);
        }
      }
    }
  }
  if (!siren_kept) r.siren_run.reset();

  struct Short {
    std::uint32_t kind;
    double score;
    double threshold;
    double cooldown;
  };
  const Short shorts[] = {{kBark, s.bark, 0.65, 8000},    {kMeow, s.meow, 0.65, 8000}, {kWhistle, s.whistle, 0.55, 4000},
                          {kSnap, s.snap, 0.5, 2500},     {kClap, s.clap, 0.5, 2500},  {kBurp, s.burp, 0.5, 5000},
                          {kFart, s.fart, 0.5, 5000}};
  // A score of 0.85 or more counts even over music. With music at 0.6, a bark of 0.7 is dropped
  // and one of 0.9 is reported.
  for (const Short& k : shorts) {
    if (std::isfinite(k.score) && k.score >= k.threshold && (k.score >= 0.85 || s.music <= 0.5) &&
        now - r.last_emitted[k.kind] >= k.cooldown) {
      r.last_emitted[k.kind] = now;
      observed(k.kind, k.score);
      heard(k.kind);
    }
  }

  const double m = s.music;
  if (m >= 0.5) {
    if (!r.music_playing && r.music_count == 0) r.music_since_ms = std::max(r.music_since_ms, now - 975);
    if (!r.music_run || now - r.last_music_ms > 1500) r.music_run = now;
    r.music_count = std::min<std::uint32_t>(r.music_count + 1, 2);
    r.last_music_ms = now;
    if (s.asleep && now - *r.music_run >= 6500 && now - r.last_emitted[kSustainedMusic] >= 5000) {
      r.last_emitted[kSustainedMusic] = now;
      heard(kSustainedMusic);
    }
  } else {
    // One low score breaks the count and the run, but music already playing goes on until
    // stop_music.
    r.music_count = 0;
    r.music_run.reset();
  }
  if (!r.music_playing) {
    if (r.music_count < 2) return out;
    r.music_playing = true;
    out.add({SoundObservationType::music_playing, 0, s.asleep, 0, 0});
    observed(kMusicStarted, 0);
  }
  // With the last music at 10000, a call at 12000 gives 14500. Once that has passed, the deadline
  // is 1 ms ahead, never in the past.
  r.stop_deadline_ms = now + std::max(r.last_music_ms + 4500 - now, 1.0);
  return out;
}

}  // namespace quorin
