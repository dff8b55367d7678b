// Time to the first streamed text and to the ninth word of a spoken reply
// through the exported brain::Response on the GGUF back end (kind 1), with the
// system prefix stored ("sys" warm) and after a reset to a system text the
// cache has not seen (cold: the reset's prefill counts). Bound in the same run:
// llama.cpp's bare decode loop feeding the tokens the turn had to compute plus
// one step, on the same model and threads. QUORIN_BENCH_GGUF names the model
// (default: the 4B-class random-weight file of the quorin_bench_gguf target).
#include "bench/support/bare_llama.h"
#include "brain/api/brain.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kThreads = 4;

std::string model_path() {
  const char* path = std::getenv("QUORIN_BENCH_GGUF");
  return path && *path ? path : QUORIN_BENCH_GGUF;
}

std::string tokenizer_path() { return std::string(QUORIN_LLAMA_FIXTURES) + "/tokenizer.json"; }

// The delivery-token rule makes the reply open with the tone " hello"; random
// weights then repeat their last token, so the reply is a run of words.
std::string system_text(int variant) {
  std::string text = "You are Quorin " + std::to_string(variant) +
                     ", a small companion who lives in a jar. Start every reply with exactly one delivery token:";
  while (text.size() < 1500) text += " Speak briefly, kindly and in the present; keep the jar in mind.";
  return text;
}

// Spaced words and letters, so the random weights answer in words.
std::vector<std::int32_t> word_rows() {
  std::ifstream file(tokenizer_path());
  const nlohmann::json vocab = nlohmann::json::parse(file)["model"]["vocab"];
  std::vector<std::int32_t> rows;
  for (const char* word : {"\xE2\x96\x81hello", "\xE2\x96\x81the", "\xE2\x96\x81jar", "\xE2\x96\x81there",
                           "\xE2\x96\x81Quorin", "\xE2\x96\x81is", "\xE2\x96\x81" "a", "\xE2\x96\x81", "meal",
                           "quiet", "return", "user"}) {
    rows.push_back(vocab.at(word).get<std::int32_t>());
  }
  for (char c = 'a'; c <= 'z'; ++c) rows.push_back(vocab.at(std::string(1, c)).get<std::int32_t>());
  for (char c = 'A'; c <= 'Z'; ++c) rows.push_back(vocab.at(std::string(1, c)).get<std::int32_t>());
  return rows;
}

