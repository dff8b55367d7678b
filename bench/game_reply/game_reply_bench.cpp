// A long game reply streamed in token-sized pieces, as the game runtime feeds it.
#include "text/game_reply.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::u16string long_reply(std::size_t units) {
  std::u16string reply = u"playful: ";
  const std::u16string sentence = u"I sniff the old crate by the door, then trot back to you, tail up. ";
  while (reply.size() + sentence.size() < units) reply += sentence;
  reply += u"\nACT:I:o4\nACT:F:player";
  return reply;
}

void StreamReplyInTokens(benchmark::State& state) {
  const std::u16string reply = long_reply(static_cast<std::size_t>(state.range(0)));
  const std::size_t token = 4;  // about one token of English
  std::size_t pieces = 0;
  for (auto _ : state) {
    quorin::game::GameReply parser;
    std::size_t released = 0;
    for (std::size_t at = 0; at < reply.size(); at += token) {
      released += parser.append(std::u16string_view(reply).substr(at, token), false).size();
      ++pieces;
    }
    benchmark::DoNotOptimize(released + parser.plan().steps.size());
  }
  state.counters["pieces_per_reply"] = static_cast<double>((reply.size() + token - 1) / token);
  state.counters["time_per_piece"] =
      benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(StreamReplyInTokens)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);

// A model stuck repeating "thinking" lines before its actions: the plan reads the
// whole reply once per call, and early dispatch plans every candidate again.
void PlanStuckThinkingReply(benchmark::State& state) {
  std::u16string reply = u"Hmm.";
  while (reply.size() < static_cast<std::size_t>(state.range(0))) reply += u"\nthinking";
  reply += u"\nACT:I:o4\nACT:F:player";
  for (auto _ : state) {
    quorin::game::GameReply parser;
    parser.append(reply, false);
    std::size_t dispatched = 0;
    parser.early_steps([&](const std::vector<quorin::game::Step>& steps) { dispatched += steps.size(); });
    benchmark::DoNotOptimize(dispatched + parser.plan().steps.size());
  }
}
BENCHMARK(PlanStuckThinkingReply)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
