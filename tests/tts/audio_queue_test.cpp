// The audio queue between the speech worker and the controller: chunking,
// stream keys, the finished state after a failure, and producers that wait
// for room and give up when the stream goes away.
#include "tts/audio_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace {

using quorin::pocket::AudioChunk;
using quorin::pocket::AudioQueue;
using quorin::pocket::kChunkSamples;
using quorin::pocket::StreamKey;

// Fills a ramp in which each value below 30000 equals its own index, so a lost, repeated or
// swapped sample shows up when two buffers are compared. The modulus keeps values under the int16
// limit of 32767, so the cast cannot wrap.
std::vector<std::int16_t> samples(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i % 30000);
  return out;
}

// Drains the queue by popping until pop returns an empty optional. The one buffer is reused for
// each chunk, which is why its samples are copied out before the next pop; a marker has count 0
// and appends nothing.
std::vector<AudioChunk::Header> pop_all(AudioQueue& queue, std::vector<std::int16_t>* audio = nullptr) {
  std::vector<AudioChunk::Header> out;
  std::int16_t buffer[kChunkSamples];
  while (auto header = queue.pop(buffer, kChunkSamples)) {
    out.push_back(*header);
    if (audio) audio->insert(audio->end(), buffer, buffer + header->count);
  }
  return out;
}

TEST(AudioQueue, CapacityRange) {
  for (const std::uint64_t bad : {0ull, 1025ull}) {
    SCOPED_TRACE(bad);
    try {
      AudioQueue queue(bad);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid audio queue capacity");
    }
  }
  EXPECT_EQ(AudioQueue(1).capacity(), 1u);
  EXPECT_EQ(AudioQueue(1024).capacity(), 1024u);
}

TEST(AudioQueue, SplitsAudioIntoChunksAndFramesThem) {
  AudioQueue queue(16);
  const StreamKey key = queue.begin(7);
  EXPECT_EQ(key, (StreamKey{1, 7}));
  // With chunks of 1920 samples, 4000 splits into 1920 + 1920 + 160; only the last chunk is short.
  const auto pcm = samples(4000);
  ASSERT_TRUE(queue.push_marker(key, 3, AudioChunk::kStart));
  ASSERT_TRUE(queue.push_audio(key, 3, pcm.data(), pcm.size()));
  // An empty push succeeds but queues nothing: the drain below finds five chunks, not six.
  ASSERT_TRUE(queue.push_audio(key, 3, pcm.data(), 0));
  ASSERT_TRUE(queue.push_marker(key, 3, AudioChunk::kDone));

  std::vector<std::int16_t> audio;
  const auto chunks = pop_all(queue, &audio);
  ASSERT_EQ(chunks.size(), 5u);
  const std::vector<std::pair<std::int32_t, std::uint64_t>> expected = {
      {AudioChunk::kStart, 0}, {AudioChunk::kAudio, 1920}, {AudioChunk::kAudio, 1920}, {AudioChunk::kAudio, 160},
      {AudioChunk::kDone, 0}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].kind, expected[i].first) << i;
    EXPECT_EQ(chunks[i].count, expected[i].second) << i;
    EXPECT_EQ(chunks[i].stream, key);
    EXPECT_EQ(chunks[i].segment, 3u);
  }
  EXPECT_EQ(audio, pcm);

  // The queue is already drained here, so pop has to check the destination size before it looks
  // for a chunk; a destination one sample short throws even with nothing to copy.
  std::int16_t small[kChunkSamples - 1];
  try {
    queue.pop(small, kChunkSamples - 1);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Audio destination too small");
  }
}

TEST(AudioQueue, RefusesEveryKeyButTheOpenStream) {
  AudioQueue queue(4);
  const auto pcm = samples(10);
  EXPECT_FALSE(queue.push_audio(StreamKey{}, 0, pcm.data(), pcm.size()));
  const StreamKey first = queue.begin(1);
  ASSERT_TRUE(queue.push_audio(first, 0, pcm.data(), pcm.size()));
  // The same id is opened again, so the epoch is the only thing that tells a late push for the
  // first stream from one for the second.
  const StreamKey second = queue.begin(1);
  EXPECT_EQ(second.epoch, first.epoch + 1);
  EXPECT_EQ(queue.size(), 0u) << "begin drops the previous stream's chunks";
  EXPECT_FALSE(queue.push_audio(first, 0, pcm.data(), pcm.size()));
  EXPECT_FALSE(queue.push_marker(first, 0, AudioChunk::kDone));
  // Both halves of the key must match: this one has the open epoch with a foreign id, the next the
  // right id with epoch 0.
  EXPECT_FALSE(queue.push_audio(StreamKey{second.epoch, 2}, 0, pcm.data(), pcm.size()));
  EXPECT_FALSE(queue.push_marker(StreamKey{0, 1}, 0, AudioChunk::kDone));
  EXPECT_TRUE(queue.push_audio(second, 0, pcm.data(), pcm.size()));

  queue.reset(first);  // not the open stream: nothing happens
  EXPECT_EQ(queue.size(), 1u);
  queue.reset(second);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.push_audio(second, 0, pcm.data(), pcm.size()));
}

