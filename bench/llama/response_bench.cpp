// Time to the first streamed text and to the ninth word of a spoken reply on
// the GGUF back end (kind 1), through the streamed response the exported
// brain::Response holds: the worker, the hand-off ring and the reply filter.
// With the system prefix stored ("sys" warm) and after a reset to a system
// text the cache has not seen (cold: the reset's prefill counts).
//
// Bound in the same run: llama.cpp's bare decode loop on the same model and
// threads doing the work the turn cannot avoid: with the turn's reused prefix
// already in its cache (fed once, untimed), the tokens the turn computed in
// 512-token steps, then one step for each token drawn before the first text
// (its prefill and its steps are given apart, beside the turn's own).
//
// Beside the figure, where a warm turn's time goes, from the turn's own
// figures: the hand-off to the worker, prompt assembly with tokenization and
// the prefix lookup, the generator's setup, the snapshot restore, the prefill of the new part with
// the first draw, the decode steps and draws up to the first text, and the
// stream to the caller (after a cold reset, the hand-off includes the reset).
//
// QUORIN_BENCH_GGUF names the model (default: the 4B-class random-weight file
// of the quorin_bench_gguf target); a model folder with its own tokenizer.json
// and spec.json (the starter's) is read with those, its rows, tones and end
// ids. QUORIN_BENCH_THREADS sets the threads of both sides (default 4).
#include "bench/support/bare_llama.h"
#include "brain/api/backend_registry.h"
#include "brain/api/streamed_response.h"
#include "brain/llama/brain_adapters.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace quorin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int threads() {
  const char* text = std::getenv("QUORIN_BENCH_THREADS");
  int value = 4;
  if (text && *text) std::from_chars(text, text + std::strlen(text), value);
  return value;
}

std::string model_path() {
  const char* path = std::getenv("QUORIN_BENCH_GGUF");
  return path && *path ? path : QUORIN_BENCH_GGUF;
}

fs::path model_folder() { return fs::path(model_path()).parent_path(); }

// The model's own token lists when its folder has them; the fixture vocabulary's otherwise.
bool own_spec() { return fs::exists(model_folder() / "tokenizer.json") && fs::exists(model_folder() / "spec.json"); }

std::string tokenizer_path() {
  return own_spec() ? (model_folder() / "tokenizer.json").string()
                    : std::string(QUORIN_LLAMA_FIXTURES) + "/tokenizer.json";
}

// The delivery-token rule makes the reply open with a tone; random weights
// then repeat their last token, so the reply is a run of words.
std::string system_text(int variant) {
  std::string text = "You are Quorin " + std::to_string(variant) +
                     ", a small companion who lives in a jar. Start every reply with exactly one delivery token: "
                     "\xE2\x91\xA0 calm, \xE2\x91\xA1 glad, \xE2\x91\xA2 sad, then answer in a few plain words.";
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
    setenv("QUORIN_LLAMA_THREADS", std::to_string(threads()).c_str(), 1);
    setenv("QUORIN_BRAIN_DEVICE", "cpu", 1);
    folder = fs::temp_directory_path() / ("quorin-response-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::create_symlink(model_path(), folder / "model.gguf");
    fs::create_symlink(tokenizer_path(), folder / "tokenizer.json");
    brain::Config config;
    config.kind = 1;
    config.model_dir = folder.string();
    config.prompt = system_text(0);
    if (own_spec()) {
      std::ifstream file(model_folder() / "spec.json");
      const nlohmann::json spec = nlohmann::json::parse(file);
      config.rows = spec.at("rows").get<std::vector<std::int32_t>>();
      config.bans = spec.at("bans").get<std::vector<std::int32_t>>();
      config.tones = spec.at("tones").get<std::vector<std::int32_t>>();
      config.eos = spec.at("eos").get<std::vector<std::int32_t>>();
    } else {
      config.rows = word_rows();
      config.tones = {config.rows.front()};
      config.eos = {1, 106};
    }
    config.context_tokens = 4096;
    // What brain::Response builds for kind 1, kept here so the turn's figures can be read.
    response = std::make_unique<brain::StreamedResponse>(SpeechChunkOptions{170, 9, 4}, [&] {
      return brain::builtin_llama_backend()(config);
    });
    backend = dynamic_cast<llama::LlamaBackend*>(&response->worker());
    if (!backend) throw std::runtime_error("not the GGUF back end");
  }
  ~Rig() {
    response.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  llama::TargetGeneration::Stats stats() {
    llama::Session& session = backend->worker().runtime().session();
    std::lock_guard<std::mutex> lock(session.mutex());
    const auto stats = session.metrics();
    if (!stats) throw std::runtime_error("no turn figures");
    return *stats;
  }
  fs::path folder;
  std::unique_ptr<brain::StreamedResponse> response;
  llama::LlamaBackend* backend = nullptr;
};

Rig& rig() {
  static Rig held;
  return held;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Timing {
  double first_ms = -1;
  double word9_ms = -1;
  std::uint64_t prompt = 0;
  std::uint64_t reused = 0;
  std::uint64_t computed = 0;
  llama::TargetGeneration::Stats stats;
  Clock::time_point start;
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

brain::SessionChat turn_chat(std::int32_t max_tokens) {
  brain::SessionChat chat;
  chat.turn = "Hello there, how is the jar today?";
  chat.keep = false;
  chat.max_tokens = max_tokens;
  chat.fixed_seed = true;
  chat.seed = 1;
  return chat;
}

// Streams one reply, timing from `start`.
Timing reply(Rig& rig, Clock::time_point start) {
  brain::StreamedResponse& response = *rig.response;
  ResponseRequest request;
  request.text = u"Hello there, how is the jar today?";
  request.source_id = u"bench";
  Timing out;
  out.start = start;
  brain::StreamedResponse::Started started = response.start(std::move(request), turn_chat(32));
  if (started.ticket == 0) throw std::runtime_error("reply did not start");
  for (;;) {
    brain::StreamedResponse::Progress progress = response.poll(u"");
    const double ms = ms_between(start, Clock::now());
    for (const ResponseItem& item : progress.items) {
      if (item.kind != kItemDelta) continue;
      if (out.first_ms < 0) out.first_ms = ms;
      if (out.word9_ms < 0 && words(item.whole_text) >= 9) {
        out.word9_ms = ms;
        response.abort();  // the rest of the reply is not timed
      }
    }
    if (progress.error) std::rethrow_exception(progress.error);
    if (progress.result) {
      if (progress.result->error) std::rethrow_exception(progress.result->error);
      if (out.first_ms < 0) std::fprintf(stderr, "reply streamed no text: [%s]\n", progress.result->reply.text.c_str());
      out.prompt = progress.result->reply.prompt_tokens;
      out.reused = progress.result->reply.reused_tokens;
      out.computed = progress.result->reply.computed_tokens;
      response.complete(started.request_id);
      out.stats = rig.stats();
      return out;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Milliseconds to the ninth text piece of a free chat through the same
// worker, its callback timing every piece on the worker thread. Random
// weights settle on one letter and seldom write nine words, so this is the
// per-token figure beside the streamed reply's ninth word.
double ninth_piece_ms(Rig& rig) {
  brain::Backend& worker = rig.response->worker();
  const auto start = Clock::now();
  std::atomic<int> pieces{0};
  std::atomic<double> ninth{-1};
  const auto ticket = worker.submit(turn_chat(9), [&](std::uint64_t, std::int32_t event, std::string_view,
                                                      const brain::SessionReply&) {
    if (event == 1 && ++pieces == 9) ninth = ms_between(start, Clock::now());
    return true;
  });
  if (ticket == 0) throw std::runtime_error("chat refused");
  while (!worker.poll()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return ninth.load();
}

struct Bare {
  double prefill_ms = 0;
  double steps_ms = 0;
};

// llama.cpp alone: `prefix` tokens in its cache (fed untimed when they are not
// there yet), then `tokens` more in 512-token steps and `steps` single steps.
Bare bare_ms(std::uint64_t prefix, std::uint64_t tokens, std::uint64_t steps) {
  static std::int64_t held_prefix = -1;
  bench::BareLlama& bare = bench::bare_llama(model_path(), threads(), {4096 + 4096, 1, true});
  const auto token_at = [](std::int32_t position) { return 1000 + position % 20000; };
  const auto feed = [&](std::int32_t from, std::int32_t total) {
    for (std::int32_t fed = from; fed < total;) {
      const std::int32_t n = std::min(512, total - fed);
      bare.decode(token_at, fed, n, false);
      fed += n;
    }
  };
  const std::int32_t p = static_cast<std::int32_t>(prefix);
  if (held_prefix != p) {
    llama_memory_clear(llama_get_memory(bare.context()), true);
    feed(0, p);
    llama_synchronize(bare.context());
    held_prefix = p;
  }
  llama_memory_seq_rm(llama_get_memory(bare.context()), 0, p, -1);
  const auto start = Clock::now();
  const std::int32_t end = p + static_cast<std::int32_t>(tokens);
  feed(p, end);
  llama_synchronize(bare.context());
  const auto fed = Clock::now();
  for (std::uint64_t i = 0; i < steps; ++i) bare.decode(token_at, end + static_cast<std::int32_t>(i), 1, false);
  llama_synchronize(bare.context());
  return {ms_between(start, fed), ms_between(fed, Clock::now())};
}

// Tokens the turn had drawn `ms` after the worker took it (at least one: no text comes before a token).
std::size_t drawn_by(const llama::TargetGeneration::Stats& stats, double ms) {
  std::size_t k = 0;
  while (k < stats.token_ms.size() && stats.token_ms[k] <= ms) ++k;
  if (k == 0) throw std::runtime_error("text before the first token");
  return k;
}

// Tokens drawn before the first text showed.
std::uint64_t steps_to_text(const Timing& t) {
  return drawn_by(t.stats, t.first_ms - ms_between(t.start, t.stats.started_at)) - 1;
}

// Running sums of one benchmark's turns.
struct Sums {
  double first = 0, word9 = 0, bound = 0, bare_prefill = 0, bare_steps = 0, computed = 0, reused = 0;
  double handoff = 0, assembly = 0, setup = 0, restore = 0, prefill = 0, to_text = 0, stream = 0, text_tokens = 0;

  void add(const Timing& t, const Bare& b) {
    const llama::TargetGeneration::Stats& s = t.stats;
    first += t.first_ms;
    word9 += t.word9_ms;
    bound += b.prefill_ms + b.steps_ms;
    bare_prefill += b.prefill_ms;
    bare_steps += b.steps_ms;
    computed += static_cast<double>(t.computed);
    reused += static_cast<double>(t.reused);
    // Stage by stage from the session's clock, which starts when the worker takes the chat.
    const double session_start = ms_between(t.start, s.started_at);
    const double seen = t.first_ms - session_start;
    handoff += session_start;
    assembly += s.prefix_ms;
    setup += s.admit_ms - s.prefix_ms;
    restore += s.restore_ms;
    prefill += s.first_ms - s.admit_ms - s.restore_ms;
    const std::size_t k = drawn_by(s, seen);
    to_text += s.token_ms[k - 1] - s.first_ms;
    stream += seen - s.token_ms[k - 1];
    text_tokens += static_cast<double>(k);
  }
};

void report(benchmark::State& state, const Sums& sums) {
  const double n = static_cast<double>(state.iterations());
  state.counters["piece9_ms"] = ninth_piece_ms(rig());
  state.counters["first_over_bare"] = sums.bound > 0 ? sums.first / sums.bound : 0;
  const std::pair<const char*, double> means[] = {
      {"first_ms", sums.first},
      {"word9_ms", sums.word9},
      {"bare_ms", sums.bound},
      {"bare_prefill_ms", sums.bare_prefill},
      {"bare_steps_ms", sums.bare_steps},
      {"reused", sums.reused},
      {"computed", sums.computed},
      {"s1_handoff_ms", sums.handoff},
      {"s2_assembly_ms", sums.assembly},
      {"s2b_setup_ms", sums.setup},
      {"s3_restore_ms", sums.restore},
      {"s4_prefill_draw_ms", sums.prefill},
      {"s5_steps_to_text_ms", sums.to_text},
      {"s6_stream_ms", sums.stream},
      {"text_tokens", sums.text_tokens}};
  for (const auto& [name, sum] : means) state.counters[name] = sum / n;
}

void BM_ReplyWarmSys(benchmark::State& state) {
  Rig& r = rig();
  reply(r, Clock::now());  // loads the model and stores "sys"
  Sums sums;
  Timing last;
  for (auto _ : state) {
    last = reply(r, Clock::now());
    state.SetIterationTime(last.first_ms / 1000.0);
    sums.add(last, bare_ms(last.reused, last.computed + 1, steps_to_text(last)));
  }
  report(state, sums);
  // The same work on an empty cache: what a bound that forgets the reused prefix would take.
  const Bare empty = bare_ms(0, last.computed + 1, steps_to_text(last));
  state.counters["bare_empty_cache_ms"] = empty.prefill_ms + empty.steps_ms;
}

void BM_ReplyColdSys(benchmark::State& state) {
  Rig& r = rig();
  brain::Backend& worker = r.response->worker();
  int variant = 1;
  Sums sums;
  for (auto _ : state) {
    const auto start = Clock::now();
    // A reset to a text the cache has not seen feeds the system prefix again.
    brain::WorkerTask task;
    task.kind = 0;
    task.count = 0;
    task.text = system_text(variant++);
    if (worker.task(std::move(task)) == 0) throw std::runtime_error("reset refused");
    while (!worker.poll_task()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Timing t = reply(r, start);
    state.SetIterationTime(t.first_ms / 1000.0);
    // Cold: the whole prompt was fed, the system prefix included.
    sums.add(t, bare_ms(0, t.prompt + 1, steps_to_text(t)));
  }
  report(state, sums);
}

BENCHMARK(BM_ReplyWarmSys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReplyColdSys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
