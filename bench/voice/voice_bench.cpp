// Per-frame cost of the energy detector and of the acoustic evidence over a
// 20-minute recording (the longest stretch evidence accepts), and the cost of
// stitching the largest transcripts the recognition state admits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "voice/detect/energy_vad.h"
#include "voice/text/transcript_stitch.h"
#include "voice/turn/acoustic_evidence.h"

namespace {

constexpr std::size_t kFrame = 320;
constexpr std::size_t kTwentyMinutes = 19200000;

// Alternating seconds of voiced pulses, noise and near-silence, so every branch
// of the evidence walk is taken.
const std::vector<float>& recording() {
  static const std::vector<float> pcm = [] {
    std::vector<float> out(kTwentyMinutes);
    std::mt19937 gen(42);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::size_t second = k / 16000;
      const double t = static_cast<double>(k % 107);
      switch (second % 3) {
        case 0:
          out[k] = static_cast<float>(0.3 * std::exp(-t / 60.0) * std::sin(2 * M_PI * 500 * t / 16000));
          break;
        case 1:
          out[k] = static_cast<float>((gen() / 4294967296.0 * 2 - 1) * 0.15);
          break;
        default:
          out[k] = static_cast<float>((gen() / 4294967296.0 * 2 - 1) * 0.002);
          break;
      }
    }
    return out;
  }();
  return pcm;
}

void BM_EnergyDetectorPerFrame(benchmark::State& state) {
  const std::vector<float>& pcm = recording();
  const std::size_t frames = pcm.size() / kFrame;
  for (auto _ : state) {
    quorin::EnergyVad vad;
    std::uint64_t speech = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const float* x = pcm.data() + f * kFrame;
      double sum = 0;
      for (std::size_t k = 0; k < kFrame; ++k) sum += static_cast<double>(x[k]) * x[k];
      speech += vad.step(std::sqrt(sum / kFrame)).speech;
    }
    benchmark::DoNotOptimize(speech);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_EnergyDetectorPerFrame)->Unit(benchmark::kMillisecond);

void BM_EvidencePerFrame(benchmark::State& state) {
  const std::vector<float>& pcm = recording();
  const bool voicing = state.range(0) != 0;
  for (auto _ : state) {
    const quorin::PcmEvidence e = quorin::pcm_evidence(pcm, {}, voicing, 0.02, 0.0);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (pcm.size() / kFrame)));
}
BENCHMARK(BM_EvidencePerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Two 64 KiB transcripts of long, nearly equal words: every fuzzy comparison
// runs its edit distance to the end. Arg 0: three 21,000-byte words a side;
// arg 1: forty-eight 1,300-byte words a side (many overlap candidates).
void BM_StitchLongestTranscripts(benchmark::State& state) {
  const bool many = state.range(0) != 0;
  const auto mode = static_cast<quorin::StitchMode>(state.range(1));
  const std::size_t words = many ? 48 : 3;
  const std::string body(many ? 1300 : 21000, 'a');
  std::string earlier;
  std::string newer;
  for (std::size_t i = 0; i < words; ++i) {
    earlier += "q" + body + std::to_string(i % 10) + " ";
    newer += "r" + body + std::to_string((i + 1) % 10) + " ";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorin::stitch_transcripts(earlier, newer, mode, 0));
  }
}
BENCHMARK(BM_StitchLongestTranscripts)
    ->Args({0, 0})
    ->Args({0, 2})
    ->Args({1, 0})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
