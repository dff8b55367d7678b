// Cost of the reactions' share of one world message in the dog game: the
// message observed (compared with the previous one: near enemies, wounds, kills,
// places) and the tick's attempt to take a line, for a usual 30-actor world and
// for a 64 KiB message of some thousands of actors. Beside it the bare floor:
// one pass reading every actor's members, which no comparison can go below.
#include "game/world/reactions/game_reactions.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using quorin::game::ActorFacts;
using quorin::game::GameReactions;
using quorin::game::read_actor_facts;
using Json = nlohmann::ordered_json;

// Two alternating messages: actors shift, some fall, some come closer.
Json world_message(int actors, int phase, bool compact) {
  Json m = {{"gameId", "quorin_web"}};
  m["scene"] = {{"cellId", "crypt"}, {"location", "The Flooded Gallery"}, {"notable", true}};
  m["player"] = {{"health", phase == 0 ? 0.9 : 0.7}, {"level", 12}, {"isInCombat", true},
                 {"position", {{"x", 0}, {"y", 0}, {"z", 0}}}};
  m["companion"] = {{"health", 0.8}, {"isInCombat", true}, {"isAlive", true}, {"distanceToPlayer", 120}};
  Json nearby = Json::array();
  for (int i = 0; i < actors; ++i) {
    const bool hostile = i % 3 == 0;
    const bool fallen = phase == 1 && i % 7 == 0;
    Json actor = {{"id", i}, {"kind", "actor"}, {"distance", 40.0 * (i % 40) + 300.0 * phase}};
    if (hostile) actor["relation"] = "hostile";
    if (fallen) actor["isAlive"] = false;
    actor["health"] = fallen ? 0.0 : 0.3 + (i % 7) / 10.0;
    if (!compact) {
      actor["name"] = "Skeleton " + std::to_string(i);
      actor["level"] = 4 + i % 20;
      actor["tags"] = {"undead", "skeleton"};
    }
    nearby.push_back(std::move(actor));
  }
  m["actors"] = {{"nearby", std::move(nearby)}};
  return m;
}

// Grows the compact world until its text fills 64 KiB.
int actors_for_64k() {
  int n = 100;
  while (world_message(n, 0, true).dump().size() < 64 * 1024) n += 50;
  return n;
}

std::vector<std::shared_ptr<const Json>> messages(int actors, bool compact) {
  return {std::make_shared<const Json>(world_message(actors, 0, compact)),
          std::make_shared<const Json>(world_message(actors, 1, compact))};
}

void run_reactions(benchmark::State& state, int actors, bool compact) {
  const auto worlds = messages(actors, compact);
  double clock = 0.0;
  GameReactions reactions([&clock] { return clock; }, [] { return 0.5; });
  std::size_t turn = 0;
  for (auto _ : state) {
    clock += 700.0;
    reactions.observe_world(worlds[turn++ & 1]);
    benchmark::DoNotOptimize(reactions.take_line(false));
  }
  state.counters["actors"] = actors;
  state.counters["bytes"] = static_cast<double>(worlds[0]->dump().size());
}

void run_floor(benchmark::State& state, int actors, bool compact) {
  const auto worlds = messages(actors, compact);
  std::size_t turn = 0;
  std::vector<ActorFacts> facts;
  for (auto _ : state) {
    const Json& nearby = (*worlds[turn++ & 1])["actors"]["nearby"];
    facts.clear();
    for (const Json& actor : nearby) facts.push_back(read_actor_facts(&actor));
    benchmark::DoNotOptimize(facts.data());
  }
  state.counters["actors"] = actors;
}

void BM_Reactions30Actors(benchmark::State& state) { run_reactions(state, 30, false); }
void BM_Floor30Actors(benchmark::State& state) { run_floor(state, 30, false); }
void BM_Reactions64KiB(benchmark::State& state) { run_reactions(state, actors_for_64k(), true); }
void BM_Floor64KiB(benchmark::State& state) { run_floor(state, actors_for_64k(), true); }

BENCHMARK(BM_Reactions30Actors);
BENCHMARK(BM_Floor30Actors);
BENCHMARK(BM_Reactions64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
