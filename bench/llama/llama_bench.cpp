// The llama.cpp back end's hot paths against their bounds in the same run:
// - decode with llama.cpp's threads held either way (the context's own, or an
//   attached pool polling or asleep between graphs), quiet and beside a spinning
//   process;
// - decode (one token per step, its logits read) and prefill (512-token
//   batches) of LlamaTextModel against a bare llama_decode loop over the same
//   GGUF and thread count; the ratio is the back end's overhead;
// - the machine's read bandwidth over the same thread count, against which
//   decode's weight bytes per token give its share of the memory limit;
// - one grammar-constrained draw over 262,144 candidates, against the
//   generator's held draw whose own choice the grammar allows (one candidate
//   asked) and a plain draw over the same logits.
// QUORIN_BENCH_GGUF names the model (default: the 4B-class random-weight file
// that the quorin_bench_gguf target writes).
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_text_model.h"
#include "brain/llama/policy.h"
#include "brain/llama/sampler.h"
#include "brain/llama/target_generation.h"

#include "bench/support/bare_llama.h"
#include "bench/support/memory_read.h"
#include "bench/support/spinner.h"

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace quorin::llama;

constexpr std::int32_t kCapacity = 4096;
constexpr std::int32_t kDecodeTokens = 16;

std::string model_path() {
  const char* path = std::getenv("QUORIN_BENCH_GGUF");
  return path && *path ? path : QUORIN_BENCH_GGUF;
}

std::uint32_t token_at(std::int32_t i) { return static_cast<std::uint32_t>(1000 + (i * 7919) % 200000); }

// The back end's context and text model at a thread count, built once per count.
struct Backend {
  explicit Backend(int threads) {
    setenv("QUORIN_LLAMA_THREADS", std::to_string(threads).c_str(), 1);
    LlamaContext::Settings s;
    s.model_path = model_path();
    s.capacity = kCapacity;
    s.device = "cpu";
    s.warm_up = true;
    s.on_text = [](std::string_view) {};
    context = std::make_unique<LlamaContext>(std::move(s));
    model = std::make_unique<LlamaTextModel>(*context, -1);
  }
  std::unique_ptr<LlamaContext> context;
  std::unique_ptr<LlamaTextModel> model;
};

Backend& backend(int threads) {
  static std::unique_ptr<Backend> held;
  static int held_threads = -1;
  if (held_threads != threads) {
    held.reset();
    held = std::make_unique<Backend>(threads);
    held_threads = threads;
  }
  return *held;
}

// A bare llama.cpp context on the same model file with the same shape and threads.
quorin::bench::BareLlama& bare(int threads) {
  return quorin::bench::bare_llama(model_path(), threads, {kCapacity + 4096, 3, true});
}

void report(benchmark::State& state, double tokens, std::uint64_t weight_bytes) {
  state.counters["tok/s"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate);
  state.counters["weightGB/s"] =
      benchmark::Counter(tokens * static_cast<double>(weight_bytes) / 1e9, benchmark::Counter::kIsRate);
}

// The bare loop's decode steps after a 64-token prompt that is not timed.
void bare_decode_after_prompt(benchmark::State& state, quorin::bench::BareLlama& b) {
  for (auto _ : state) {
    state.PauseTiming();  // the prompt before the measured steps
    llama_memory_clear(llama_get_memory(b.context()), false);
    b.decode(token_at, 0, 64, false);
    llama_synchronize(b.context());
    state.ResumeTiming();
    for (std::int32_t i = 0; i < kDecodeTokens; ++i) {
      b.decode(token_at, 64 + i, 1, true);
      benchmark::DoNotOptimize(llama_get_logits_ith(b.context(), -1)[0]);
    }
  }
}

void BM_BareDecode(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  quorin::bench::BareLlama& b = bare(threads);
  bare_decode_after_prompt(state, b);
  report(state, static_cast<double>(state.iterations()) * kDecodeTokens, llama_model_size(b.model()));
}

