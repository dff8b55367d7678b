/*
 * Copies a stretch of ring audio into a free slot and hands it out as a block that keeps the slot
 * taken while any copy of it lives. A slot is free exactly when its user count is zero: snapshot
 * claims one by moving the count from 0 to 1, block copies add one, and release takes one away.
 * Pool and blocks share ownership of the state, so a block stays readable after the pool object is
 * gone.
 */
#include "voice/audio/audio_buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorin::audio {

AudioBlock::AudioBlock(const AudioBlock& other)
    : pool_(other.pool_), slot_(other.slot_), sample_count_(other.sample_count_), offset_(other.offset_) {
  // The source block holds a count of its own, so the slot cannot become free while this one is
  // added.
  if (pool_) pool_->slots[slot_].users.fetch_add(1, std::memory_order_seq_cst);
}

AudioBlock::AudioBlock(AudioBlock&& other) noexcept
    : pool_(std::move(other.pool_)), slot_(other.slot_), sample_count_(other.sample_count_), offset_(other.offset_) {
  // The moved shared_ptr is left null, so the source's destructor releases nothing and the slot's
  // count passes over unchanged.
  other.slot_ = 0;
  other.sample_count_ = 0;
  other.offset_ = 0;
}

AudioBlock& AudioBlock::operator=(const AudioBlock& other) {
  if (this == &other) return *this;
  // The new slot is counted before the move assignment releases the old one, so a throwing copy
  // would leave this block as it was.
  AudioBlock copy(other);
  *this = std::move(copy);
  return *this;
}

AudioBlock& AudioBlock::operator=(AudioBlock&& other) noexcept {
  if (this == &other) return *this;
  // Must come before the fields are overwritten, since release finds the old slot through them.
  release();
  pool_ = std::move(other.pool_);
  slot_ = other.slot_;
  sample_count_ = other.sample_count_;
  offset_ = other.offset_;
  other.slot_ = 0;
  other.sample_count_ = 0;
  other.offset_ = 0;
  return *this;
}

AudioBlock::~AudioBlock() { release(); }

void AudioBlock::release() noexcept {
  if (!pool_) return;
  // The count drops before the pointer does, because the reset may destroy the slots.
  pool_->slots[slot_].users.fetch_sub(1, std::memory_order_seq_cst);
  pool_.reset();
  slot_ = 0;
  sample_count_ = 0;
  offset_ = 0;
}

const float* AudioBlock::samples() const {
  if (!pool_) return nullptr;
  return pool_->slots[slot_].samples.get() + offset_;
}

AudioBufferPool::AudioBufferPool(std::uint64_t slot_count, std::uint64_t slot_capacity) {
  constexpr std::uint64_t kMaxTotal = 4611686018427387903ull;  // 2^62 - 1
  // Dividing avoids an overflowing product, and the zero test ahead of it keeps the division
  // defined.
  if (slot_count == 0 || slot_capacity == 0 || slot_capacity > kMaxTotal / slot_count) {
    throw std::invalid_argument("Invalid audio pool capacity");
  }
  auto state = std::make_shared<pool_detail::State>();
  state->slots = std::make_unique<pool_detail::Slot[]>(slot_count);
  state->slot_count = slot_count;
  state->slot_capacity = slot_capacity;
  for (std::uint64_t i = 0; i < slot_count; ++i) {
    state->slots[i].samples = std::make_unique<float[]>(slot_capacity);  // value-initialised: zeros
  }
  state_ = std::move(state);
}

std::optional<AudioBlock> AudioBufferPool::snapshot(const PcmRingBuffer& source, std::uint64_t padding,
                                                    const PcmRingBuffer* padding_source, double from,
                                                    double to) {
  const PcmView v = source.view(from, to);
  const std::uint64_t len = v.size();
  const std::uint64_t capacity = state_->slot_capacity;
  // The first test keeps the subtraction from wrapping. With capacity 100, 90 samples and padding
  // 20, only 10 are left, so this throws before a slot is claimed.
  if (len > capacity || capacity - len < padding) {
    throw std::length_error("Audio snapshot exceeds pool capacity");
  }
  PcmView pad;
  if (padding > 0 && padding_source != nullptr) {
    const double newest = static_cast<double>(padding_source->written());
    pad = padding_source->view(newest - static_cast<double>(padding), newest);
  }

  std::uint64_t claimed = state_->slot_count;
  for (std::uint64_t i = 0; i < state_->slot_count; ++i) {
    std::int64_t expected = 0;
    if (state_->slots[i].users.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
      claimed = i;
      break;
    }
  }
  if (claimed == state_->slot_count) return std::nullopt;

  float* out = state_->slots[claimed].samples.get();
  // Empty spans may hold no pointer, which memcpy must never be given.
  if (!v.first.empty()) std::memcpy(out, v.first.data(), v.first.size() * sizeof(float));
  if (!v.second.empty()) std::memcpy(out + v.first.size(), v.second.data(), v.second.size() * sizeof(float));
  float* tail = out + len;
  if (pad.size() == 0) {
    std::fill(tail, tail + padding, 0.0f);
  } else {
    std::uint64_t written = 0;
    // A padding source that holds too little is repeated: 3 samples for a padding of 8 are copied
    // as 3, 3 and 2. The pad is not empty here, so each round makes progress.
    while (written < padding) {
      for (std::span<const float> part : {pad.first, pad.second}) {
        const std::uint64_t take = std::min<std::uint64_t>(part.size(), padding - written);
        if (take > 0) std::memcpy(tail + written, part.data(), take * sizeof(float));
        written += take;
        if (written == padding) break;
      }
    }
  }

  AudioBlock block;
  // The count of 1 set by the claim now belongs to this block, so nothing is added.
  block.pool_ = state_;
  block.slot_ = claimed;
  block.sample_count_ = len + padding;
  block.offset_ = 0;
  return block;
}

}  // namespace quorin::audio
