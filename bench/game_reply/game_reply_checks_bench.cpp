// The brain library's repair and check of a finished game reply, at three reply
// sizes, with the time per byte of the largest against the smallest (near 1
// when the work grows linearly).
#include "brain/api/game_reply_checks.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

// Speech that grows, joined actions in loose spellings, and one argument object.
std::string speech_reply(std::size_t bytes) {
  std::string reply = "playful: ";
  const std::string sentence = "I sniff the old crate by the door; then I trot back to you, tail up. ";
  const std::string actions =
      "\nACT I o4;ACT:F:player ACT:G:o3:{\"speed\":2.5,\"path\":[1,-2,3e2],\"say\":\"a;b \\u00e9\"}\n- ACT:S:-.";
  while (reply.size() + sentence.size() + actions.size() < bytes) reply += sentence;
  while (reply.size() + actions.size() < bytes) reply += ' ';
  return reply + actions;
}

// One action whose argument object grows: the tolerant JSON test reads it all.
std::string arguments_reply(std::size_t bytes) {
  std::string reply = "ACT:e:-:{\"steps\":[";
  const std::string item = "{\"x\":12.5,\"y\":-3,\"tag\":\"step\\u0041\"},";
  while (reply.size() + item.size() + 3 < bytes) reply += item;
  reply += "0]}\nSAY: Here goes.";
  return reply;
}

// A model stuck writing unfinished actions on one line: every action's arguments
// could run to the end of the line.
std::string stuck_reply(std::size_t bytes) {
  std::string reply;
  while (reply.size() + 11 <= bytes) reply += "ACT:G:o1:{ ";
  return reply;
}

using Builder = std::string (*)(std::size_t);

bool repair_and_check(const std::string& reply) {
  const std::string normal = quorin::normalize_game_reply(reply);
  benchmark::DoNotOptimize(normal.data());
  return quorin::check_game_reply(reply);
}

void run(benchmark::State& state, Builder build) {
  const std::string reply = build(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(repair_and_check(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.counters["rejected"] = repair_and_check(reply) ? 1 : 0;
}

void SpeechReply(benchmark::State& state) { run(state, speech_reply); }
void ArgumentsReply(benchmark::State& state) { run(state, arguments_reply); }
void StuckReply(benchmark::State& state) { run(state, stuck_reply); }
BENCHMARK(SpeechReply)->Arg(200)->Arg(2048)->Arg(16384);
BENCHMARK(ArgumentsReply)->Arg(200)->Arg(2048)->Arg(16384);
BENCHMARK(StuckReply)->Arg(200)->Arg(2048)->Arg(16384);

double seconds_per_byte(const std::string& reply, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(repair_and_check(reply));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / rounds / static_cast<double>(reply.size());
}

// Time per byte of the 16 KiB reply over that of the 200 B reply, in one run.
void PerByteRatio(benchmark::State& state, Builder build) {
  const std::string small = build(200);
  const std::string large = build(16384);
  double ratio = 0;
  for (auto _ : state) ratio = seconds_per_byte(large, 200) / seconds_per_byte(small, 16000);
  state.counters["large_over_small_per_byte"] = ratio;
}
BENCHMARK_CAPTURE(PerByteRatio, speech, speech_reply)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PerByteRatio, arguments, arguments_reply)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PerByteRatio, stuck, stuck_reply)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