// llama.cpp's two ways to hold its threads, on the bare loop: the context's own (range 1
// = -1: threads started and ended for every graph) or an attached pool whose threads poll
// for the next graph at that level (0: asleep between graphs, as the back end runs; 50:
// the library's default). Quiet or beside one spinning process (range 2).
void BM_BareDecodePolling(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int poll = static_cast<int>(state.range(1));
  quorin::bench::BareLlama& b = bare(threads);
  // Each pool lives as long as the program: the CPU back end keeps the last pool it ran
  // on and pauses it when the next graph runs on another, freed or not.
  static std::map<std::pair<int, int>, ggml_threadpool*> pools;
  ggml_threadpool* pool = nullptr;
  if (poll >= 0) {
    ggml_threadpool*& kept = pools[{threads, poll}];
    if (!kept) {
      auto* reg = ggml_backend_dev_backend_reg(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
      auto* make = reinterpret_cast<decltype(&ggml_threadpool_new)>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
      ggml_threadpool_params params = ggml_threadpool_params_default(threads);
      params.poll = static_cast<uint32_t>(poll);
      kept = make(&params);
    }
    pool = kept;
    llama_attach_threadpool(b.context(), pool, pool);
  }
  quorin::bench::Spinner spinner(state.range(2) != 0 ? quorin::bench::last_allowed_cpu() : -1);
  bare_decode_after_prompt(state, b);
  if (pool) llama_detach_threadpool(b.context());
  report(state, static_cast<double>(state.iterations()) * kDecodeTokens, llama_model_size(b.model()));
}

// The back end's decode steps after a 64-token prompt that is not timed.
void decode_after_prompt(benchmark::State& state, Backend& b) {
  std::vector<std::uint32_t> prompt(64);
  for (std::int32_t i = 0; i < 64; ++i) prompt[i] = token_at(i);
  for (auto _ : state) {
    state.PauseTiming();  // the prompt before the measured steps
    b.model->reset();
    b.model->forward(prompt.data(), 64, 0);
    llama_synchronize(b.context->context());
    state.ResumeTiming();
    for (std::int32_t i = 0; i < kDecodeTokens; ++i) {
      const std::uint32_t token = token_at(64 + i);
      b.model->forward(&token, 1, 1);
      benchmark::DoNotOptimize(b.model->logits(-1)[0]);
    }
  }
}

void BM_TextModelDecode(benchmark::State& state) {
  Backend& b = backend(static_cast<int>(state.range(0)));
  decode_after_prompt(state, b);
  report(state, static_cast<double>(state.iterations()) * kDecodeTokens, llama_model_size(b.context->model()));
}

// The back end's decode, its threads fitted to the CPUs that are free, quiet and beside
// one spinning process (range 1) on the last CPU this process may use.
void BM_TextModelDecodeBusy(benchmark::State& state) {
  Backend& b = backend(static_cast<int>(state.range(0)));
  quorin::bench::Spinner spinner(state.range(1) != 0 ? quorin::bench::last_allowed_cpu() : -1);
  decode_after_prompt(state, b);
  state.counters["free_cpus"] = b.context->free_cpus();
  report(state, static_cast<double>(state.iterations()) * kDecodeTokens, llama_model_size(b.context->model()));
}

void BM_BarePrefill(benchmark::State& state) {
  quorin::bench::BareLlama& b = bare(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    llama_memory_clear(llama_get_memory(b.context()), false);
    b.decode(token_at, 0, 512, false);
    llama_synchronize(b.context());
  }
  report(state, static_cast<double>(state.iterations()) * 512, 0);
}

void BM_TextModelPrefill(benchmark::State& state) {
  Backend& b = backend(static_cast<int>(state.range(0)));
  std::vector<std::uint32_t> prompt(512);
  for (std::int32_t i = 0; i < 512; ++i) prompt[i] = token_at(i);
  for (auto _ : state) {
    b.model->reset();
    b.model->forward(prompt.data(), 512, 1);
    benchmark::DoNotOptimize(b.model->logits(-1)[0]);
  }
  report(state, static_cast<double>(state.iterations()) * 512, 0);
}

// The read bandwidth of the machine, measured in the same run.
void BM_MemoryRead(benchmark::State& state) { quorin::bench::measure_memory_read(state, (1ull << 31)); }

// The logits of the draw benchmarks: a ripple with one strong peak at the token
// "ACT:", which the action grammar allows first.
std::vector<float> draw_logits(const llama_vocab* vocab) {
  std::vector<float> logits(kVocabulary);
  for (std::int32_t i = 0; i < kVocabulary; ++i) logits[i] = std::sin(0.37f * static_cast<float>(i));
  for (llama_token id = 0; id < kVocabulary; ++id) {
    char piece[16];
    if (llama_token_to_piece(vocab, id, piece, sizeof piece, 0, true) == 4 && std::memcmp(piece, "ACT:", 4) == 0) {
      logits[static_cast<std::size_t>(id)] = 30.0f;
      return logits;
    }
  }
  std::abort();  // the fixture's vocabulary holds "ACT:" as one token
  return logits;
}

LlamaContext& tiny_context() {
  LlamaContext::Settings s;
  s.model_path = std::string(QUORIN_LLAMA_FIXTURES) + "/tiny.gguf";
  s.capacity = 64;
  s.device = "cpu";
  s.warm_up = false;
  static LlamaContext context(std::move(s));
  return context;
}

// One draw with the action grammar active: candidates, the grammar's pass, the
// filtered row and the block draw, as the generator does after "ACT:".
void BM_GrammarConstrainedDraw(benchmark::State& state) {
  const std::string grammar_text = action_grammar({});
  llama_sampler* grammar = llama_sampler_init_grammar(tiny_context().vocab(), grammar_text.c_str(), "root");
  std::vector<llama_token_data> candidates(kVocabulary);
  std::vector<float> filtered(kVocabulary);
  const std::vector<float> logits = draw_logits(tiny_context().vocab());
  Sampler sampler(kVocabulary);
  std::uint64_t draws = 0;
  for (auto _ : state) {
    for (std::int32_t i = 0; i < kVocabulary; ++i) candidates[i] = llama_token_data{i, logits[i], 0.0f};
    llama_token_data_array array{candidates.data(), static_cast<size_t>(kVocabulary), -1, false};
    llama_sampler_apply(grammar, &array);
    std::fill(filtered.begin(), filtered.end(), -INFINITY);
    for (size_t i = 0; i < array.size; ++i) filtered[array.data[i].id] = array.data[i].logit;
    benchmark::DoNotOptimize(sampler.draw(filtered.data(), nullptr, 1.0, draw_number(1, draws++)));
  }
  llama_sampler_free(grammar);
}

void BM_UnconstrainedDraw(benchmark::State& state) {
  const std::vector<float> logits = draw_logits(tiny_context().vocab());
  Sampler sampler(kVocabulary);
  std::uint64_t draws = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.draw(logits.data(), nullptr, 1.0, draw_number(1, draws++)));
}

