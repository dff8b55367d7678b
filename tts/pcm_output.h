// The engine's float audio on its way to the caller as 16-bit PCM: the fixed
// conversion scratch with its start-of-stream ramp, and the adapter that hands
// converted slices to the consumer, counting them and watching the cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <span>

#include "tts/engine.h"

namespace quorin::pocket {

inline constexpr std::size_t kPcmScratchSamples = 65536;
inline constexpr std::uint64_t kStreamRampSamples = 432;  // 18 ms

class PcmScratch {
 public:
  // Rounds to the nearest 16-bit value (NaN becomes silence); the first 432
  // samples of a stream rise linearly. Throws std::length_error "Pocket PCM
  // scratch exceeded" above 65,536 samples.
  std::span<const std::int16_t> convert(const float* samples, std::size_t count);
  void restart() { ramp_ = 0; }
  std::uint64_t ramp() const { return ramp_; }

 private:
  std::int16_t samples_[kPcmScratchSamples] = {};
  std::uint64_t ramp_ = 0;
};

class PcmAdapter {
 public:
  PcmAdapter(const std::atomic<bool>& cancel, Engine::Result& result, PcmScratch& scratch,
             const Engine::Consumer& consumer, std::exception_ptr& error)
      : cancel_(cancel), result_(result), scratch_(scratch), consumer_(consumer), error_(error) {}

  // True when every sample was accepted; false when the stream must stop.
  bool operator()(const float* samples, std::size_t count);

 private:
  const std::atomic<bool>& cancel_;
  Engine::Result& result_;
  PcmScratch& scratch_;
  const Engine::Consumer& consumer_;
  std::exception_ptr& error_;
};

}  // namespace quorin::pocket
