// The voice models on one thread, as fractions of real time: one voice-activity
// inference per 32 ms chunk against a plain read of the weights it must touch, and
// one end-of-turn score per 8 s window against the runtime's bare run of the same
// model with the same bound tensors.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/ort_api.h"
#include "voice/detect/silero_model.h"
#include "voice/detect/smart_turn.h"

namespace {

std::shared_ptr<const quorin::SileroModel> silero() {
  static const auto model = [] {
    std::mt19937 gen(3);
    std::normal_distribution<float> d(0.0f, 0.05f);
    std::vector<float> w(quorin::SileroModel::kWeightCount);
    for (float& v : w) v = d(gen);
    return std::make_shared<const quorin::SileroModel>(std::move(w));
  }();
  return model;
}

std::vector<float> speech(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * i / 16000.0));
  return x;
}

void BM_SileroPerChunk(benchmark::State& state) {
  quorin::SileroStreams streams(silero(), 1);
  const std::vector<float> x = speech(512);
  for (auto _ : state) benchmark::DoNotOptimize(streams.infer(streams.stream(0), x.data()));
  state.counters["real_time_fraction"] =
      benchmark::Counter(state.iterations() * 0.032, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SileroPerChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bound: every weight is read once per inference; here they are copied once.
void BM_SileroWeightRead(benchmark::State& state) {
  const float* w = silero()->weights();
  std::vector<float> copy(quorin::SileroModel::kWeightCount);
  for (auto _ : state) {
    std::memcpy(copy.data(), w, copy.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SileroWeightRead)->Unit(benchmark::kMicrosecond);

std::string model_path() { return std::string(QUORIN_BINARY_DIR) + "/fixtures/voice/smart_turn.onnx"; }

void BM_SmartTurnFeaturesPer8s(benchmark::State& state) {
  quorin::SmartTurnFeatures features;
  const std::vector<float> x = speech(128000);
  for (auto _ : state) benchmark::DoNotOptimize(features.compute(x.data(), x.size()));
  state.counters["real_time_fraction"] =
      benchmark::Counter(state.iterations() * 8.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmartTurnFeaturesPer8s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmartTurnScorePer8s(benchmark::State& state) {
  quorin::SmartTurnModel model(model_path(), 1);
  const std::vector<float> x = speech(128000);
  for (auto _ : state) benchmark::DoNotOptimize(model.score(x.data(), x.size(), nullptr));
  state.counters["real_time_fraction"] =
      benchmark::Counter(state.iterations() * 8.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmartTurnScorePer8s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runtime's own run of the same model over bound input and output, no features.
void BM_SmartTurnBareRun(benchmark::State& state) {
  namespace ort = quorin::platform::ort;
  ort::Api api(24, "ONNX Runtime API 24 unavailable");
  ort::Env env = api.env(ORT_LOGGING_LEVEL_WARNING, "qn");
  ort::SessionOptions options = api.session_options({});
  ort::Session session = api.session(env, model_path(), options);
  ort::MemoryInfo memory = api.cpu_memory();
  std::vector<float> in(80 * 800, 0.25f);
  float out = 0;
  const std::array<int64_t, 3> in_shape{1, 80, 800};
  const std::array<int64_t, 2> out_shape{1, 1};
  ort::Value input = api.float_tensor(memory, in.data(), in.size(), in_shape);
  std::array<ort::Value, 1> outputs{api.float_tensor(memory, &out, 1, out_shape)};
  const char* in_names[] = {"input_features"};
  const char* out_names[] = {"logits"};
  const OrtValue* inputs[] = {input.get()};
  for (auto _ : state) {
    api.run(session, in_names, inputs, out_names, outputs);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SmartTurnBareRun)->Unit(benchmark::kMillisecond);

}  // namespace