// The generator's draw under an active grammar when its own choice is allowed:
// the plain draw, then the grammar asked about that one token.
void BM_HeldDrawAllowed(benchmark::State& state) {
  const std::vector<float> logits = draw_logits(tiny_context().vocab());
  const std::string grammar_text = action_grammar({});
  llama_sampler* grammar = llama_sampler_init_grammar(tiny_context().vocab(), grammar_text.c_str(), "root");
  Sampler sampler(kVocabulary);
  std::uint64_t draws = 0, refused = 0;
  for (auto _ : state) {
    const std::uint32_t token = sampler.draw(logits.data(), nullptr, 1.0, draw_number(1, draws++));
    llama_token_data one{static_cast<llama_token>(token), logits[token], 0.0f};
    llama_token_data_array array{&one, 1, -1, false};
    llama_sampler_apply(grammar, &array);
    if (one.logit == -INFINITY) ++refused;
    benchmark::DoNotOptimize(one);
  }
  state.counters["refused"] = static_cast<double>(refused);
  llama_sampler_free(grammar);
}

// What every chat turn pays to admit its generator before the first forward:
// the action grammar (lazy, waiting for its trigger) and the draw buffers.
void BM_GeneratorAdmission(benchmark::State& state) {
  static LlamaTextModel model(tiny_context(), -1);
  quorin::GemmaTokenizer tokenizer(std::string(QUORIN_LLAMA_FIXTURES) + "/tokenizer.json");
  std::vector<std::uint32_t> rows;
  for (std::uint32_t id = 300; id < 400; ++id) rows.push_back(id);
  Policy policy(rows.data(), rows.size(), nullptr, 0, rows.data(), 1, 0.0);
  const std::uint32_t eos[] = {1, 106};
  for (auto _ : state) {
    TargetGeneration::Setup setup(tokenizer);
    setup.model = &model;
    setup.policy = &policy;
    setup.eos = eos;
    setup.eos_count = 2;
    setup.limit = 160;
    setup.temperature = 0.7;
    TargetGeneration generation(std::move(setup));
    benchmark::DoNotOptimize(generation.has_grammar());
  }
}

BENCHMARK(BM_GeneratorAdmission)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryRead)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDecode)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDecodePolling)
    ->ArgNames({"threads", "poll", "spinner"})
    ->ArgsProduct({{1, 2, 4, 8}, {-1, 0, 50}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TextModelDecode)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextModelDecodeBusy)
    ->ArgNames({"threads", "spinner"})
    ->ArgsProduct({{2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BarePrefill)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextModelPrefill)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrammarConstrainedDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnconstrainedDraw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeldDrawAllowed)->Unit(benchmark::kMicrosecond);

}  // namespace
