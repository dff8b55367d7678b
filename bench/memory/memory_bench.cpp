// Recall runs on every human turn: a full store (160 ordinary records plus the
// protected ones) against the longest utterance memory looks at (280 units).
#include "memory/cached_memory_store.h"
#include "memory/memory_store.h"

#include <benchmark/benchmark.h>

#include <string>

namespace quorin {
namespace {

std::u16string word(int n) {
  static const char16_t* const stems[] = {u"harbour", u"garden", u"violin", u"kitchen", u"bicycle", u"winter",
                                          u"library", u"sister", u"market",  u"mountain", u"ribbon",  u"easel"};
  return std::u16string(stems[n % 12]) + std::u16string(1, static_cast<char16_t>(u'a' + (n / 12) % 26));
}

MemoryStore::Options full_options() {
  MemoryStore::Options options;
  options.limit = 160;
  for (int i = 0; i < 160; ++i) {
    MemoryRecord r;
    r.key = u"preference:" + word(i) + u" " + word(i * 7 + 3);
    r.text = u"I really like the " + word(i) + u" near the " + word(i * 7 + 3) + u" and the " + word(i * 5 + 1) +
             u" every " + word(i * 3 + 2) + u" morning.";
    r.kind = u"fact";
    r.source = u"human";
    r.sourceId = u"turn:" + word(i);
    r.importance = 3 + i % 3;
    r.at = 1000.0 + i;
    options.records.push_back(std::move(r));
  }
  MemoryRecord trip;
  trip.key = u"world:game:trip";
  trip.text = u"You explored the dungeon with the human and found a key.";
  trip.kind = u"episode";
  trip.source = u"world";
  trip.importance = 2;
  options.records.push_back(trip);
  return options;
}

std::u16string utterance_280() {
  std::u16string text;
  for (int i = 0; text.size() < 280; i += 5) text += word(i) + u" ";
  text.resize(280);
  return text;
}

void BM_RecallWarm(benchmark::State& state) {
  MemoryStore store(full_options());
  const std::u16string query = utterance_280();
  store.recall(query);  // fills the per-record word caches once
  for (auto _ : state) benchmark::DoNotOptimize(store.recall(query));
}
BENCHMARK(BM_RecallWarm);

// Every record's words computed again, as after loading the files or a text change.
void BM_RecallCold(benchmark::State& state) {
  MemoryStore store(full_options());
  const std::u16string query = utterance_280();
  for (auto _ : state) {
    for (MemoryRecord& r : store.records) r.recallWordsReady = false;
    benchmark::DoNotOptimize(store.recall(query));
  }
}
BENCHMARK(BM_RecallCold);

void BM_CachedRecall(benchmark::State& state) {
  CachedMemoryStore store(full_options(), "");
  const std::u16string query = utterance_280();
  for (auto _ : state) benchmark::DoNotOptimize(store.recall(query));
}
BENCHMARK(BM_CachedRecall);

// One human turn's bookkeeping on the full store: extraction, selection refresh, consolidation.
void BM_Observe280(benchmark::State& state) {
  CachedMemoryStore store(full_options(), "");
  const std::u16string text = u"I really like the " + utterance_280();
  for (auto _ : state) store.observe(text, u"turn:bench", u"voice");
}
BENCHMARK(BM_Observe280);

// A memories.json far over the limit (hand-edited or foreign): the first turn's
// consolidation brings it down to the limit in one pass.
void BM_ConsolidateOversizedLoad(benchmark::State& state) {
  MemoryStore::Options base = full_options();
  const std::vector<MemoryRecord> one_block = base.records;
  for (int copy = 1; copy < 125; ++copy) {
    for (const MemoryRecord& r : one_block) {
      MemoryRecord again = r;
      again.key += u"#" + word(copy);
      base.records.push_back(std::move(again));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    MemoryStore::Options options;
    options.limit = 160;
    options.records = base.records;
    MemoryStore store(std::move(options));
    state.ResumeTiming();
    store.consolidate();
    benchmark::DoNotOptimize(store.records.size());
  }
}
BENCHMARK(BM_ConsolidateOversizedLoad);

}  // namespace
}  // namespace quorin
