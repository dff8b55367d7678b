/*
 * Passes PCM chunks through a fixed ring guarded by one mutex, with producers sleeping on a
 * condition variable while the ring is full. begin hands out a key with a new epoch, and both push
 * methods compare their key with the open stream on entry and after each wait, so a producer left
 * over from a replaced stream drops out instead of mixing into the new one. begin, reset and close
 * discard queued chunks by zeroing the indices and wake all waiters so that they see the change.
 */
#include "tts/audio_queue.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quorin::pocket {

AudioQueue::AudioQueue(std::uint64_t capacity) : capacity_(capacity) {
  if (capacity == 0 || capacity > kMaxQueueCapacity) throw std::invalid_argument("Invalid audio queue capacity");
  slots_.resize(static_cast<std::size_t>(capacity));
}

StreamKey AudioQueue::begin(std::uint64_t reply) {
  std::lock_guard lock(mutex_);
  if (closed_) throw std::logic_error("Audio queue is closed");
  // Epochs are not reused, so an old key cannot match a later stream even when the reply number
  // repeats. Wrapping round would reach 0, which means no stream.
  if (last_epoch_ == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("Audio queue epoch exhausted");
  }
  ++last_epoch_;
  stream_ = StreamKey{last_epoch_, reply};
  finished_ = false;
  head_ = count_ = 0;
  space_.notify_all();
  return stream_;
}

bool AudioQueue::push_audio(const StreamKey& key, std::uint64_t segment, const std::int16_t* samples,
                            std::size_t count) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  // The idle stream_ is all zeros too, so without the epoch test a default key would match it.
  if (key.epoch == 0 || finished_ || key != stream_) return false;
  std::size_t done = 0;
  while (done < count) {
    if (closed_) return false;
    while (full()) {
      space_.wait(lock);
      if (closed_ || finished_ || stream_ != key) return false;
    }
    // For example, 4,000 samples go out as chunks of 1,920, 1,920 and 160.
    const std::size_t piece = std::min(kChunkSamples, count - done);
    AudioChunk& slot = slots_[static_cast<std::size_t>((head_ + count_) % capacity_)];
    slot.epoch = key.epoch;
    slot.reply = key.reply;
    slot.segment = segment;
    slot.count = piece;
    slot.kind = AudioChunk::kAudio;
    std::memcpy(slot.samples, samples + done, piece * sizeof(std::int16_t));
    ++count_;
    done += piece;
  }
  return true;
}

bool AudioQueue::push_marker(const StreamKey& key, std::uint64_t segment, std::int32_t kind) {
  std::unique_lock lock(mutex_);
  if (closed_ || key.epoch == 0) return false;
  for (;;) {
    if (finished_ || stream_ != key) return false;
    if (full()) {
      space_.wait(lock);
      if (closed_) return false;
      continue;
    }
    AudioChunk& slot = slots_[static_cast<std::size_t>((head_ + count_) % capacity_)];
    slot.epoch = key.epoch;
    slot.reply = key.reply;
    slot.segment = segment;
    slot.count = 0;
    slot.kind = kind;
    ++count_;
    // Only a failed marker ends the stream; after kDone the same key can still push.
    if (kind == AudioChunk::kFailed) finished_ = true;
    return true;
  }
}

std::optional<AudioChunk::Header> AudioQueue::pop(std::int16_t* destination, std::size_t capacity) {
  if (capacity < kChunkSamples) throw std::invalid_argument("Audio destination too small");
  std::lock_guard lock(mutex_);
  if (count_ == 0) return std::nullopt;
  const AudioChunk& slot = slots_[static_cast<std::size_t>(head_)];
  AudioChunk::Header header{StreamKey{slot.epoch, slot.reply}, slot.segment, slot.count, slot.kind};
  std::memcpy(destination, slot.samples, static_cast<std::size_t>(slot.count) * sizeof(std::int16_t));
  head_ = (head_ + 1) % capacity_;
  --count_;
  space_.notify_one();
  return header;
}

void AudioQueue::reset(const StreamKey& key) {
  std::lock_guard lock(mutex_);
  if (stream_ != key) return;
  finished_ = false;
  head_ = count_ = 0;
  stream_ = StreamKey{};
  space_.notify_all();
}

void AudioQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  head_ = count_ = 0;
  stream_ = StreamKey{};
  space_.notify_all();
}

std::uint64_t AudioQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace quorin::pocket
