/*
 * Samples are clamped, scaled and ramped into one reused buffer, which PcmAdapter passes to the
 * consumer slice by slice, so a returned span holds its values only until the next convert().
 */
#include "tts/pcm_output.h"

#include <cmath>
#include <stdexcept>

namespace quorin::pocket {

std::span<const std::int16_t> PcmScratch::convert(const float* x, std::size_t n) {
  if (n > kPcmScratchSamples) throw std::length_error("Pocket PCM scratch exceeded");
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN sample is silence: a decoder fault must not reach the speaker at full scale.
    const float in = std::isnan(x[i]) ? 0.0f : x[i];
    const float v = std::min(in, 1.0f);
    // Both ends scale to 32767, so -32768 never appears.
    const float y = v > -1.0f ? v * 32767.0f : -32767.0f;
    double value = std::nearbyint(static_cast<double>(y));
    if (ramp_ < kStreamRampSamples) {
      ++ramp_;
      // ramp_ is raised first, so sample 216 of the stream is halved (1000 becomes 500) and sample
      // 432 has full level.
      value = std::floor(static_cast<double>(ramp_) / static_cast<double>(kStreamRampSamples) * value + 0.5);
    }
    samples_[i] = static_cast<std::int16_t>(value);
  }
  return {samples_, n};
}

bool PcmAdapter::operator()(const float* samples, std::size_t count) {
  if (cancel_.load(std::memory_order_acquire)) {
    result_.stopped = true;
    return false;
  }
  try {
    for (std::size_t at = 0; at < count; at += kPcmScratchSamples) {
      if (cancel_.load(std::memory_order_acquire)) {
        result_.stopped = true;
        return false;
      }
      const std::size_t n = std::min(kPcmScratchSamples, count - at);
      if (!consumer_(scratch_.convert(samples + at, n))) {
        result_.stopped = true;
        return false;
      }
      result_.samples += static_cast<std::int64_t>(n);
      result_.chunks += 1;
    }
  } catch (...) {
    // The exception is kept for the owner of error_, and result_.stopped is left as it was, which
    // tells a failure from a stop.
    error_ = std::current_exception();
    return false;
  }
  return true;
}

}  // namespace quorin::pocket
