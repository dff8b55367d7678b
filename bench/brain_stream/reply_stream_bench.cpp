// A 64 KiB reply arriving one token at a time: what one piece costs the
// transport thread (drain, UTF-8 check, filter pass, chunking) as the reply grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "brain/api/reply_stream.h"

namespace {

constexpr std::size_t kReplyBytes = 65536;
constexpr std::size_t kBatch = 32;  // pieces pushed between two polls

// Token-sized pieces of a long spoken reply: words with their space, a few
// bytes each, like the pieces a tokenizer hands out.
std::vector<std::string> token_pieces() {
  static const char* const words[] = {"The ", "little ", "dog ", "ran ", "around ", "the ", "jar ", "and ",
                                      "sniffed ", "every ", "corner", ". ", "Then ", "it ", "sat ", "down", "! "};
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (std::size_t i = 0;; ++i) {
    std::string word = words[i % (sizeof words / sizeof *words)];
    if (total + word.size() > kReplyBytes) break;
    total += word.size();
    pieces.push_back(std::move(word));
  }
  return pieces;
}

void BM_ReplyStreamTokenPieces(benchmark::State& state) {
  const std::vector<std::string> pieces = token_pieces();
  quorin::ReplyStream stream(quorin::SpeechChunkOptions{});
  std::size_t items = 0;
  for (auto _ : state) {
    quorin::ResponseRequest request;
    request.text = u"tell me a long story";
    const std::uint64_t id = stream.begin_request(request).back().request_id;
    std::chrono::nanoseconds polling{0};
    const auto timed_poll = [&] {
      const auto start = std::chrono::steady_clock::now();
      auto polled = stream.poll({});
      polling += std::chrono::steady_clock::now() - start;
      items += polled.size();
      benchmark::DoNotOptimize(polled);
    };
    std::size_t queued = 0;
    for (const auto& piece : pieces) {
      if (!stream.push_piece(id, piece)) state.SkipWithError("piece refused");
      if (++queued == kBatch) {
        timed_poll();
        queued = 0;
      }
    }
    stream.end_mark(id, false, false);
    timed_poll();
    stream.complete(id);
    state.SetIterationTime(std::chrono::duration<double>(polling).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pieces.size()));
  state.counters["pieces"] = static_cast<double>(pieces.size());
  state.counters["per_piece_us"] = benchmark::Counter(static_cast<double>(state.iterations() * pieces.size()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
  state.counters["items"] = static_cast<double>(items) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplyStreamTokenPieces)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
