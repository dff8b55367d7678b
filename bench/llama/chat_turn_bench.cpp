// Time to the first reply token of a chat turn on the llama.cpp back end with
// the system prefix already stored ("sys" warm) against the same turn when
// the system prefix must be fed first (cold: a system text the cache has not
// seen). Both run in the same program on the same model; the ratio is what the
// prefix cache saves. QUORIN_BENCH_GGUF names the model (default: the 4B-class
// random-weight file of the quorin_bench_gguf target; the tiny test fixture
// works too).
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_session.h"
#include "brain/llama/llama_text_model.h"
#include "brain/llama/policy.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorin;
using namespace quorin::llama;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kCapacity = 4096;
const std::uint32_t kEos[] = {1, 106};

std::string model_path() {
  const char* path = std::getenv("QUORIN_BENCH_GGUF");
  return path && *path ? path : QUORIN_BENCH_GGUF;
}

// A system prompt of about 1,500 tokens (the fixture vocabulary has few merges).
std::string system_text(int variant) {
  std::string text = "You are Quorin " + std::to_string(variant) + ", a small companion who lives in a jar.";
  while (text.size() < 1500) text += " Speak briefly, kindly and in the present; keep the jar in mind.";
  return text;
}

struct Rig {
  Rig() {
    setenv("QUORIN_LLAMA_THREADS", "4", 1);
    LlamaContext::Settings s;
    s.model_path = model_path();
    s.capacity = kCapacity;
    s.device = "cpu";
    s.warm_up = true;
    s.on_text = [](std::string_view) {};
    context = std::make_unique<LlamaContext>(std::move(s));
    model = std::make_unique<LlamaTextModel>(*context, -1);
    GemmaTokenizer tokenizer(std::string(QUORIN_LLAMA_FIXTURES) + "/tokenizer.json");
    std::vector<std::uint32_t> rows;
    for (std::uint32_t id = 300; id < 400; ++id) rows.push_back(id);
    const std::uint32_t tone = rows.front();
    policy = std::make_unique<Policy>(rows.data(), rows.size(), nullptr, 0, &tone, 1, 0.0);
    session = std::make_unique<Session>(*model, nullptr, *policy, std::move(tokenizer), kEos, 2, system_text(0), 24,
                                        8, 1ull << 50, 0);
  }
  std::unique_ptr<LlamaContext> context;
  std::unique_ptr<LlamaTextModel> model;
  std::unique_ptr<Policy> policy;
  std::unique_ptr<Session> session;
};

Rig& rig() {
  static Rig held;
  return held;
}

Session::Chat turn() {
  Session::Chat chat;
  chat.turn = "Hello there, how is the jar today?";
  chat.keep = false;
  chat.max_tokens = 2;
  chat.fixed_seed = true;
  chat.seed = 1;
  return chat;
}

// Milliseconds from `start` to the turn's first text piece.
double first_token_ms(Session& session, Clock::time_point start) {
  double first = -1;
  session.chat(turn(), [&](Session::Event event, std::string_view, const Session::Reply&) {
    if (event == Session::Event::piece && first < 0) {
      first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return true;
  });
  return first;
}

void BM_FirstTokenWarmSys(benchmark::State& state) {
  Session& session = *rig().session;
  {
    std::lock_guard<std::mutex> lock(session.mutex());
    session.compact(0, true, system_text(0));
  }
  for (auto _ : state) {
    const double ms = first_token_ms(session, Clock::now());
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["prefix_tokens"] = static_cast<double>(session.cache().covered("sys"));
}

void BM_FirstTokenColdSys(benchmark::State& state) {
  Session& session = *rig().session;
  int variant = 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(session.mutex());
      session.compact(0, true, system_text(variant++));  // a text the cache has not seen
    }
    const double ms = first_token_ms(session, start);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["prefix_tokens"] = static_cast<double>(session.cache().covered("sys"));
}

BENCHMARK(BM_FirstTokenWarmSys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FirstTokenColdSys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
