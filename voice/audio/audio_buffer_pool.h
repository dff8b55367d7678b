// A fixed pool of equally sized sample slots, claimed without a lock, and the
// read-only reference-counted block that carries one slot's samples across threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "voice/audio/pcm_ring_buffer.h"

namespace quorin::audio {

namespace pool_detail {

struct Slot {
  std::atomic<std::int64_t> users{0};
  std::unique_ptr<float[]> samples;
};

struct State {
  std::unique_ptr<Slot[]> slots;
  std::uint64_t slot_count = 0;
  std::uint64_t slot_capacity = 0;
};

}  // namespace pool_detail

class AudioBlock {
 public:
  AudioBlock() = default;
  AudioBlock(const AudioBlock& other);
  AudioBlock(AudioBlock&& other) noexcept;
  AudioBlock& operator=(const AudioBlock& other);
  AudioBlock& operator=(AudioBlock&& other) noexcept;
  ~AudioBlock();

  // Null for an empty block.
  const float* samples() const;
  std::uint64_t sample_count() const { return sample_count_; }
  std::uint64_t slot() const { return slot_; }
  std::uint64_t offset() const { return offset_; }
  bool has_pool() const { return pool_ != nullptr; }

 private:
  friend class AudioBufferPool;
  void release() noexcept;

  std::shared_ptr<pool_detail::State> pool_;
  std::uint64_t slot_ = 0;
  std::uint64_t sample_count_ = 0;
  std::uint64_t offset_ = 0;
};

class AudioBufferPool {
 public:
  // Throws std::invalid_argument "Invalid audio pool capacity".
  AudioBufferPool(std::uint64_t slot_count, std::uint64_t slot_capacity);

  // The source's view of [from, to) followed by `padding` samples: the newest
  // samples of `padding_source` repeated, or zeros. Empty when every slot is held.
  // Throws std::length_error "Audio snapshot exceeds pool capacity" and the
  // ring's view errors; a failure touches no slot.
  std::optional<AudioBlock> snapshot(const PcmRingBuffer& source, std::uint64_t padding,
                                     const PcmRingBuffer* padding_source, double from, double to);

  std::uint64_t slot_count() const { return state_->slot_count; }
  std::uint64_t slot_capacity() const { return state_->slot_capacity; }

 private:
  std::shared_ptr<pool_detail::State> state_;
};

}  // namespace quorin::audio