TEST(AudioQueue, FailedMarkerFinishesTheStream) {
  AudioQueue queue(8);
  const auto pcm = samples(10);
  StreamKey key = queue.begin(5);
  ASSERT_TRUE(queue.push_marker(key, 0, AudioChunk::kFailed));
  // One of eight slots is taken, so these refusals come from the finished state and not from a
  // full queue. A new begin, even with the same id, accepts audio again.
  EXPECT_FALSE(queue.push_audio(key, 0, pcm.data(), pcm.size()));
  EXPECT_FALSE(queue.push_marker(key, 0, AudioChunk::kDone));
  EXPECT_FALSE(queue.push_marker(key, 0, AudioChunk::kStart));
  key = queue.begin(5);
  EXPECT_TRUE(queue.push_audio(key, 0, pcm.data(), pcm.size()));
}

TEST(AudioQueue, ClosedForGood) {
  AudioQueue queue(2);
  const StreamKey key = queue.begin(1);
  const auto pcm = samples(10);
  queue.close();
  EXPECT_FALSE(queue.push_audio(key, 0, pcm.data(), pcm.size()));
  EXPECT_FALSE(queue.push_marker(key, 0, AudioChunk::kDone));
  try {
    queue.begin(2);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Audio queue is closed");
  }
}

// Each row starts from a full queue with one blocked push; release is the single action that
// should wake it, and answer tells whether the push found room or lost its stream.
struct WaitRow {
  const char* name;
  bool marker;                                                 // the waiting producer pushes a marker
  std::function<void(AudioQueue&, const StreamKey&)> release;  // what the controller does meanwhile
  bool answer;                                                 // the waiting push's answer
};

TEST(AudioQueue, WaitingProducerFollowsTheController) {
  const std::vector<WaitRow> rows = {
      {"pop_frees_a_slot", false,
       [](AudioQueue& q, const StreamKey&) {
         std::int16_t b[kChunkSamples];
         q.pop(b, kChunkSamples);
       },
       true},
      {"marker_after_pop", true,
       [](AudioQueue& q, const StreamKey&) {
         std::int16_t b[kChunkSamples];
         q.pop(b, kChunkSamples);
       },
       true},
      {"reset_of_the_stream", false, [](AudioQueue& q, const StreamKey& k) { q.reset(k); }, false},
      {"marker_after_reset", true, [](AudioQueue& q, const StreamKey& k) { q.reset(k); }, false},
      {"new_stream", false, [](AudioQueue& q, const StreamKey&) { q.begin(9); }, false},
      {"close", false, [](AudioQueue& q, const StreamKey&) { q.close(); }, false},
      {"marker_after_close", true, [](AudioQueue& q, const StreamKey&) { q.close(); }, false},
  };
  for (const WaitRow& row : rows) {
    SCOPED_TRACE(row.name);
    AudioQueue queue(2);
    const StreamKey key = queue.begin(1);
    const auto pcm = samples(2 * kChunkSamples);
    ASSERT_TRUE(queue.push_audio(key, 0, pcm.data(), pcm.size()));  // full now
    // launch::async forces a thread of its own. Under a deferred policy the push would start only
    // inside get(), and wait_for would report deferred instead of timeout.
    auto pushed = std::async(std::launch::async, [&] {
      return row.marker ? queue.push_marker(key, 0, AudioChunk::kDone) : queue.push_audio(key, 0, pcm.data(), 100);
    });
    // A non-fatal check, because release must still run: returning early would destroy the future,
    // whose destructor joins the thread, while the producer still waits on the full queue.
    EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the push waits";
    row.release(queue, key);
    EXPECT_EQ(pushed.get(), row.answer);
  }
}

}  // namespace
