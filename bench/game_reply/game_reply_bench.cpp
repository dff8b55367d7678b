// A long game reply streamed in token-sized pieces, as the game runtime feeds it.
#include "text/game_reply.h"

#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace
