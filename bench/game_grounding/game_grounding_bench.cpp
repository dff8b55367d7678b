// Per-call cost of the focus candidate list and of ranking a three-word hint
// over a snapshot of 50 entities, beside a bare pass that only reads each
// entity's label once (the least any ranking of these entities has to do).
#include "game/grounding/focus_candidates.h"
#include "game/grounding/named_matches.h"
#include "game/world/snapshot/entity_identity.h"

#include <benchmark/benchmark.h>

#include <string>

namespace quorin::game::grounding {
namespace {

Json fifty_entity_world() {
  Json world = Json::object();
  world["companion"] = {{"id", "quorin"}, {"name", "Quorin"}};
  world["focus"] = {{"lookTarget", {{"id", "actor7"}, {"name", "Bandit 7"}, {"kind", "actor"}}},
                    {"pointing", {{"target", {{"id", "obj3"}, {"name", "Iron Sword 3"}, {"kind", "item"}}}}},
                    {"forwardTargets", Json::array()}};
  const char* kinds[] = {"Bandit", "Cave Troll", "Wolf", "Draugr Lord", "Hooded Mage"};
  const char* things[] = {"Iron Sword", "Old Chest", "Barrel", "Journal", "Cabbage"};
  // Each pass adds one actor and one object, 50 entities in all. Pass 6 gives "Cave Troll 6",
  // tagged human because 6 is even, with threat 0.6 and distance 272, and "Old Chest 6", a
  // container at distance 266.
  for (int i = 0; i < 25; ++i) {
    Json actor = {{"id", "actor" + std::to_string(i)},
                  {"name", std::string(kinds[i % 5]) + " " + std::to_string(i)},
                  {"kind", "actor"},
                  {"tags", Json::array({"enemy", i % 2 ? "troll" : "human"})},
                  {"threat", (i % 10) / 10.0},
                  {"distance", 50.0 + 37 * i}};
    // Neither "actors" nor "nearby" exists on the first pass: indexing creates the object and
    // push_back turns the null value into an array.
    world["actors"]["nearby"].push_back(actor);
    Json object = {{"id", "obj" + std::to_string(i)},
                   {"name", std::string(things[i % 5]) + " " + std::to_string(i)},
                   {"kind", i % 5 == 1 ? "container" : "item"},
                   {"tags", Json::array({"loot"})},
                   {"distance", 20.0 + 41 * i}};
    world["objects"]["nearby"].push_back(object);
  }
  return world;
}

struct Fixture {
  Fixture() : context(fifty_entity_world(), 1000) {}
  TurnContext context;
};

// The request is created inside the loop, so its construction is part of each measured call and no
// pass can reuse what an earlier request may hold.
void BM_FocusCandidates(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    GroundingRequest request(f.context);
    benchmark::DoNotOptimize(focus_candidates(request));
  }
}
BENCHMARK(BM_FocusCandidates);

// Both lists are prepared once, so the loop times the ranking alone. They hold pointers and not
// copies, which is why the fixture has to stay alive and unchanged until the loop ends.
void BM_RankFuzzyNameMatches(benchmark::State& state) {
  Fixture f;
  GroundingRequest request(f.context);
  const EntityList preferred = focus_candidates(request);
  EntityList others;
  for (const char* section : {"actors", "objects"}) {
    // All 50 nearby entities are added, including those that focus_candidates may already have
    // returned, so an entity can appear in both lists.
    for (const Json& e : f.context.snapshot()[section]["nearby"]) others.push_back(&e);
  }
  // In this hint "troll" occurs in five actor names and as a tag on the odd-numbered actors, while
  // "big" occurs in no name or tag.
  for (auto _ : state) benchmark::DoNotOptimize(rank_fuzzy_name_matches(preferred, others, u"the big troll"));
}
BENCHMARK(BM_RankFuzzyNameMatches);

// The pointers are gathered before the loop, leaving one label read per entity in the timed part.
// Summing the lengths gives a result that depends on every label, so the reads cannot be dropped.
void BM_BareLabelPass(benchmark::State& state) {
  Fixture f;
  EntityList all;
  for (const char* section : {"actors", "objects"}) {
    for (const Json& e : f.context.snapshot()[section]["nearby"]) all.push_back(&e);
  }
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Json* e : all) total += entity_label(e).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareLabelPass);

}  // namespace
}  // namespace quorin::game::grounding
