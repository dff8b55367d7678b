// The Pocket model operators at the sizes the speech models run them (flow
// model: 16 heads of 64 over a 1,000-step cache, one query; decoder: 8 heads of
// 64; decoder convolutions of 512 channels over a 15-frame batch), each next to
// its bound in the same run: the memory stream of the cache the attention
// reads, or one OpenBLAS product of the same size for the convolutions. Then
// the per-call cost of our ONNX Runtime layer over the runtime's own Run.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "platform/blas.h"
#include "tts/custom_ops.h"
#include "tts/pocket_runtime.h"
#include "tts/session.h"

namespace {

using namespace quorin::pocket;

std::vector<float> random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

OpShape shape(std::vector<std::int64_t> d) { return OpShape::of(d, "rank"); }


struct Sink {
  std::vector<float> a, b;
  OpOutput output() {
    return [this](std::size_t i, std::span<const std::int64_t> d) {
      std::size_t n = 1;
      for (auto x : d) n *= static_cast<std::size_t>(x);
      auto& v = i == 0 ? a : b;
      v.resize(n);
      return v.data();
    };
  }
};

constexpr std::int64_t kC = 1000, kD = 64;

// Reading every byte of a buffer once: the bound of an operator that must read it.
void stream_read(benchmark::State& state, const std::vector<float>& data) {
  for (auto _ : state) {
    // Independent lanes, so the adds keep up with memory rather than with each other.
    float lanes[16] = {};
    const std::size_t whole = data.size() / 16 * 16;
    for (std::size_t i = 0; i < whole; i += 16) {
      for (int l = 0; l < 16; ++l) lanes[l] += data[i + l];
    }
    benchmark::DoNotOptimize(lanes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size() * 4));
}

void BM_AttentionTail(benchmark::State& state) {
  quorin::platform::blas_on_caller_thread();  // as inside the runtime's threads
  const std::int64_t H = 16, n = state.range(0);
  const auto q = random(H * kD, 1), cache = random(2 * kC * H * kD, 2), nk = random(H * kD, 3), nv = random(H * kD, 4);
  const std::vector<std::int64_t> len = {n};
  const std::vector<float> scale = {0.125f}, mask(static_cast<std::size_t>(n + 1), 0.0f);
  Sink sink;
  OpScratch scratch;
  const auto out = sink.output();
  for (auto _ : state) {
    attention_tail({q.data(), shape({1, H, 1, kD})}, {cache.data(), shape({2, 1, kC, H, kD})},
                   {nk.data(), shape({1, 1, 1, H, kD})}, {nv.data(), shape({1, 1, 1, H, kD})},
                   {len.data(), shape({1})}, {scale.data(), shape({1})}, {mask.data(), shape({n + 1})}, out, scratch);
    benchmark::DoNotOptimize(sink.a.data());
  }
  state.SetBytesProcessed(state.iterations() * 2 * n * H * kD * 4);
}
BENCHMARK(BM_AttentionTail)->Arg(100)->Arg(999)->UseRealTime();

void BM_AttentionTailBound(benchmark::State& state) {
  stream_read(state, random(static_cast<std::size_t>(2 * state.range(0) * 16 * kD), 5));
}
BENCHMARK(BM_AttentionTailBound)->Arg(100)->Arg(999);

void BM_DecoderAttentionTail(benchmark::State& state) {
  quorin::platform::blas_on_caller_thread();  // as inside the runtime's threads
  const std::int64_t H = 8, Q = state.range(0);
  const auto q = random(H * Q * kD, 1), cache = random(2 * H * kC * kD, 2);
  const auto nk = random(H * Q * kD, 3), nv = random(H * Q * kD, 4);
  std::vector<std::int64_t> index(static_cast<std::size_t>(H * Q * kD));
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int64_t>((i / kD) % kC);
  const std::vector<float> scale = {0.125f}, mask(kC, 0.0f);
  Sink sink;
  OpScratch scratch;
  const auto out = sink.output();
  for (auto _ : state) {
    decoder_attention_tail({q.data(), shape({1, H, Q, kD})}, {cache.data(), shape({2, 1, H, kC, kD})},
                           {nk.data(), shape({1, H, Q, kD})}, {nv.data(), shape({1, H, Q, kD})},
                           {index.data(), shape({1, H, Q, kD})}, {scale.data(), shape({1})},
                           {mask.data(), shape({kC})}, out, scratch);
    benchmark::DoNotOptimize(sink.a.data());
  }
  state.SetBytesProcessed(state.iterations() * 2 * H * kC * kD * 4);
}
BENCHMARK(BM_DecoderAttentionTail)->Arg(1)->Arg(15)->UseRealTime();

void BM_DecoderAttentionTailBound(benchmark::State& state) {
  stream_read(state, random(static_cast<std::size_t>(2 * 8 * kC * kD), 6));
}
BENCHMARK(BM_DecoderAttentionTailBound);

// The same multiply-adds as one OpenBLAS product: M x K times K x N.
void gemm_bound(benchmark::State& state, int m, int n, int k, int repeats) {
  quorin::platform::blas_on_caller_thread();  // as inside the runtime's threads
  const auto a = random(static_cast<std::size_t>(m) * k, 7), b = random(static_cast<std::size_t>(k) * n, 8);
  std::vector<float> c(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    for (int r = 0; r < repeats; ++r) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(),
                  n);
    }
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * m * n * k * repeats, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

void BM_ConvTranspose(benchmark::State& state) {
  quorin::platform::blas_on_caller_thread();  // as inside the runtime's threads
  const std::int64_t Ci = 512, O = 256, S = 8, T = 15;
  const auto x = random(Ci * T, 1), now = random(S * Ci * O, 2), next = random(S * Ci * O, 3);
  const auto bias = random(O, 4), st = random(O * S, 5);
  Sink sink;
  OpScratch scratch;
  const auto out = sink.output();
  for (auto _ : state) {
    decoder_conv_transpose_overlap({x.data(), shape({1, Ci, T})}, {now.data(), shape({S, Ci, O})},
                                   {next.data(), shape({S, Ci, O})}, {bias.data(), shape({O})},
                                   {st.data(), shape({1, O, S})}, out, scratch);
    benchmark::DoNotOptimize(sink.a.data());
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * 2 * S * T * O * Ci, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ConvTranspose)->UseRealTime();
void BM_ConvTransposeBound(benchmark::State& state) { gemm_bound(state, 15, 256, 512, 16); }
BENCHMARK(BM_ConvTransposeBound)->UseRealTime();

void BM_AccelConv(benchmark::State& state) {
  quorin::platform::blas_on_caller_thread();  // as inside the runtime's threads
  const bool elu = state.range(0) != 0;
  const std::int64_t Cin = 512, Cout = 512, K = 3, Tin = 17;
  const auto x = random(Cin * Tin, 1), w = random(K * Cout * Cin, 2), bias = random(Cout, 3);
  Sink sink;
  OpScratch scratch;
  const auto out = sink.output();
  for (auto _ : state) {
    accel_conv({x.data(), shape({1, Cin, Tin})}, {w.data(), shape({K, Cout, Cin})}, {bias.data(), shape({Cout})}, elu,
               out, scratch);
    benchmark::DoNotOptimize(sink.a.data());
  }
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * K * Cout * Cin * (Tin - K + 1),
                                                benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_AccelConv)->Arg(0)->Arg(1)->UseRealTime();
void BM_AccelConvBound(benchmark::State& state) { gemm_bound(state, 512, 15, 512, 3); }
BENCHMARK(BM_AccelConvBound)->UseRealTime();

// Per-call cost of our layer: run_session (names, output handles, stage timer)
// against the runtime's bare Run on the same session and tensors.
struct TinySession {
  std::unique_ptr<Session> session;
  std::vector<float> x, w, bias;
  quorin::platform::ort::MemoryInfo memory = pocket_api().cpu_memory();
  std::vector<quorin::platform::ort::Value> inputs;
  std::vector<const OrtValue*> raw;
  TinySession() {
    auto options = pocket_api().session_options(quorin::platform::ort::SessionConfig{});
    register_pocket_ops(options);
    session = std::make_unique<Session>(QUORIN_POCKET_FIXTURES "/ops_accel_conv.onnx", options, "accel_conv");
    x = random(5 * 16, 1);
    w = random(3 * 7 * 5, 2);
    bias = random(7, 3);
    const std::int64_t xd[3] = {1, 5, 16}, wd[3] = {3, 7, 5}, bd[1] = {7};
    inputs.push_back(pocket_api().float_tensor(memory, x.data(), x.size(), xd));
    inputs.push_back(pocket_api().float_tensor(memory, w.data(), w.size(), wd));
    inputs.push_back(pocket_api().float_tensor(memory, bias.data(), bias.size(), bd));
    for (auto& v : inputs) raw.push_back(v.get());
  }
};

void BM_RunSessionLayer(benchmark::State& state) {
  TinySession tiny;
  for (auto _ : state) benchmark::DoNotOptimize(run_session(*tiny.session, tiny.raw));
}
BENCHMARK(BM_RunSessionLayer);

void BM_RunSessionBare(benchmark::State& state) {
  TinySession tiny;
  const OrtApi* api = &pocket_api().table();
  for (auto _ : state) {
    OrtValue* out = nullptr;
    OrtStatus* status = api->Run(tiny.session->handle.get(), nullptr, tiny.session->input_name_ptrs.data(),
                                 tiny.raw.data(), 3, tiny.session->output_name_ptrs.data(), 1, &out);
    if (status != nullptr) api->ReleaseStatus(status);
    api->ReleaseValue(out);
  }
}
BENCHMARK(BM_RunSessionBare);

}  // namespace
