// The companion on the starter, as a user meets it: the real program started cold with no
// argument and no display, to the line that says it serves; a typed message through the
// page socket to the first streamed text and to the end of the reply. Each start has fresh
// data folders. The model's own decode and prefill speed against a bare llama.cpp loop on
// the same file and threads is quorin_starter_model_bench (the llama back end's benchmark
// on the starter's GGUF).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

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

BENCHMARK(BM_ColdStartToServing)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TypedMessageReply)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
