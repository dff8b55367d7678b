// Overhead of moving synthesized audio from the speech worker to the
// controller's consumer, per 1,920-sample chunk: the audio queue alone (one
// thread), the whole controller path (worker thread, queue, drain, events), and
// the bound both must pay anyway, the two 3,840-byte copies of a chunk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tts/audio_queue.h"
#include "tts/response_speech.h"

namespace {

using quorin::pocket::AudioQueue;
using quorin::pocket::kChunkSamples;

constexpr std::size_t kChunksPerSegment = 512;

std::vector<std::int16_t> pcm(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i * 7);
  return out;
}

// The copies a chunk needs on its way: into its slot, out into the controller's buffer.
void BM_ChunkCopyBound(benchmark::State& state) {
  const auto source = pcm(kChunkSamples);
  std::vector<std::int16_t> slot(kChunkSamples), destination(kChunkSamples);
  for (auto _ : state) {
    std::memcpy(slot.data(), source.data(), kChunkSamples * 2);
    benchmark::ClobberMemory();
    std::memcpy(destination.data(), slot.data(), kChunkSamples * 2);
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChunkCopyBound);

// One push and one pop of a full chunk, uncontended.
void BM_QueuePushPop(benchmark::State& state) {
  AudioQueue queue(16);
  const auto key = queue.begin(1);
  const auto source = pcm(kChunkSamples);
  std::int16_t destination[kChunkSamples];
  for (auto _ : state) {
    queue.push_audio(key, 0, source.data(), kChunkSamples);
    benchmark::DoNotOptimize(queue.pop(destination, kChunkSamples));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushPop);

// An engine that has its audio ready: everything measured is the path around it.
class ReadyEngine final : public quorin::pocket::SpeechEngine {
 public:
  quorin::pocket::Engine::Result stream(const quorin::pocket::Engine::Request&,
                                        const quorin::pocket::Engine::Consumer& consumer,
                                        const std::atomic<bool>& cancel) override {
    quorin::pocket::Engine::Result result;
    for (std::size_t i = 0; i < kChunksPerSegment; ++i) {
      if (cancel.load(std::memory_order_acquire) || !consumer({audio_.data(), kChunkSamples})) {
        result.stopped = true;
        return result;
      }
      result.samples += kChunkSamples;
      ++result.chunks;
    }
    return result;
  }

 private:
  std::vector<std::int16_t> audio_ = pcm(kChunkSamples);
};

// Worker thread to consumer: one reply of one segment per iteration, drained
// on this thread as the transport thread would, without sleeping.
void BM_ControllerPerChunk(benchmark::State& state) {
  quorin::pocket::Worker::Options options;
  options.queue_capacity = static_cast<std::uint64_t>(state.range(0));
  options.engine_factory = [](const quorin::pocket::Engine::Settings&) {
    return std::unique_ptr<quorin::pocket::SpeechEngine>(new ReadyEngine());
  };
  quorin::pocket::ResponseSpeech speech(
      quorin::pocket::Policy::Settings{{"clip.wav"}, "clip.wav", "dramatic", true}, std::move(options));
  std::int64_t samples = 0;
  const quorin::pocket::ResponseSpeech::Consumer consumer = [&](const quorin::pocket::ResponseSpeech::Event& e) {
    samples += static_cast<std::int64_t>(e.count);
    if (e.pcm) benchmark::DoNotOptimize(e.pcm[e.count - 1]);
  };
  quorin::ResponseItem start;
  start.kind = quorin::kItemStarted;
  quorin::ResponseItem segment;
  segment.kind = quorin::kItemChunk;
  segment.text = u"Bench words.";
  const quorin::pocket::Policy::Options neutral;
  std::uint64_t reply = 0;
  for (auto _ : state) {
    start.request_id = segment.request_id = ++reply;
    speech.on_reply_event(start, neutral);
    speech.on_reply_event(segment, neutral);
    while (speech.in_flight()) speech.drain_events(consumer);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kChunksPerSegment));
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_ControllerPerChunk)->Arg(16)->Arg(1024)->UseRealTime();

}  // namespace
