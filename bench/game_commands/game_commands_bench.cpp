// The explicit-command parser and the step binder on a 200-entity snapshot, per
// call. The bound is one walk of the snapshot matching names (what resolving a
// single object phrase must do at least); compare the figures in one run.
#include "game/commands/action_layer.h"
#include "game/commands/command_parser.h"
#include "game/commands/step_binder.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using quorin::game::Snapshot;
using Json = nlohmann::ordered_json;

// Entities are keyed "o0" to "o199" by position, while their own ids are different strings: the
// ball is "o196" outside and "ball" inside. The plan below refers to the outer keys, so inserting
// an entity earlier without renumbering would break that match.
Snapshot big_snapshot() {
  Snapshot snapshot;
  snapshot.world = std::make_shared<const Json>(Json::parse(R"({"gameId": "quorin_web", "companion": {"id": "dog"}})"));
  snapshot.place = u"cellar";
  snapshot.at = 1000;
  const char* kinds[] = {"item", "object", "container", "actor"};
  for (int i = 0; i < 196; ++i) {
    const std::string n = std::to_string(i);
    // Kinds repeat every four entries, giving 49 fillers of each; entry 5, for example, is an
    // object named "Crate 5".
    snapshot.entities.push_back(
        {"o" + n, {{"id", "e" + n}, {"kind", kinds[i % 4]}, {"name", "Crate " + n}, {"tags", {"clutter"}}}});
  }
  // The four named entities come last, so a walk from the front passes 196 crates before it
  // reaches the first of them.
  snapshot.entities.push_back({"o196", {{"id", "ball"}, {"kind", "item"}, {"name", "Red Ball"}, {"tags", {"ball"}}}});
  snapshot.entities.push_back({"o197", {{"id", "chest"}, {"kind", "container"}, {"name", "Chest"}}});
  snapshot.entities.push_back({"o198", {{"id", "moon"}, {"kind", "object"}, {"name", "Moon Plate"}, {"tags", {"plate"}}}});
  snapshot.entities.push_back({"o199", {{"id", "rat"}, {"kind", "actor"}, {"name", "Rat"}, {"isAlive", true}}});
  return snapshot;
}

void BM_NameWalk(benchmark::State& state) {
  const Snapshot snapshot = big_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(quorin::game::commands::text_names_entity(u"the red ball", snapshot, u""));
}
BENCHMARK(BM_NameWalk);

void BM_ParseThreeClauses(benchmark::State& state) {
  const Snapshot snapshot = big_snapshot();
  // The scope holds a pointer to the snapshot, which therefore has to outlive it.
  const quorin::game::commands::CommandScope scope{&snapshot, nullptr, std::nullopt};
  for (auto _ : state) {
    auto steps = quorin::game::commands::tarnwick_parse_command(
        u"Quorin, fetch the red ball, then step on the moon plate then sniff the chest", scope);
    // Each of the three commands must come back as its own step. The test runs on every pass, so a
    // parse that fails or merges clauses reports an error and not a flattering time.
    if (!steps || steps->size() != 3) state.SkipWithError("the command did not parse");
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(BM_ParseThreeClauses);

void BM_BindEightSteps(benchmark::State& state) {
  const Snapshot snapshot = big_snapshot();
  std::unordered_set<std::string> ids;
  // Collects the entities' own ids, such as "chest", and not the outer keys such as "o197".
  for (const auto& ref : snapshot.entities) ids.insert(ref.entity["id"].get<std::string>());
  const Json message = *snapshot.world;
  // The view is given the address of message, so that copy must stay alive as long as the view is
  // used.
  const quorin::game::commands::LiveWorldView view{ids, snapshot.place, {}, &message};
  using quorin::game::make_step;
  // Six steps point at the four named entities by outer key, while sit and follow carry no target.
  std::vector<quorin::game::Step> plan = {
      make_step(u"fetch", std::string("o196")),  make_step(u"go", std::string("o198")),
      make_step(u"sniff", std::string("o197")),  make_step(u"attack", std::string("o199")),
      make_step(u"sit", std::nullopt),           make_step(u"loot", std::string("o197")),
      make_step(u"pick_up", std::string("o196")), make_step(u"follow", std::nullopt)};
  // Arguments are attached by position: index 1 is the go step and index 5 the loot step.
  // Reordering the plan means moving these indexes too.
  plan[1].args = {{"run", true}};
  plan[5].args = {{"lootMode", "types"}, {"lootTypes", {"potion"}}, {"lootDisposition", "carry"}};
  for (auto _ : state) benchmark::DoNotOptimize(quorin::game::commands::bind_steps(plan, snapshot, view));
}
BENCHMARK(BM_BindEightSteps);

}  // namespace