struct Rig {
  Rig() {
    setenv("QUORIN_LLAMA_THREADS", std::to_string(kThreads).c_str(), 1);
    setenv("QUORIN_BRAIN_DEVICE", "cpu", 1);
    folder = fs::temp_directory_path() / ("quorin-response-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::create_symlink(model_path(), folder / "model.gguf");
    fs::create_symlink(tokenizer_path(), folder / "tokenizer.json");
    brain::Config config;
    config.kind = 1;
    config.model_dir = folder.string();
    config.prompt = system_text(0);
    config.rows = word_rows();
    config.tones = {config.rows.front()};
    config.eos = {1, 106};
    config.context_tokens = 4096;
    response = std::make_unique<brain::Response>(config, SpeechChunkOptions{170, 9, 4});
  }
  ~Rig() {
    response.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
  std::unique_ptr<brain::Response> response;
};

Rig& rig() {
  static Rig held;
  return held;
}

struct Timing {
  double first_ms = -1;
  double word9_ms = -1;
  std::uint64_t prompt = 0;
  std::uint64_t computed = 0;
};

std::size_t words(const std::u16string& text) {
  std::size_t count = 0;
  bool in_word = false;
  for (const char16_t c : text) {
    const bool space = c == u' ' || c == u'\n' || c == u'\t';
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

// Streams one reply, timing from `start`.
Timing reply(brain::Response& response, Clock::time_point start) {
  brain::Chat chat;
  chat.turn = "Hello there, how is the jar today?";
  chat.keep = false;
  chat.max_tokens = 32;
  chat.fixed_seed = true;
  chat.seed = 1;
  ResponseRequest request;
  request.text = u"Hello there, how is the jar today?";
  request.source_id = u"bench";
  Timing out;
  brain::Started started = response.start(std::move(request), std::move(chat));
  if (started.ticket == 0) throw std::runtime_error("reply did not start: " + started.error);
  for (;;) {
    brain::Progress progress = response.poll(u"");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (const ResponseItem& item : progress.items) {
      if (item.kind != kItemDelta) continue;
      if (out.first_ms < 0) out.first_ms = ms;
      if (out.word9_ms < 0 && words(item.whole_text) >= 9) {
        out.word9_ms = ms;
        response.abort();  // the rest of the reply is not timed
      }
    }
    if (progress.result) {
      out.prompt = progress.result->prompt_tokens;
      out.computed = progress.result->computed_tokens;
      response.complete(started.request_id);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Milliseconds to the ninth text piece of a free chat through the same
// response, its callback timing every piece on the worker thread. Random
// weights settle on one letter and seldom write nine words, so this is the
// per-token figure beside the streamed reply's ninth word.
double ninth_piece_ms(brain::Response& response) {
  brain::Chat chat;
  chat.turn = "Hello there, how is the jar today?";
  chat.keep = false;
  chat.max_tokens = 9;
  chat.fixed_seed = true;
  chat.seed = 1;
  const auto start = Clock::now();
  std::atomic<int> pieces{0};
  std::atomic<double> ninth{-1};
  const auto ticket = response.chat(std::move(chat), [&](std::uint64_t, brain::Event event, std::string_view,
                                                         const brain::ReplyView&) {
    if (event == brain::Event::piece && ++pieces == 9) {
      ninth = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return true;
  });
  if (ticket == 0) throw std::runtime_error("chat refused");
  while (!response.poll_chat()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return ninth.load();
}

// llama.cpp alone: `tokens` fed in 512-token steps and one more step.
double bare_ms(std::uint64_t tokens) {
  bench::BareLlama& bare = bench::bare_llama(model_path(), kThreads, {4096 + 4096, 1, true});
  llama_memory_clear(llama_get_memory(bare.context()), true);
  const auto start = Clock::now();
  const auto token_at = [](std::int32_t position) { return 1000 + position % 20000; };
  std::int32_t fed = 0;
  const std::int32_t total = static_cast<std::int32_t>(tokens);
  while (fed < total) {
    const std::int32_t n = std::min(512, total - fed);
    bare.decode(token_at, fed, n, false);
    fed += n;
  }
  bare.decode(token_at, fed, 1, false);
  llama_synchronize(bare.context());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, double first, double word9, double bound, double computed) {
  const double n = static_cast<double>(state.iterations());
  state.counters["piece9_ms"] = ninth_piece_ms(*rig().response);
  state.counters["first_ms"] = first / n;
  state.counters["word9_ms"] = word9 / n;
  state.counters["bare_ms"] = bound / n;
  state.counters["computed"] = computed / n;
  state.counters["first_over_bare"] = bound > 0 ? first / bound : 0;
}

void BM_ReplyWarmSys(benchmark::State& state) {
  brain::Response& response = *rig().response;
  reply(response, Clock::now());  // loads the model and stores "sys"
  double first = 0, word9 = 0, bound = 0, computed = 0;
  for (auto _ : state) {
    const Timing t = reply(response, Clock::now());
    state.SetIterationTime(t.first_ms / 1000.0);
    first += t.first_ms;
    word9 += t.word9_ms;
    computed += static_cast<double>(t.computed);
    bound += bare_ms(t.computed);
  }
  report(state, first, word9, bound, computed);
}

void BM_ReplyColdSys(benchmark::State& state) {
  brain::Response& response = *rig().response;
  int variant = 1;
  double first = 0, word9 = 0, bound = 0, computed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A reset to a text the cache has not seen feeds the system prefix again.
    if (response.reset(system_text(variant++)) == 0) throw std::runtime_error("reset refused");
    while (!response.poll_task()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Timing t = reply(response, start);
    state.SetIterationTime(t.first_ms / 1000.0);
    first += t.first_ms;
    word9 += t.word9_ms;
    computed += static_cast<double>(t.prompt);
    bound += bare_ms(t.prompt);  // cold: the whole prompt was fed, sys included
  }
  report(state, first, word9, bound, computed);
}

BENCHMARK(BM_ReplyWarmSys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReplyColdSys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
