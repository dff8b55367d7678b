// The bounded ring of PCM chunks from the speech worker's thread to the speech
// controller: producers wait for free slots, the consumer never waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quorin::pocket {

inline constexpr std::size_t kChunkSamples = 1920;
inline constexpr std::uint64_t kMaxQueueCapacity = 1024;

// The identity of one reply's audio stream; epoch 0 means none.
struct StreamKey {
  std::uint64_t epoch = 0;
  std::uint64_t reply = 0;
  friend bool operator==(const StreamKey&, const StreamKey&) = default;
};

struct AudioChunk {
  enum Kind : std::int32_t { kAudio = 0, kDone = 1, kFailed = 2, kStart = 3 };

  // Everything of a chunk but its samples: what `pop` returns.
  struct Header {
    StreamKey stream;
    std::uint64_t segment = 0;
    std::uint64_t count = 0;  // samples; 0 for markers
    std::int32_t kind = kAudio;
  };

  std::uint64_t epoch = 0;
  std::uint64_t reply = 0;
  std::uint64_t segment = 0;
  std::uint64_t count = 0;
  std::int32_t kind = kAudio;
  std::int16_t samples[kChunkSamples];
};

class AudioQueue {
 public:
  // Throws std::invalid_argument "Invalid audio queue capacity" outside 1..1,024.
  explicit AudioQueue(std::uint64_t capacity);

  // Opens a new stream and drops every chunk of the previous one. Throws
  // std::logic_error "Audio queue is closed", std::overflow_error "Audio queue epoch exhausted".
  StreamKey begin(std::uint64_t reply);

  // Queues the samples as audio chunks of at most 1,920, waiting for room; false
  // when the stream was reset, replaced, finished or the queue closed.
  bool push_audio(const StreamKey& key, std::uint64_t segment, const std::int16_t* samples, std::size_t count);
  // Queues one marker (done, failed or start); a failed marker finishes the stream.
  bool push_marker(const StreamKey& key, std::uint64_t segment, std::int32_t kind);

  // The oldest chunk into `destination`, or nothing when empty; never waits.
  // Throws std::invalid_argument "Audio destination too small" below 1,920 samples.
  std::optional<AudioChunk::Header> pop(std::int16_t* destination, std::size_t capacity);

  // Empties the queue and closes the stream when `key` is the open one.
  void reset(const StreamKey& key);
  // For good: every waiting producer gives up, every later begin throws.
  void close();

  std::uint64_t capacity() const { return capacity_; }
  // Chunks held now (for tests and benchmarks).
  std::uint64_t size() const;

 private:
  bool full() const { return count_ == capacity_; }

  std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::vector<AudioChunk> slots_;
  std::uint64_t head_ = 0;
  std::uint64_t count_ = 0;
  StreamKey stream_;
  std::uint64_t last_epoch_ = 0;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace quorin::pocket
