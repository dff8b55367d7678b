// Decoding speed of the three Gemma decoders side by side on MLX's CPU backend:
// the target alone (also the E4B layout), the target with the speculative
// drafter, and the fallback decoder, each on the tiny test models (range 0),
// on random models of the E4B width (range 1: 2560 wide, MLP 10240; a
// six-layer full layout with its 1024-wide drafter, and a twelve-layer E4B
// layout whose first six layers own caches) and at full depth (range 2: a
// 34-layer full layout and the 42-layer E4B layout whose first 24 layers own
// caches; the drafter reads the target's last layer as a full-attention one,
// which a 34-layer layout does not end with, so speculation stays at range 1). Each decode figure comes with the weight
// bytes it reads per token and their rate as a share of the machine's read
// bandwidth on 8 threads, measured in the same run ("of_bandwidth"). At full
// depth every iteration also runs llama.cpp's own decode of a Q4_0 GGUF with
// the 34-layer widths on as many threads as the product pool has
// ("llama_tok/s"), and "vs_llama" is the Gemma decoder's rate over it. The two
// layouts read different weight bytes per token (the 42-layer E4B layout about 1.2x
// the 34-layer GGUF's), so "vs_llama_per_byte" sets the weight bytes read per second
// side by side: the GGUF's whole tensor size, its tied head included, per token.
// The host's bandwidth moves those rates by a fifth between runs, and the first
// step pays for a copy of the snapshot's caches, so at full depth "steady_vs_llama"
// also sets median single-token times side by side, the two decoders' steps taken
// in turn. For the E4B layout the same steps also go to a GGUF of its own depth (42
// layers at the same widths, "steady_vs_llama_same_depth"), which reads about the
// E4B layout's bytes a token: llama.cpp's loop on the model closest to ours.
// The tiny models are the test fixtures (build quorin_brain_gemma_tests first);
// the others are written on request:
// cmake --build <dir> --target quorin_bench_gemma_decoder_models (range 1)
// cmake --build <dir> --target quorin_bench_gemma_depth_models (range 2).
#include "brain/gemma/gemma_drafter.h"
#include "brain/gemma/gemma_e4b.h"
#include "brain/gemma/gemma_fallback.h"
#include "brain/gemma/gemma_policy.h"
#include "brain/gemma/gemma_speculative.h"
#include "tests/brain/gemma/gemma_model_fixture.h"

#include "bench/support/bare_llama.h"
#include "bench/support/memory_read.h"
#include "platform/cpu_pool.h"

#include <benchmark/benchmark.h>
#include <llama.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorin {

// Builds the drafter at the widths of a bench folder.
struct GemmaDrafterTestAccess {
  static std::unique_ptr<GemmaDrafter> drafter(const std::filesystem::path& folder, const GemmaDrafterDims& dims) {
    return std::unique_ptr<GemmaDrafter>(new GemmaDrafter(folder, dims));
  }
};

namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

constexpr int kContext = 128;
constexpr int kDecodeTokens = 16;

std::vector<std::int32_t> prompt(int n) {
  std::mt19937 random(5);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
  for (auto& id : ids) id = static_cast<std::int32_t>(random() % 200000);
  return ids;
}

std::vector<std::int32_t> first_rows(int n) {
  std::vector<std::int32_t> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = 1000 + i;
  return rows;
}

fs::path fixture(const char* name) { return fs::path(QUORIN_BINARY_DIR) / "fixtures" / name; }

struct Folders {
  fs::path target, drafter, e4b;
};

Folders folders(int which) {
  if (which == 0) return {fixture("gemma_tiny"), fixture("gemma_drafter_tiny"), fixture("gemma_e4b_tiny")};
  const fs::path root = fixture(which == 1 ? "gemma-decoders-bench" : "gemma-depth-bench");
  return {root / "target", root / "drafter", root / "e4b"};
}

fs::path depth_gguf() { return fixture("gemma-depth-bench") / "same-widths-q4_0.gguf"; }
fs::path same_depth_e4b_gguf() { return fixture("gemma-depth-bench") / "same-depth-e4b-q4_0.gguf"; }

// The CPU pool's size, which llama.cpp gets too.
int pool_threads() { return static_cast<int>(quorin::platform::CpuPool::shared().threads()); }

