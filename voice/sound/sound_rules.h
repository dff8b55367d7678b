// What the companion has just heard, from one sound-event classifier result: short
// sounds with thresholds and cool-downs, a sustained siren, a loud noise measured on
// the microphone ring, sustained music and the start of music, with the music state
// and its stop deadline. Transport thread only.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "voice/audio/pcm_ring_buffer.h"

namespace quorin {

struct SoundScores {
  bool ready = false;
  bool asleep = false;
  bool assistant_audio = false;
  double now_ms = 0;
  double audio_ms = 0;
  double end_sample = 0;
  double bark = 0, meow = 0, whistle = 0, snap = 0, clap = 0, burp = 0, fart = 0, siren = 0, music = 0;
  double speech = NAN;
};

enum class SoundObservationType : std::uint32_t { observed = 0, heard = 1, beat_inactive = 2, music_playing = 3,
                                                   music_stopped = 4 };

struct SoundObservation {
  SoundObservationType type = SoundObservationType::observed;
  std::uint32_t kind = 0;  // the sound kind table
  bool asleep = false;
  double confidence = 0;
  double duration_ms = 0;
};

struct SoundObservations {
  static constexpr std::size_t kCapacity = 22;
  std::array<SoundObservation, kCapacity> items{};
  std::size_t count = 0;

  void add(const SoundObservation& o) {
    if (count < kCapacity) items[count++] = o;
  }
  const SoundObservation* begin() const { return items.data(); }
  const SoundObservation* end() const { return items.data() + count; }
};

// The texts of a sound kind; null where the kind has none.
const char* sound_observed_kind(std::uint32_t kind);
const char* sound_summary(std::uint32_t kind);
const char* sound_heard_kind(std::uint32_t kind);

struct SoundRules {
  static constexpr double kNever = -INFINITY;
  // bark, meow, whistle, snap, clap, burp, fart, siren, loud noise, sustained music
  std::array<double, 10> last_emitted{kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever};
  double music_since_ms = 0;
  double suppressed_until_ms = 0;
  double last_siren_audio_ms = kNever;
  double last_music_ms = 0;
  std::optional<double> siren_run;
  std::optional<double> music_run;
  std::optional<double> stop_deadline_ms;  // present while a stop check is pending
  bool music_playing = false;
  std::uint32_t music_count = 0;

  // The state when sound detection starts at `now`.
  void start(double now);
  // A command's sound reset: events rest for 1200 ms and both runs end.
  void sound_reset(double now);
  // Music judged stopped by the session's tick.
  void stop_music();

  static SoundObservations decide(SoundRules& rules, const SoundScores& scores, const audio::PcmRingBuffer& ring);
};

}  // namespace quorin
