/*
 * Keeps the newest samples in a circular vector and finds them again by absolute position. append
 * moves the write index, the fill count and the running total together, and view derives storage
 * indexes from all three. Views point straight into the storage and copy nothing.
 */
#include "voice/audio/pcm_ring_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quorin::audio {

namespace {
// Above this a double no longer tells every integer from its neighbour, so positions passed as
// doubles would become ambiguous.
constexpr double kMaxExactPosition = 9007199254740991.0;  // 2^53 - 1

bool is_integral(double value) { return std::isfinite(value) && std::floor(value) == value; }
}  // namespace

PcmRingBuffer::PcmRingBuffer(std::uint64_t capacity) : storage_(capacity, 0.0f) {}

void PcmRingBuffer::append(const float* src, std::uint64_t n) {
  if (n == 0) return;
  const float* begin = storage_.data();
  const float* end = begin + storage_.size();
  // Compared as integers: relational comparison of unrelated pointers is unspecified.
  const auto p = reinterpret_cast<std::uintptr_t>(src);
  if (!storage_.empty() && p >= reinterpret_cast<std::uintptr_t>(begin) &&
      p < reinterpret_cast<std::uintptr_t>(end)) {
    throw std::invalid_argument("Audio append aliases ring storage");
  }
  // Tested before anything is copied, so a throw leaves the ring unchanged.
  if (n > std::numeric_limits<std::uint64_t>::max() - written_) {
    throw std::overflow_error("Audio position overflow");
  }
  const std::uint64_t capacity = storage_.size();
  // Without storage only the position advances, and the modulo by capacity below is not reached.
  if (capacity == 0) {
    written_ += n;
    return;
  }
  // With capacity 8, write index 6 and 5 samples, 2 go to the end and 3 to the front, and the
  // index becomes 3.
  if (n < capacity) {
    const std::uint64_t head = std::min(capacity - write_index_, n);
    std::memcpy(storage_.data() + write_index_, src, head * sizeof(float));
    if (n > head) std::memcpy(storage_.data(), src + head, (n - head) * sizeof(float));
    write_index_ = (write_index_ + n) % capacity;
    filled_ = std::min(filled_ + n, capacity);
  } else {
    // Only the last `capacity` samples can survive, and index 0 then holds the oldest.
    std::memcpy(storage_.data(), src + (n - capacity), capacity * sizeof(float));
    write_index_ = 0;
    filled_ = capacity;
  }
  written_ += n;
}

PcmView PcmRingBuffer::view(double from, double to) const {
  if (!is_integral(from) || !is_integral(to)) {
    throw std::invalid_argument("Audio offsets must be finite integers");
  }
  if (written_ > static_cast<std::uint64_t>(kMaxExactPosition)) {
    throw std::overflow_error("Audio position exceeds reference integer range");
  }
  const double oldest_pos = static_cast<double>(written_ - filled_);
  const double newest_pos = static_cast<double>(written_);
  const double start_d = std::clamp(from, oldest_pos, newest_pos);
  // Clamping against the start turns a reversed range into an empty one.
  const double end_d = std::clamp(to, start_d, newest_pos);
  const auto start = static_cast<std::uint64_t>(start_d);
  const auto end = static_cast<std::uint64_t>(end_d);
  PcmView out;
  if (end == start) return out;
  // With capacity 8, write index 3 and 11 samples written, position 4 lies 7 back, at index 4.
  // Reading up to 11 takes 4 samples there and 3 from the front.
  const std::uint64_t capacity = storage_.size();
  // start >= written - filled, so written - start <= filled <= capacity.
  const std::uint64_t index = (write_index_ + capacity - (written_ - start)) % capacity;
  const std::uint64_t length = end - start;
  const std::uint64_t head = std::min(capacity - index, length);
  out.first = std::span<const float>(storage_.data() + index, head);
  out.second = std::span<const float>(storage_.data(), length - head);
  return out;
}

}  // namespace quorin::audio
