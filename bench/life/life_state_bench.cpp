// Saving and loading the largest life state. The bound in the same run is the
// JSON library's own dump and parse of the same text: what is left is the cost
// of the life state's records, normalisation and repairs.
#include "maximal_life.h"

#include <benchmark/benchmark.h>

namespace quorin::life::bench {
namespace {

void BM_LifeSave(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  const LifeState life = maximal_life(clock);
  for (auto _ : state) benchmark::DoNotOptimize(life.to_json_text());
  state.counters["bytes"] = static_cast<double>(life.to_json_text().size());
}
BENCHMARK(BM_LifeSave);

void BM_LifeLoad(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  const std::string text = maximal_life(clock).to_json_text();
  for (auto _ : state) {
    LifeState loaded = LifeState::load([clock] { return *clock; }, {}, text);
    benchmark::DoNotOptimize(loaded.wants.data());
  }
}
BENCHMARK(BM_LifeLoad);

// The bound: the library alone on the same text.
void BM_JsonDumpOfTheSameFile(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  const OrderedJson parsed = OrderedJson::parse(maximal_life(clock).to_json_text());
  for (auto _ : state) benchmark::DoNotOptimize(parsed.dump());
}
BENCHMARK(BM_JsonDumpOfTheSameFile);

void BM_JsonParseOfTheSameFile(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  const std::string text = maximal_life(clock).to_json_text();
  for (auto _ : state) benchmark::DoNotOptimize(OrderedJson::parse(text));
}
BENCHMARK(BM_JsonParseOfTheSameFile);

}  // namespace
}  // namespace quorin::life::bench
