// The most recent samples of one 16 kHz mono stream, addressed by absolute
// sample position (samples appended since the ring was made). One thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorin::audio {

// A ring read in time order; `second` is non-empty only when the range wraps.
// Valid until the next append.
struct PcmView {
  std::span<const float> first;
  std::span<const float> second;

  std::uint64_t size() const { return first.size() + second.size(); }
};

class PcmRingBuffer {
 public:
  explicit PcmRingBuffer(std::uint64_t capacity);

  // Throws std::invalid_argument "Audio append aliases ring storage",
  // std::overflow_error "Audio position overflow".
  void append(const float* samples, std::uint64_t count);

  // [from, to) cut to what the ring still holds. Throws std::invalid_argument
  // "Audio offsets must be finite integers", std::overflow_error
  // "Audio position exceeds reference integer range".
  PcmView view(double from, double to) const;

  std::uint64_t capacity() const { return storage_.size(); }
  std::uint64_t write_index() const { return write_index_; }
  std::uint64_t filled() const { return filled_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t oldest() const { return written_ - filled_; }

 private:
  std::vector<float> storage_;
  std::uint64_t write_index_ = 0;
  std::uint64_t filled_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace quorin::audio
