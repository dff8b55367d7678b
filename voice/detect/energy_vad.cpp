/*
 * Marks frames as speech by comparing their RMS with a threshold that follows the background
 * noise, and searches backwards from an onset for the place where the turn's audio should begin.
 * The detector carries its noise estimate and onset count from step to step, so frames must arrive
 * in order. The search keeps no state and takes the onset position and threshold from its caller.
 */
#include "voice/detect/energy_vad.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {

EnergyVad::EnergyVad(const EnergyVadConfig& c) : config_(c) {
  const double values[] = {c.min_threshold, c.max_threshold, c.noise_gain, c.noise_offset,
                           c.release_ratio, c.onset_frames,  c.noise_rate};
  for (double v : values) {
    if (!std::isfinite(v)) throw std::invalid_argument("Invalid energy VAD configuration");
  }
  if (c.min_threshold < 0 || c.noise_gain < 0 || c.noise_offset < 0 || c.release_ratio < 0 ||
      c.max_threshold < c.min_threshold) {
    throw std::invalid_argument("Invalid energy VAD range");
  }
  // Bounded before the integer conversion; no frame count near 2^32 is meaningful.
  const double frames = std::clamp(std::round(c.onset_frames), 1.0, 4294967295.0);
  onset_frames_ = static_cast<std::uint64_t>(frames);
  config_.noise_rate = std::clamp(c.noise_rate, 0.001, 1.0);
  // The defaults start the noise at 0.012 / 2.6, about 0.0046, which puts the first threshold at
  // the minimum of 0.012.
  noise_ = c.min_threshold / (c.noise_gain + 1.0);
}

EnergyStep EnergyVad::step(double x) {
  if (!std::isfinite(x) || x < 0) throw std::invalid_argument("Invalid frame RMS");
  EnergyStep out;
  const double threshold =
      std::clamp(noise_ * config_.noise_gain + config_.noise_offset, config_.min_threshold, config_.max_threshold);
  // Speech ends at a lower level than it starts, so small dips do not cut it: a threshold of 0.012
  // releases below 0.00744 by default.
  const double release = threshold * config_.release_ratio;
  if (in_speech_) {
    if (x < release) {
      in_speech_ = false;
      count_ = 0;
    }
  } else if (x < threshold) {
    // One frame below the threshold restarts the count, so an onset needs onset_frames_ loud
    // frames in a row.
    count_ = 0;
  } else {
    ++count_;
    if (count_ >= onset_frames_) {
      in_speech_ = true;
      out.onset = true;
    }
  }
  // Noise is learned only outside speech and clearly below the threshold, so near-speech does not
  // raise it. At rate 0.04, a noise of 0.004 and a frame of 0.009 give 0.0042.
  if (!in_speech_ && x < 0.85 * threshold) {
    noise_ = config_.noise_rate * x + (1.0 - config_.noise_rate) * noise_;
  }
  out.speech = in_speech_;
  out.above_threshold = x >= threshold;
  out.count = count_;
  out.threshold = threshold;
  out.release = release;
  out.noise = noise_;
  out.rms = x;
  return out;
}

namespace {
double frame_rms(const audio::PcmView& v) {
  const std::uint64_t n = v.size();
  if (n == 0) return 0;
  double sum = 0;
  for (float s : v.first) sum += static_cast<double>(s) * s;
  for (float s : v.second) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(n));
}
}  // namespace

std::uint64_t acoustic_preroll(const audio::PcmRingBuffer& ring, std::uint64_t a, const PrerollConfig& c,
                               double t) {
  const double values[] = {c.lookback_ms, c.pad_ms, c.ratio, c.floor_rms, c.gap_ms, t};
  for (double v : values) {
    if (!std::isfinite(v) || v < 0) throw std::invalid_argument("Invalid acoustic preroll configuration");
  }
  // These bounds also keep the conversions to signed integers below in range.
  if (c.lookback_ms > 1200000 || c.pad_ms > 1200000 || c.gap_ms > 1200000 || a > ring.written()) {
    throw std::invalid_argument("Invalid acoustic preroll range");
  }
  // Signed arithmetic: every quantity is far below 2^62 here.
  const auto onset = static_cast<std::int64_t>(a);
  const auto oldest = static_cast<std::int64_t>(ring.oldest());
  const std::int64_t lower = std::max(onset - static_cast<std::int64_t>(ms_to_samples(c.lookback_ms)), oldest);
  const auto pad = static_cast<std::int64_t>(ms_to_samples(c.pad_ms));
  const std::int64_t earliest = std::max(oldest, onset - pad);
  const double level = std::max(c.floor_rms, c.ratio * t);
  // With no usable level or nothing to search, the plain padding before the onset is the answer.
  if (level <= 0 || lower >= onset) return static_cast<std::uint64_t>(earliest);

  const auto gap_frames = static_cast<std::int64_t>(std::round(c.gap_ms / 20.0));
  std::int64_t pos = onset;
  std::int64_t candidate = onset;
  bool voiced_seen = false;
  std::int64_t quiet = 0;
  // Walks back in 20 ms frames of 320 samples; the one that reaches the lower bound may be
  // shorter.
  while (pos > lower) {
    const std::int64_t start = std::max(pos - 320, lower);
    const double rms = frame_rms(ring.view(static_cast<double>(start), static_cast<double>(pos)));
    if (rms >= level) {
      voiced_seen = true;
      candidate = start;
      quiet = 0;
    } else if (!voiced_seen) {
      // Too much quiet before any voiced frame means the onset has no earlier speech attached, so
      // only the padding is used.
      if (++quiet > gap_frames) return static_cast<std::uint64_t>(earliest);
    } else {
      // Once voice is found, quiet frames are still taken in up to the gap. With the default of 8
      // frames, the ninth quiet one in a row stops the search and the start stays 8 frames ahead
      // of the voice.
      if (++quiet > gap_frames) break;
      candidate = start;
    }
    pos = start;
  }
  if (!voiced_seen) return static_cast<std::uint64_t>(earliest);
  // The padding goes on top of the found start but may not pass the lookback limit or the oldest
  // sample held.
  return static_cast<std::uint64_t>(std::max(candidate - pad, lower));
}

}  // namespace quorin
