// Speed of the Gemma model on MLX's CPU backend at the real widths (3840 wide,
// 16 heads, MLP 15360, random 4-bit codes) with six layers (five sliding, one
// full, the 40:8 mix of the 48-layer model), beside llama.cpp on a Q4_0 GGUF of
// the same widths and layer count, and the machine's read bandwidth in the same
// run. Each figure is also given scaled to the full depth of 48 layers
// ("tok/s@48"): six layers' step time times eight, which slightly overstates
// the per-step cost outside the layers. The model folders are written on
// request: cmake --build <dir> --target quorin_bench_gemma_models. Also the
// 10240 x 2560 4-bit product through MLX's own operation and through ours, read
// from memory, as a share of the read bandwidth.
#include "tests/brain/gemma/gemma_model_fixture.h"

#include "brain/api/mlx_support.h"

#include "bench/support/bare_llama.h"
#include "bench/support/memory_read.h"

#include <benchmark/benchmark.h>
#include <llama.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace mx = mlx::core;
using quorin::GemmaModel;
using quorin::GemmaTestAccess;

constexpr int kLayers = 6;
constexpr double kDepthScale = 48.0 / kLayers;
constexpr int kContext = 128;
constexpr int kDecodeTokens = 16;

std::vector<std::int32_t> prompt(int n) {
  std::mt19937 random(5);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
  for (auto& id : ids) id = static_cast<std::int32_t>(random() % 200000);
  return ids;
}

struct Gemma {
  std::unique_ptr<GemmaModel> model;
  double layer_bytes = 0;  // weight bytes of the six blocks, read once per step
  Gemma() {
    std::vector<std::int32_t> rows(64);
    for (int i = 0; i < 64; ++i) rows[static_cast<std::size_t>(i)] = i;
    model = GemmaTestAccess::model(QUORIN_BENCH_GEMMA, rows, 4096);
    for (const auto& b : model->blocks()) {
      for (std::size_t i = 0; i < b.projections.size(); ++i) {
        if (b.full && i == 2) continue;  // the value projection is the key projection
        const auto& p = b.projections[i];
        layer_bytes += static_cast<double>(p.weight.nbytes() + p.scales.nbytes() + p.biases.nbytes());
      }
    }
  }
};

Gemma& gemma() {
  static Gemma g;
  return g;
}

