// The fast_plan hook on a 500-entity snapshot frozen by the world builder, over
// a mix of special commands, gated commands and utterances the fast path
// declines; per call, with the 50th and 99th percentiles as counters. The bound
// is what every classified command must do at least: build the utterance's turn
// context and classify its words. Compare the figures of one run.
#include "game/commands/tarnwick_actions.h"
#include "game/intent/fast_classification.h"
#include "game/world/live/world_snapshot.h"
#include "game/world/snapshot/turn_context.h"
#include "memory/memory_store.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using quorin::game::Snapshot;

// Both totals include the entries written by hand, so the filler loops start at 2 and 3: 2 + 98
// actors and 3 + 397 objects give the 500 entities. Adding a named entity without moving its
// loop's start would change the size being measured.
constexpr int kActors = 100;
constexpr int kObjects = 400;

Json world_message() {
  Json actors = Json::array();
  // The single string in braces after "tags" becomes a one-element JSON array, not a plain string.
  // The wolf is the one entity marked hostile here, and the gated mix names it in its attack
  // command.
  actors.push_back({{"id", "wolf"}, {"name", "Grey Wolf"}, {"kind", "actor"}, {"isHostile", true}, {"isAlive", true},
                    {"distance", 300}, {"tags", {"wolf"}}});
  actors.push_back({{"id", "rabbit"}, {"name", "White Rabbit"}, {"kind", "actor"}, {"isAlive", true},
                    {"distance", 250}, {"tags", {"rabbit"}}});
  // The villagers continue the index after the wolf and the rabbit, so ids run from villager-2 to
  // villager-99 and distances from 402 to 499, all farther off than the two named animals.
  for (int i = 2; i < kActors; ++i) {
    actors.push_back({{"id", "villager-" + std::to_string(i)}, {"name", "Villager " + std::to_string(i)},
                      {"kind", "actor"}, {"isAlive", true}, {"distance", 400 + i}});
  }
  Json objects = Json::array();
  objects.push_back({{"id", "chest"}, {"name", "Old Chest"}, {"kind", "container"}, {"distance", 150},
                     {"position", {{"x", 1}, {"y", 2}, {"z", 3}}}});
  objects.push_back({{"id", "gap"}, {"name", "Narrow Gap"}, {"kind", "object"}, {"distance", 220}, {"tags", {"passage"}}});
  objects.push_back({{"id", "moon"}, {"name", "Moon Plate"}, {"kind", "object"}, {"distance", 500}, {"tags", {"plate"}}});
  // Crates start at distance 603, beyond the moon plate at 500, so the three objects the
  // utterances name stay the nearest ones.
  for (int i = 3; i < kObjects; ++i) {
    objects.push_back({{"id", "crate-" + std::to_string(i)}, {"name", "Crate " + std::to_string(i)}, {"kind", "object"},
                       {"distance", 600 + i}, {"tags", {"clutter"}}});
  }
  return {{"gameId", "quorin_web"},
          {"full", true},
          {"seq", 1},
          {"scene", {{"cellId", "cellar"}}},
          {"player", {{"id", "player-1"}, {"health", 1}}},
          {"companion", {{"id", "dog-1"}, {"health", 1}}},
          {"actors", {{"nearby", actors}}},
          {"objects", {{"nearby", objects}}}};
}

// Members are built in declaration order and the constructor body runs last, so world and memory
// both exist when the snapshot is made from them. The lambda returns the same number on every
// call, which keeps the time given to the world equal between runs.
struct Scene {
  Scene() : world("quorin_web", [] { return 100000.0; }) {
    // The message has to be applied before the snapshot is built, or the snapshot would be taken
    // from a world without these entities.
    world.apply_world(world_message());
    snapshot = quorin::game::build_world_snapshot(world, memory, u"");
  }
  quorin::game::GameWorld world;
  quorin::MemoryStore memory{quorin::MemoryStore::Options{}};
  std::shared_ptr<Snapshot> snapshot;
};

// The views point at string literals and the vectors are static, so the returned reference and the
// text behind it stay valid for the whole run. The lists are built on the first call.
const std::vector<std::u16string_view>& utterances(int mix) {
  static const std::vector<std::u16string_view> special = {
      u"Quorin, run!", u"chase the white rabbit", u"I see a gap here, can you squeeze through it?",
      u"step on the moon plate"};
  static const std::vector<std::u16string_view> gated = {u"attack the grey wolf", u"go to the old chest",
                                                          u"sniff the chest", u"attack", u"protect me"};
  static const std::vector<std::u16string_view> declined = {u"how are you", u"are you still following me",
                                                             u"tell me a story about the sea"};
  // The combined list copies the other three, so it has to be declared after them. It holds 4 + 5
  // + 3 = 12 utterances in that order.
  static const std::vector<std::u16string_view> all = [] {
    std::vector<std::u16string_view> out(special);
    out.insert(out.end(), gated.begin(), gated.end());
    out.insert(out.end(), declined.begin(), declined.end());
    return out;
  }();
  switch (mix) {
    case 0: return special;
    case 1: return gated;
    case 2: return declined;
    default: return all;
  }
}

// Sorts the caller's samples in place, so their order of arrival is lost. Samples come in as
// nanoseconds and the counters are microseconds: of 200 samples, p50 is the one at index 100 and
// p99 the one at index 198. With no samples it returns before indexing and sets no counters.
void report_percentiles(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000;
}

// The scene, the action layer and the utterance list are made before the loop and stay out of the
// figures. The benchmark's own time covers the whole loop body with its clock reads, while the
// percentiles cover the hook call alone.
void BM_FastPlanHook(benchmark::State& state) {
  Scene scene;
  const quorin::game::ActionLayer layer = quorin::game::commands::tarnwick_actions();
  const auto& mix = utterances(static_cast<int>(state.range(0)));
  std::vector<double> ns;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The index wraps round the mix, so utterances take turns evenly: with the 12 of mix 3, call
    // 13 starts again at the first one.
    Json plan = layer.fast_plan(mix[i++ % mix.size()], *scene.snapshot, nullptr);
    // The end time is read while the argument is evaluated, before push_back runs, so a growing
    // vector does not count towards the sample.
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(plan);
  }
  report_percentiles(state, ns);
}
// 0 special commands, 1 gated commands, 2 declined utterances, 3 all of them in turn.
BENCHMARK(BM_FastPlanHook)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

// Uses the gated utterances, so its figures belong beside those of BM_FastPlanHook with argument
// 1, which runs the same five texts over an equal scene.
void BM_TurnContextAndClassification(benchmark::State& state) {
  Scene scene;
  const auto& mix = utterances(1);
  std::vector<double> ns;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Json classification = quorin::game::classify_utterance(mix[i++ % mix.size()]);
    // The context is built from the world and time held by the snapshot, the same data the hook is
    // given. One sample spans both the classification and this construction.
    quorin::game::TurnContext context(*scene.snapshot->world, scene.snapshot->at);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(classification);
    benchmark::DoNotOptimize(context.snapshot());
  }
  report_percentiles(state, ns);
}
BENCHMARK(BM_TurnContextAndClassification)->Unit(benchmark::kMicrosecond);

}  // namespace
