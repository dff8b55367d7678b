// One 20 ms microphone packet and one loopback tick through the voice session, as a
// fraction of the packet's 20 ms, against the voice-activity probe alone on the same
// frames (its two staggered streams are the bulk of the per-packet work).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "voice/session/native_voice_session.h"

namespace {

// Alternating 2 s of voiced packets and 1 s of silence, so turns open and close.
std::vector<std::vector<std::uint8_t>> packets() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int k = 0; k < 500; ++k) {
    std::vector<std::uint8_t> p(656, 0);
    const std::uint32_t count = 320;
    std::memcpy(p.data() + 12, &count, 4);
    const bool voiced = k % 150 < 100;
    for (int i = 0; i < 320; ++i) {
      const double t = (k * 320 + i) / 16000.0;
      const auto v = static_cast<std::int16_t>(voiced ? 6000 * std::sin(2 * M_PI * 180 * t) : 0);
      std::memcpy(p.data() + 16 + 2 * i, &v, 2);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<const quorin::SileroModel> silero() {
  std::mt19937 gen(3);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> w(quorin::SileroModel::kWeightCount);
  for (float& v : w) v = d(gen);
  return std::make_shared<const quorin::SileroModel>(std::move(w));
}

void BM_SessionPacketAndTick(benchmark::State& state) {
  const auto all = packets();
  quorin::NativeVoiceSession session(
      "bench", [](std::string_view) {},
      [](const quorin::QwenJob&, const std::atomic<bool>*) {
        quorin::QwenTranscription t;
        t.text = "Turn on the lights.";
        return t;
      },
      [](const quorin::audio::AudioBlock&, const std::atomic<bool>*) { return std::optional<float>(0.9f); },
      "smart-turn", silero(), nullptr);
  double now = 1000;
  session.hello("{}", now);
  session.command(R"({"type":"start_audio"})", now);
  std::size_t k = 0;
  for (auto _ : state) {
    now += 20;
    const auto& p = all[k++ % all.size()];
    session.push_audio(p.data(), p.size(), now);
    session.tick(now);
  }
  state.counters["real_time_fraction"] =
      benchmark::Counter(state.iterations() * 0.020, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SessionPacketAndTick)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProbeAlonePerFrame(benchmark::State& state) {
  quorin::NativeVoiceProbe probe(silero());
  std::vector<float> frame(320);
  double now = 1000;
  std::size_t k = 0;
  for (auto _ : state) {
    now += 20;
    for (int i = 0; i < 320; ++i) frame[i] = static_cast<float>(0.18 * std::sin(2 * M_PI * 180 * (k * 320 + i) / 16000.0));
    ++k;
    probe.feed(frame.data(), frame.size(), now);
  }
}
BENCHMARK(BM_ProbeAlonePerFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
