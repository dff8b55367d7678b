// 128-band log-mel spectrogram of 16 kHz mono PCM for the audio encoder: 25 ms
// periodic Hann frames every 10 ms, centred and reflected, a 512-point FFT,
// Slaney mel filters, log10 floored 8 decades under the peak, rescaled.
// Every buffer is sized at construction; compute allocates nothing and spreads
// the frames over the shared CPU pool, so a caller waits for a split running there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorin {

struct LogMelView {
  const float* data = nullptr;  // 128 rows (mel bands) of `frames` values
  std::size_t frames = 0;
};

class LogMelExtractor {
 public:
  static constexpr std::size_t kMelBands = 128;
  static constexpr std::size_t kHop = 160;

  // Capacity in samples, 160 to 19,200,000: std::invalid_argument "Invalid feature capacity".
  explicit LogMelExtractor(std::uint64_t capacity);
  ~LogMelExtractor();
  LogMelExtractor(const LogMelExtractor&) = delete;
  LogMelExtractor& operator=(const LogMelExtractor&) = delete;

  std::uint64_t capacity() const;
  // n / 160 frames, band-major; valid until the next call. Throws
  // std::length_error "Feature input exceeds capacity" and
  // std::invalid_argument "Missing feature audio".
  LogMelView compute(const float* samples, std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin
