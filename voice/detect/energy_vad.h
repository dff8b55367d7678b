// The energy voice-activity detector that classifies each 20 ms frame, and the
// acoustic preroll that decides how far before an onset a turn's audio starts.
#pragma once

#include <cstdint>

#include "voice/audio/pcm_ring_buffer.h"

namespace quorin {

struct EnergyVadConfig {
  double min_threshold = 0.012;
  double max_threshold = 0.035;
  double noise_gain = 1.6;
  double noise_offset = 0.0035;
  double release_ratio = 0.62;
  double onset_frames = 5;
  double noise_rate = 0.04;
};

struct EnergyStep {
  bool speech = false;
  bool onset = false;
  bool above_threshold = false;
  std::uint64_t count = 0;
  double threshold = 0;
  double release = 0;
  double noise = 0;
  double rms = 0;
};

class EnergyVad {
 public:
  // Throws std::invalid_argument "Invalid energy VAD range" or
  // "Invalid energy VAD configuration".
  explicit EnergyVad(const EnergyVadConfig& config = {});

  // Throws std::invalid_argument "Invalid frame RMS".
  EnergyStep step(double rms);

  bool in_speech() const { return in_speech_; }
  double noise() const { return noise_; }
  std::uint64_t onset_frames() const { return onset_frames_; }
  double noise_rate() const { return config_.noise_rate; }

 private:
  EnergyVadConfig config_;
  std::uint64_t onset_frames_ = 1;
  double noise_ = 0;
  std::uint64_t count_ = 0;
  bool in_speech_ = false;
};

struct PrerollConfig {
  double lookback_ms = 700;
  double pad_ms = 140;
  double ratio = 0.3;
  double floor_rms = 0.003;
  double gap_ms = 160;
};

// First sample of a turn whose speech was detected at `onset`. Throws
// std::invalid_argument "Invalid acoustic preroll configuration" or
// "Invalid acoustic preroll range".
std::uint64_t acoustic_preroll(const audio::PcmRingBuffer& ring, std::uint64_t onset,
                               const PrerollConfig& config, double onset_threshold);

// floor(ms * 16 + 0.5): samples at 16 kHz.
inline std::uint64_t ms_to_samples(double ms) { return static_cast<std::uint64_t>(ms * 16.0 + 0.5); }

}  // namespace quorin