void report(benchmark::State& state, double tokens, double bytes_per_step, double steps) {
  state.counters["tok/s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
  state.counters["tok/s@48"] = benchmark::Counter(tokens / kDepthScale, benchmark::Counter::kIsRate);
  if (bytes_per_step > 0) {
    state.counters["weightGB/s"] = benchmark::Counter(steps * bytes_per_step / 1e9, benchmark::Counter::kIsRate);
  }
}

void GemmaDecode(benchmark::State& state) {
  Gemma& g = gemma();
  const std::vector<std::int32_t> ids = prompt(kContext + kDecodeTokens);
  g.model->reset();
  g.model->step(ids.data(), kContext, true);
  const GemmaModel::Snapshot start = g.model->snapshot();
  for (auto _ : state) {
    g.model->restore(start);
    for (int i = 0; i < kDecodeTokens; ++i) {
      benchmark::DoNotOptimize(g.model->step(&ids[static_cast<std::size_t>(kContext + i)], 1, true));
    }
  }
  const double steps = static_cast<double>(state.iterations()) * kDecodeTokens;
  report(state, steps, g.layer_bytes, steps);
}
BENCHMARK(GemmaDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void GemmaPrefill512(benchmark::State& state) {
  Gemma& g = gemma();
  const std::vector<std::int32_t> ids = prompt(512);
  for (auto _ : state) {
    g.model->reset();
    benchmark::DoNotOptimize(g.model->step(ids.data(), 512, true));
  }
  report(state, static_cast<double>(state.iterations()) * 512, 0, 0);
}
BENCHMARK(GemmaPrefill512)->Unit(benchmark::kMillisecond)->UseRealTime();

// llama.cpp's own decode loop on the GGUF of the same widths.
quorin::bench::BareLlama& llama(int threads) {
  return quorin::bench::bare_llama(QUORIN_BENCH_GGUF_SAME_WIDTHS, threads, {});
}

void LlamaDecode(benchmark::State& state) {
  quorin::bench::BareLlama& l = llama(static_cast<int>(state.range(0)));
  const std::vector<std::int32_t> ids = prompt(kContext + kDecodeTokens);
  const auto token = [&ids](std::int32_t at) { return ids[static_cast<std::size_t>(at)]; };
  for (auto _ : state) {
    llama_memory_clear(llama_get_memory(l.context()), false);
    state.PauseTiming();
    l.decode(token, 0, kContext, false);
    state.ResumeTiming();
    for (int i = 0; i < kDecodeTokens; ++i) l.decode(token, kContext + i, 1, false);
  }
  const double steps = static_cast<double>(state.iterations()) * kDecodeTokens;
  // Weight bytes read per token: the whole file less the token table.
  const double bytes = static_cast<double>(llama_model_size(l.model())) -
                       262144.0 * 3840.0 * 18.0 / 32.0;
  report(state, steps, bytes, steps);
}
BENCHMARK(LlamaDecode)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void LlamaPrefill512(benchmark::State& state) {
  quorin::bench::BareLlama& l = llama(static_cast<int>(state.range(0)));
  const std::vector<std::int32_t> ids = prompt(512);
  const auto token = [&ids](std::int32_t at) { return ids[static_cast<std::size_t>(at)]; };
  for (auto _ : state) {
    llama_memory_clear(llama_get_memory(l.context()), false);
    l.decode(token, 0, 512, false);
    llama_synchronize(l.context());
  }
  report(state, static_cast<double>(state.iterations()) * 512, 0, 0);
}
BENCHMARK(LlamaPrefill512)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 10240 x 2560 product at 4 bits (the E4B MLP's shape) for one row: MLX's
// own quantized_matmul (range 0 = 1) against ours (range 0 = 0), per activation
// type (range 1: 0 float32, 1 bfloat16, 2 float16). Each call takes the next of
// 72 such matrices (1 GiB in all, more than the last-level cache), so the
// weights come from memory as in a decode step; range 2 is the products per
// evaluation (1, or 8 as a decode step's graph holds many). GB/s counts the
// weight bytes;
// "of_bandwidth" is that over the read bandwidth on 8 threads in the same run.
void QuantizedProduct10240x2560(benchmark::State& state) {
  const bool ours = state.range(0) == 0;
  const mx::Dtype types[] = {mx::float32, mx::bfloat16, mx::float16};
  const mx::Dtype act = types[state.range(1)];
  const int n = 10240, k = 2560, count = 72;
  static std::vector<std::array<mx::array, 3>> tables;
  if (tables.empty()) {
    for (int i = 0; i < count; ++i) {
      mx::array w = mx::view(mx::random::bits({n, k / 8}, 4, mx::random::key(static_cast<std::uint64_t>(i))), mx::uint32);
      mx::array s = mx::astype(mx::random::uniform(mx::array(0.001f), mx::array(0.02f), {n, k / 64}), mx::bfloat16);
      mx::array b = mx::astype(mx::random::uniform(mx::array(-0.1f), mx::array(0.0f), {n, k / 64}), mx::bfloat16);
      mx::eval({w, s, b});
      tables.push_back({w, s, b});
    }
  }
  mx::array x = mx::astype(mx::random::normal({1, k}), act);
  mx::eval(x);
  const int per_eval = static_cast<int>(state.range(2));
  std::size_t at = 0;
  for (auto _ : state) {
    std::vector<mx::array> ys;
    for (int i = 0; i < per_eval; ++i) {
      const auto& [w, s, b] = tables[at++ % tables.size()];
      ys.push_back(ours ? quorin::brain::quantized_product(x, w, s, b)
                        : mx::quantized_matmul(x, w, s, b, true, 64, 4, "affine"));
    }
    mx::eval(ys);
  }
  const auto& t = tables.front();
  const double bytes = per_eval * static_cast<double>(t[0].nbytes() + t[1].nbytes() + t[2].nbytes());
  const double gbs = static_cast<double>(state.iterations()) * bytes / 1e9;
  state.counters["GB/s"] = benchmark::Counter(gbs, benchmark::Counter::kIsRate);
  state.counters["of_bandwidth"] =
      benchmark::Counter(gbs / quorin::bench::read_bandwidth_gbs(), benchmark::Counter::kIsRate);
}
BENCHMARK(QuantizedProduct10240x2560)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The read bandwidth of the machine, measured in the same run.
void MemoryRead(benchmark::State& state) { quorin::bench::measure_memory_read(state, (1ull << 30)); }
BENCHMARK(MemoryRead)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
