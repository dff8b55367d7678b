// Speech recognition front half at the production widths with random weights:
// log-mel features and the audio encoder for 8 s of audio, on 8 and on 2
// threads. "rt_fraction" is the time per call over the 8 s of audio.
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "asr/encoder/qwen_encoder.h"
#include "asr/frontend/log_mel_extractor.h"
#include "asr/kernels/cpu_kernel.h"

namespace {
namespace mx = mlx::core;

constexpr std::size_t kSamples = 8 * 16000;
constexpr double kAudioSeconds = 8.0;

const std::vector<float>& speech_like() {
  static const std::vector<float> pcm = [] {
    std::vector<float> out(kSamples);
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180.0 * t) * std::sin(2 * M_PI * 3.0 * t)) + noise(gen);
    }
    return out;
  }();
  return pcm;
}

void set_threads(int threads) {
  quorin::asr::set_kernel_threads(static_cast<unsigned>(threads));
}

std::unordered_map<std::string, mx::array> random_encoder_weights(const quorin::EncoderDims& d) {
  std::unordered_map<std::string, mx::array> w;
  std::uint64_t n = 3;
  auto put = [&](const std::string& name, mx::Shape shape, float scale) {
    w.insert_or_assign("audio_tower." + name,
                       mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(n++)));
  };
  const int c = d.stem_channels, m = d.d_model;
  put("conv2d1.weight", {c, 3, 3, 1}, 0.3f);
  put("conv2d2.weight", {c, 3, 3, c}, 1.0f / std::sqrt(9.0f * c));
  put("conv2d3.weight", {c, 3, 3, c}, 1.0f / std::sqrt(9.0f * c));
  for (int i = 1; i <= 3; ++i) put("conv2d" + std::to_string(i) + ".bias", {c}, 0.05f);
  put("conv_out.weight", {m, c * 16}, 1.0f / std::sqrt(16.0f * c));
  for (const char* n2 : {"ln_post.weight", "ln_post.bias", "proj1.bias"}) put(n2, {m}, 0.1f);
  put("proj1.weight", {m, m}, 1.0f / std::sqrt(static_cast<float>(m)));
  put("proj2.weight", {d.output_dim, m}, 1.0f / std::sqrt(static_cast<float>(m)));
  put("proj2.bias", {d.output_dim}, 0.05f);
  for (int i = 0; i < d.layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    for (const char* norm : {"self_attn_layer_norm", "final_layer_norm"}) {
      put(p + norm + ".weight", {m}, 0.1f);
      put(p + norm + ".bias", {m}, 0.1f);
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      put(p + "self_attn." + proj + ".weight", {m, m}, 1.0f / std::sqrt(static_cast<float>(m)));
      put(p + "self_attn." + proj + ".bias", {m}, 0.02f);
    }
    put(p + "fc1.weight", {d.ffn_dim, m}, 1.0f / std::sqrt(static_cast<float>(m)));
    put(p + "fc1.bias", {d.ffn_dim}, 0.02f);
    put(p + "fc2.weight", {m, d.ffn_dim}, 1.0f / std::sqrt(static_cast<float>(d.ffn_dim)));
    put(p + "fc2.bias", {m}, 0.02f);
  }
  return w;
}

quorin::QwenEncoder& production_encoder() {
  static std::unique_ptr<quorin::QwenEncoder> encoder = [] {
    const quorin::EncoderDims dims = quorin::EncoderDims::production(false);
    return std::make_unique<quorin::QwenEncoder>(random_encoder_weights(dims), dims, 3002);
  }();
  return *encoder;
}

void BM_LogMelFeatures(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  quorin::LogMelExtractor extractor(480320);
  const auto& pcm = speech_like();
  for (auto _ : state) benchmark::DoNotOptimize(extractor.compute(pcm.data(), pcm.size()).data);
  state.counters["rt_fraction"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EncoderForward(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  quorin::QwenEncoder& encoder = production_encoder();
  quorin::LogMelExtractor extractor(480320);
  const auto& pcm = speech_like();
  const quorin::LogMelView features = extractor.compute(pcm.data(), pcm.size());
  for (auto _ : state) {
    mx::array out = encoder.encode(features.data, features.frames, {});
    mx::eval(out);
  }
  state.counters["rt_fraction"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LogMelFeatures)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderForward)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