GemmaDrafterDims drafter_dims(const GemmaDims& target, int which) {
  GemmaDrafterDims d;
  d.backbone = target.hidden;
  d.kv_heads = target.kv_heads;
  d.head_dim = target.head_dim;
  d.global_head_dim = target.global_head_dim;
  d.sliding_window = target.sliding_window;
  if (which == 0) {
    d.hidden = 128;
    d.heads = 4;
    d.intermediate = 256;
  }
  return d;
}

double linear_bytes(const QuantizedLinear& p) {
  return static_cast<double>(p.weight.nbytes() + p.scales.nbytes() + p.biases.nbytes());
}

double head_bytes(GemmaModel& m) {
  const auto& t = m.vocabulary().tables();
  return static_cast<double>(t.weight.nbytes() + t.scales.nbytes() + t.biases.nbytes());
}

double block_bytes(const GemmaModel& m) {
  double bytes = 0;
  for (const GemmaBlock& b : m.blocks()) {
    for (std::size_t i = 0; i < b.projections.size(); ++i) {
      if (!(b.full && i == 2)) bytes += linear_bytes(b.projections[i]);  // a full block's value is its key
    }
  }
  return bytes;
}


// Plain figures from the decoding time measured around the decode loops
// themselves: tokens per second, weight bytes read per second, and that rate
// as a share of the read bandwidth.
void report(benchmark::State& state, double tokens, double bytes_per_token, double seconds,
            double llama_tokens = 0, double llama_seconds = 0) {
  const double rate = seconds > 0 ? tokens / seconds : 0;
  if (llama_seconds > 0) {
    const double llama_rate = llama_tokens / llama_seconds;
    const double llama_bytes = static_cast<double>(
        llama_model_size(quorin::bench::bare_llama(depth_gguf().string(), pool_threads(), {}).model()));
    state.counters["llama_tok/s"] = llama_rate;
    state.counters["vs_llama"] = rate / llama_rate;
    state.counters["llama_weightGB/s"] = llama_rate * llama_bytes / 1e9;
    state.counters["vs_llama_per_byte"] = rate * bytes_per_token / (llama_rate * llama_bytes);
  }
  state.counters["tok/s"] = rate;
  state.counters["weightGB/s"] = rate * bytes_per_token / 1e9;
  state.counters["of_bandwidth"] = rate * bytes_per_token / 1e9 / quorin::bench::read_bandwidth_gbs();
  state.counters["bandwidthGB/s"] = quorin::bench::read_bandwidth_gbs();
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// `l` with the prompt's first kContext of `ids` decoded afresh.
void prompt_into(quorin::bench::BareLlama& l, const std::vector<std::int32_t>& ids) {
  llama_memory_clear(llama_get_memory(l.context()), false);
  l.decode([&ids](std::int32_t at) { return ids[static_cast<std::size_t>(at)]; }, 0, kContext, false);
  llama_synchronize(l.context());
}

// llama.cpp at full depth after the prompt.
quorin::bench::BareLlama& llama_after_prompt(const std::vector<std::int32_t>& ids) {
  quorin::bench::BareLlama& l = quorin::bench::bare_llama(depth_gguf().string(), pool_threads(), {});
  prompt_into(l, ids);
  return l;
}

// llama.cpp's own loop at full depth: kDecodeTokens single-token decodes after
// the same prompt, timed; zero below full depth.
double llama_decode_seconds(int which) {
  if (which != 2) return 0;
  const auto ids = prompt(kContext + kDecodeTokens);
  const auto token = [&ids](std::int32_t at) { return ids[static_cast<std::size_t>(at)]; };
  quorin::bench::BareLlama& l = llama_after_prompt(ids);
  const auto t0 = Clock::now();
  for (int i = 0; i < kDecodeTokens; ++i) l.decode(token, kContext + i, 1, false);
  llama_synchronize(l.context());
  return since(t0);
}

// At full depth, single-token steps of ours (`step`) and of llama.cpp taken in turn
// after the same prompt, so that both meet the host as it is at that moment; their
// median times side by side.
// With `same_depth`, its steps join the turns too.
template <typename Step>
void report_steady(benchmark::State& state, Step step, quorin::bench::BareLlama* same_depth = nullptr) {
  constexpr int kSteadyTokens = 32;
  const auto ids = prompt(kContext + kSteadyTokens);
  const auto token = [&ids](std::int32_t at) { return ids[static_cast<std::size_t>(at)]; };
  quorin::bench::BareLlama& l = llama_after_prompt(ids);
  if (same_depth) prompt_into(*same_depth, ids);
  std::vector<double> ours, theirs, same;
  const auto llama_step = [&](quorin::bench::BareLlama& m, int i, std::vector<double>& times) {
    const auto t0 = Clock::now();
    m.decode(token, kContext + i, 1, false);
    llama_synchronize(m.context());
    times.push_back(since(t0));
  };
  for (int i = 0; i < kSteadyTokens; ++i) {
    const auto t0 = Clock::now();
    step();
    ours.push_back(since(t0));
    llama_step(l, i, theirs);
    if (same_depth) llama_step(*same_depth, i, same);
  }
  state.counters["steady_tok/s"] = 1.0 / median(ours);
  state.counters["steady_llama_tok/s"] = 1.0 / median(theirs);
  state.counters["steady_vs_llama"] = median(theirs) / median(ours);
  if (same_depth) {
    state.counters["steady_same_depth_llama_tok/s"] = 1.0 / median(same);
    state.counters["steady_vs_llama_same_depth"] = median(same) / median(ours);
    state.counters["same_depth_llama_GB"] = static_cast<double>(llama_model_size(same_depth->model())) / 1e9;
  }
}

std::unique_ptr<GemmaModel> target_model(int which) {
  const fs::path folder = folders(which).target;
  return GemmaTestAccess::model(folder, first_rows(64), 4096, GemmaTestAccess::dims_of(folder));
}

bool missing(benchmark::State& state, const fs::path& folder) {
  if (fs::exists(folder / "config.json") && (state.range(0) != 2 || fs::exists(depth_gguf()))) return false;
  state.SkipWithError(("missing " + folder.string()).c_str());
  return true;
}

mx::array free_mask() { return mx::zeros({262144}, mx::float32); }

std::uint32_t greedy(const mx::array& logits, const mx::array& mask) {
  return sample_token(mx::reshape(logits, {1, 262144}), mask, std::nullopt, 0.0).item<std::uint32_t>();
}

// The target alone: one step and the full head per token.
void TargetDecode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (missing(state, folders(which).target)) return;
  auto model = target_model(which);
  const auto ids = prompt(kContext);
  const mx::array mask = free_mask();
  model->step(ids.data(), kContext, true);
  const GemmaModel::Snapshot start = model->snapshot();
  double seconds = 0;
  double llama_seconds = 0;
  for (auto _ : state) {
    model->restore(start);
    std::int32_t t = ids.back();
    const auto t0 = Clock::now();
    for (int i = 0; i < kDecodeTokens; ++i) t = static_cast<std::int32_t>(greedy(model->full_logits(model->step(&t, 1, true)), mask));
    seconds += since(t0);
    llama_seconds += llama_decode_seconds(which);
  }
  const double tokens = static_cast<double>(state.iterations()) * kDecodeTokens;
  report(state, tokens, block_bytes(*model) + head_bytes(*model), seconds, tokens, llama_seconds);
  if (which == 2) {
    model->restore(start);
    std::int32_t t = ids.back();
    report_steady(state, [&] { t = static_cast<std::int32_t>(greedy(model->full_logits(model->step(&t, 1, true)), mask)); });
  }
}
BENCHMARK(TargetDecode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The E4B layout alone: every layer, the per-layer inputs and the reply head.
void E4bTargetDecode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (missing(state, folders(which).e4b)) return;
  auto model = GemmaTestAccess::model(folders(which).e4b, first_rows(64), 4096, GemmaTestAccess::e4b_dims_of(folders(which).e4b));
  const auto ids = prompt(kContext);
  const mx::array mask = free_mask();
  model->feed(ids.data(), kContext);
  const GemmaModel::Snapshot start = model->snapshot();
  double bytes = head_bytes(*model);
  const GemmaE4B& e = *model->e4b();
  for (const GemmaE4B::Layer& l : e.layers) {
    for (const QuantizedLinear* p : {&l.q_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj,
                                     &l.per_layer_input_gate, &l.per_layer_projection}) {
      bytes += linear_bytes(*p);
    }
    if (l.k_proj) bytes += linear_bytes(*l.k_proj) + linear_bytes(*l.v_proj);
  }
  bytes += linear_bytes(*e.per_layer_model_projection);
  double seconds = 0;
  double llama_seconds = 0;
  for (auto _ : state) {
    model->restore(start);
    std::int32_t t = ids.back();
    const auto t0 = Clock::now();
    for (int i = 0; i < kDecodeTokens; ++i) t = static_cast<std::int32_t>(greedy(model->full_logits(model->step(&t, 1, true)), mask));
    seconds += since(t0);
    llama_seconds += llama_decode_seconds(which);
  }
  const double tokens = static_cast<double>(state.iterations()) * kDecodeTokens;
  report(state, tokens, bytes, seconds, tokens, llama_seconds);
  state.counters["weight_GB"] = bytes / 1e9;
  if (which == 2) {
    model->restore(start);
    std::int32_t t = ids.back();
    // Held beside the 34-layer model that bare_llama keeps, since their steps alternate.
    std::unique_ptr<quorin::bench::BareLlama> same_depth;
    if (fs::exists(same_depth_e4b_gguf())) {
      same_depth = std::make_unique<quorin::bench::BareLlama>(same_depth_e4b_gguf().string(), pool_threads(),
                                                               quorin::bench::BareLlamaShape{});
    }
    report_steady(
        state, [&] { t = static_cast<std::int32_t>(greedy(model->full_logits(model->step(&t, 1, true)), mask)); },
        same_depth.get());
  }
}
BENCHMARK(E4bTargetDecode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The target with the random drafter: rounds until the reply holds the tokens.
void SpeculativeDecode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Folders f = folders(which);
  if (missing(state, f.target) || missing(state, f.drafter)) return;
  auto model = target_model(which);
  auto drafter = GemmaDrafterTestAccess::drafter(f.drafter, drafter_dims(model->dims(), which));
  const auto ids = prompt(kContext);
  const mx::array mask = free_mask();
  std::atomic<bool> cancel{false};
  double rounds = 0;
  double accepted = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model->reset();
    GemmaModel::MtpHandoff h = model->step_for_mtp(ids.data(), kContext, false);
    h.states = mx::slice(h.states, {0, kContext - 1, 0}, {1, kContext, model->hidden()});
    mx::eval(h.states);
    MtpKeys keys = split_mtp_key(mx::random::key(1));
    std::uint32_t last = greedy(model->verify_logits(h.states), mask);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    int produced = 1;
    while (produced < kDecodeTokens) {
      auto round = model->mtp_round(*drafter, h, last, mask, keys, kDecodeTokens - produced, cancel, 0.0);
      rounds += 1;
      accepted += round->accepted;
      produced += static_cast<int>(round->tokens.size());
      last = round->tokens.back();
      if (!round->handoff) break;
      h = *round->handoff;
    }
    seconds += since(t0);
  }
  double bytes = block_bytes(*model) + head_bytes(*model);
  for (const QuantizedLinear& p : drafter->projections) bytes += linear_bytes(p);
  for (const auto& l : drafter->layers) {
    for (const QuantizedLinear& p : l.projections) bytes += linear_bytes(p);
  }
  report(state, static_cast<double>(state.iterations()) * (kDecodeTokens - 1), bytes, seconds);
  state.counters["accepted"] = rounds > 0 ? accepted / rounds : 0;
}
BENCHMARK(SpeculativeDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fallback decoder: one dispatch per token over 64 listed rows.
void FallbackDecode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (missing(state, folders(which).target)) return;
  auto model = target_model(which);
  const std::vector<std::int32_t> rows = first_rows(64);
  GemmaFallback fallback(*model, rows);
  const auto ids = prompt(kContext);
  model->feed(ids.data(), kContext);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fallback.start(1000, kContext - 1, 3, 0.0f);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    for (int i = 0; i < kDecodeTokens; ++i) benchmark::DoNotOptimize(fallback.next_token());
    seconds += since(t0);
    state.PauseTiming();
    fallback.reset();
    state.ResumeTiming();
  }
  report(state, static_cast<double>(state.iterations()) * kDecodeTokens, block_bytes(*model), seconds);
}
BENCHMARK(FallbackDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void MemoryRead(benchmark::State& state) { quorin::bench::measure_memory_read(state, (1ull << 30)); }
BENCHMARK(MemoryRead)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorin
