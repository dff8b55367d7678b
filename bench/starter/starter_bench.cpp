// The companion on the starter, as a user meets it: the real program started cold with no
// argument and no display, to the line that says it serves; a typed message through the
// page socket to the first streamed text and to the end of the reply. Each start has fresh
// data folders. The model's own decode and prefill speed against a bare llama.cpp loop on
// the same file and threads is quorin_starter_model_bench (the llama back end's benchmark
// on the starter's GGUF).
#include <benchmark/benchmark.h>
#include <llama.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/bare_llama.h"
#include "bench/support/spinner.h"
#include "platform/cpu_count.h"
#include "tests/app/starter_program.h"

namespace {

using quorin::testing::PageSocket;
using quorin::testing::StarterPrefix;

void BM_ColdStartToServing(benchmark::State& state) {
  for (auto _ : state) {
    StarterPrefix prefix;
    const auto from = std::chrono::steady_clock::now();
    if (!prefix.start()) {
      state.SkipWithError("the program did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
    prefix.terminate(std::chrono::seconds(30));
  }
}

// One program for every reply, its prefix cache warm after the first.
struct Running {
  Running() {
    if (!prefix.start()) return;
    socket = std::make_unique<PageSocket>(prefix);
    if (socket->opened) quorin::testing::ask(*socket, "Hello there!");  // the first turn fills the caches
  }
  ~Running() { prefix.terminate(std::chrono::seconds(30)); }
  StarterPrefix prefix;
  std::unique_ptr<PageSocket> socket;
};

void BM_TypedMessageReply(benchmark::State& state) {
  static Running running;
  if (!running.socket || !running.socket->opened) {
    state.SkipWithError("no page socket");
    return;
  }
  double first = 0, done = 0, characters = 0, streamed = 0, finished = 0;
  for (auto _ : state) {
    // The last reply's silent speech counts as playing for its grace time; a message before
    // that ends would interrupt it rather than start afresh.
    state.PauseTiming();
    running.socket->read_until([](const nlohmann::json&) { return false; }, std::chrono::seconds(6));
    state.ResumeTiming();
    const auto reply = quorin::testing::ask(*running.socket, "What did you do today?");
    // A reply that was cut short (ended without its done message) counts no figure.
    state.SetIterationTime(std::max(reply.done_ms, 0.0) / 1000.0);
    if (reply.first_text_ms >= 0) first += reply.first_text_ms, ++streamed;
    if (reply.done_ms >= 0) done += reply.done_ms, characters += static_cast<double>(reply.done.size()), ++finished;
  }
  state.counters["first_text_ms"] = streamed > 0 ? first / streamed : -1;
  state.counters["reply_end_ms"] = finished > 0 ? done / finished : -1;
  state.counters["reply_chars"] = finished > 0 ? characters / finished : -1;
  state.counters["finished"] = finished;
}

// The calling thread (and so every process it starts) on the first `cpus` CPUs it may
// use, 0 for all of them, until the end of the scope.
class Pinned {
 public:
  explicit Pinned(int cpus) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &before_) || (cpus > 0 && CPU_COUNT(&narrow) == cpus)) continue;
      CPU_SET(cpu, &narrow);
      last_ = cpu;
    }
    count_ = CPU_COUNT(&narrow);
    ::sched_setaffinity(0, sizeof narrow, &narrow);
  }
  ~Pinned() { ::sched_setaffinity(0, sizeof before_, &before_); }
  int count() const { return count_; }
  int last() const { return last_; }

 private:
  cpu_set_t before_;
  int count_ = 0;
  int last_ = 0;
};

std::string starter_gguf() { return std::string(QUORIN_STARTER) + "/models-e4b-gguf/gemma-e4b-gguf/gemma-e4b.gguf"; }

// The bare bound of a turn: llama.cpp alone on the starter's GGUF and the same CPUs, with
// the program's thread counts, prefilling the tokens of `characters` characters of the
// turn's text (English of the typed message's kind, as the starter's tokenizer cuts it)
// after a warm prefix, then taking one decode step. The fastest of five, in milliseconds;
// `tokens` receives the count.
double bare_turn_ms(std::size_t characters, unsigned cpus, int& tokens) {
  const quorin::platform::LlamaThreads threads = quorin::platform::llama_threads(0, cpus);
  quorin::bench::BareLlama& bare = quorin::bench::bare_llama(starter_gguf(), threads.batch, {4096, 1, false});
  llama_set_n_threads(bare.context(), threads.decode, threads.batch);
  std::string text;
  while (text.size() < characters) text += "Hello Quorin, how are you today? ";
  text.resize(characters);
  std::vector<llama_token> ids(characters + 16);
  tokens = std::clamp(llama_tokenize(llama_model_get_vocab(bare.model()), text.data(), static_cast<std::int32_t>(text.size()),
                                     ids.data(), static_cast<std::int32_t>(ids.size()), false, true),
                      1, 3000);
  const auto token_at = [](std::int32_t i) { return 1000 + (i * 7919) % 200000; };
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    llama_memory_clear(llama_get_memory(bare.context()), false);
    bare.decode(token_at, 0, 256, false);  // the conversation's prefix, already cached in the program
    llama_synchronize(bare.context());
    const auto from = std::chrono::steady_clock::now();
    for (std::int32_t at = 0; at < tokens; at += 512) bare.decode(token_at, 256 + at, std::min(512, tokens - at), false);
    bare.decode(token_at, 256 + tokens, 1, true);
    llama_get_logits_ith(bare.context(), -1);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count());
  }
  return best;
}

// The program as a user meets it on a small or busy machine: pinned to 2 CPUs, 4 CPUs
// or all it may use (range 0, 0 for all), quiet or beside one process spinning on the
// last of those CPUs (range 1), with its own thread counts. Start to "serving"; a typed
// message's first streamed text and reply end after one turn that fills the caches; and
// the bare bound of that message (bare_turn_ms) on the same CPUs and tokens, quiet (the
// spinner stopped), with the first text's ratio to it.
void BM_PinnedCompanion(benchmark::State& state) {
  const int cpus = static_cast<int>(state.range(0));
  const bool spinning = state.range(1) != 0;
  double serving_s = -1, brain_s = -1, first = -1, done = -1, bare = -1, tokens = -1, used = 0;
  for (auto _ : state) {
    Pinned pinned(cpus);
    used = pinned.count();
    auto spinner = std::make_unique<quorin::bench::Spinner>(spinning ? pinned.last() : -1);
    quorin::testing::StarterPrefix prefix;
    const auto from = std::chrono::steady_clock::now();
    prefix.launch({"QUORIN_LLAMA_THREADS=", "QUORIN_MLX_THREADS="});
    if (!prefix.wait_serving(std::chrono::seconds(300))) {
      state.SkipWithError("the program did not start");
      break;
    }
    serving_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // Of that, the brain's load, warm-up and first prefix, and the speech engine's load.
    const std::string log = prefix.started_log();
    constexpr std::string_view kReady = ") and TTS ready in ";
    if (const auto at = log.find(kReady); at != std::string::npos) {
      double ms = 0;
      if (std::from_chars(log.data() + at + kReady.size(), log.data() + log.size(), ms).ec == std::errc()) brain_s = ms / 1000;
    }
    PageSocket socket(prefix);
    if (!socket.opened) {
      state.SkipWithError("no page socket");
      break;
    }
    quorin::testing::ask(socket, "Hello there!");
    socket.read_until([](const nlohmann::json&) { return false; }, std::chrono::seconds(6));
    const std::size_t seen = socket.seen.size();
    const auto reply = quorin::testing::ask(socket, "Hello Quorin, how are you today?");
    first = reply.first_text_ms;
    done = reply.done_ms;
    // The turn's new text: its line and the prompt's suffix, as the request reports them.
    std::size_t characters = 0;
    for (std::size_t i = seen; i < socket.seen.size(); ++i) {
      const auto m = nlohmann::json::parse(socket.seen[i], nullptr, false);
      if (m.is_object() && m.value("type", "") == "brain_request") {
        characters = m.value("lineChars", std::size_t{0}) + m.value("suffixChars", std::size_t{0});
      }
    }
    prefix.terminate(std::chrono::seconds(30));
    spinner.reset();  // the bound is the quiet one, on the same CPUs
    int counted = 0;
    bare = bare_turn_ms(std::max<std::size_t>(characters, 1), static_cast<unsigned>(used), counted);
    tokens = counted;
    state.SetIterationTime(serving_s);
  }
  state.counters["cpus"] = used;
  state.counters["serving_s"] = serving_s;
  state.counters["brain_tts_s"] = brain_s;
  state.counters["first_text_ms"] = first;
  state.counters["reply_end_ms"] = done;
  state.counters["turn_tokens"] = tokens;
  state.counters["bare_turn_ms"] = bare;
  state.counters["first_over_bare"] = bare > 0 && first > 0 ? first / bare : -1;
}

BENCHMARK(BM_PinnedCompanion)
    ->ArgNames({"cpus", "spinner"})
    ->ArgsProduct({{2, 4, 0}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ColdStartToServing)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedMessageReply)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
