// Cost of normalising one game entity (a typical nearby actor, an item with nested
// "raw" and "game" sections), and of building one utterance's turn context for a
// typical world, for a 64 KiB message of tiny entities and for a scene of 1,000 actors.
#include "game/world/snapshot/normalized_entity.h"
#include "game/world/snapshot/turn_context.h"

#include <string>

#include <benchmark/benchmark.h>

namespace {

using quorin::game::Json;

// Parsing stays above the loop, so the timed part is only normalize_entity on one ready Json that
// each pass reads again. Without DoNotOptimize the compiler could drop the unused result and the
// work behind it.
void NormalizeActor(benchmark::State& state) {
  const Json actor = Json::parse(R"({
    "id": "actor:wolf-3", "refId": "skyrim:ref:0x0001A2B3", "baseId": "skyrim:form:00023AB9", "name": "Grey Wolf",
    "kind": "actor", "tags": ["Wolf", "Animal", "nearby"], "relation": "hostile", "isHostile": true,
    "isInCombat": true, "health": {"percent": 0.62}, "level": 6, "distance": 412.5, "threat": "moderate",
    "position": {"x": 102.5, "y": -33.1, "z": 7.9}, "lineOfSight": true, "isAlive": true
  })");
  for (auto _ : state) benchmark::DoNotOptimize(quorin::game::normalize_entity(&actor, u"actor"));
}
BENCHMARK(NormalizeActor);

void NormalizeNestedItem(benchmark::State& state) {
  // The reference 0x00BEEF01 occurs three times, under game.skyrim, as raw.id and under
  // raw.game.skyrim, while the top-level id is item:journal-1. Keep these repeats when editing the
  // text, since they set this case apart from the actor above.
  const Json item = Json::parse(R"({
    "id": "item:journal-1", "name": "Mara's Journal", "kind": "object", "tags": ["Readable"],
    "game": {"skyrim": {"refId": "0x00BEEF01", "baseId": "0x0001306D", "baseName": "Journal", "formType": 27}},
    "raw": {"id": "0x00BEEF01", "name": "Mara's Journal", "weaponTypes": [], "reachable": true,
            "game": {"skyrim": {"refId": "0x00BEEF01", "baseName": "Journal", "formType": 27}},
            "equippedWeapons": [{"weaponType": "dagger"}]},
    "material": "paper", "weight": 1.5, "value": 25, "count": 1, "distance": 88
  })");
  for (auto _ : state) benchmark::DoNotOptimize(quorin::game::normalize_entity(&item, u"item"));
}
BENCHMARK(NormalizeNestedItem);

// Parts of this world refer to each other by id: the look target a2 is also the third nearby
// actor, and the pointing target o4 the fifth nearby object. Changing the counts or id patterns
// below can break these links.
Json typical_world() {
  Json world = Json::object();
  world["gameId"] = "quorin_web";
  world["scene"] = Json::parse(R"({"location": "Riverwood", "weather": {"name": "Clear"}, "background": "wind, birds"})");
  world["player"] = Json::parse(R"({"name": "Ada", "health": 0.8, "hands": {"left": {"grabbedItem": {"id": "i3", "name": "Stick"}}}})");
  world["focus"] = Json::parse(R"({"lookTarget": {"id": "a2", "name": "Grey Wolf"}, "pointing": {"target": {"id": "o4"}}})");
  for (int i = 0; i < 30; ++i) {
    // Missing keys need no set-up: indexing creates them and the first push_back makes the array.
    // Decimal digits follow the 0x, so a2 gets refId 0x102, and since 2 % 3 is not 0 it is a Grey
    // Wolf, the name the look target carries.
    world["actors"]["nearby"].push_back(Json{{"id", "a" + std::to_string(i)}, {"refId", "0x" + std::to_string(100 + i)},
                                             {"name", i % 3 == 0 ? "Bandit" : "Grey Wolf"}, {"kind", "actor"},
                                             {"tags", {"hostile", "animal"}}, {"distance", 100 + i}, {"health", 0.5}});
  }
  for (int i = 0; i < 50; ++i) {
    world["objects"]["nearby"].push_back(Json{{"id", "o" + std::to_string(i)}, {"name", i % 2 ? "Stick" : "Red Apple"},
                                              {"kind", "object"}, {"distance", 20 + i}});
  }
  for (int i = 0; i < 128; ++i) {
    world["companionInventory"]["items"].push_back(Json{{"id", "i" + std::to_string(i)}, {"name", "Dog Bone"}, {"count", 1}});
  }
  world["companionInventory"]["itemsKnown"] = true;
  return world;
}

void TurnContextTypicalWorld(benchmark::State& state) {
  const Json world = typical_world();
  for (auto _ : state) {
    // Each pass builds the context afresh, so the figure covers construction plus one lookup, but
    // not the building of the world.
    const quorin::game::TurnContext context(world, 1000);
    benchmark::DoNotOptimize(context.find_entity(u"a2"));
  }
}
BENCHMARK(TurnContextTypicalWorld)->Unit(benchmark::kMillisecond);

// About 7,000 one-member entities spread over every list the builder reads.
void TurnContextTinyEntities64KiB(benchmark::State& state) {
  Json world = Json::object();
  const char* lists[][2] = {{"actors", "nearby"}, {"actors", "recentAttackers"}, {"objects", "nearby"},
                            {"crime", "nearbyGuards"}, {"focus", "forwardTargets"}};
  int n = 0;
  // The size is tested before each round of five entries. A round adds about 64 bytes, so the loop
  // ends after roughly 1,020 rounds, at the first size of 65,520 or more. Serialising the whole
  // world for each test is slow but falls outside the timing.
  while (world.dump().size() < 65536 - 16) {
    // The same id goes into all five lists and starts over after e49, so thousands of entries
    // share just 50 ids.
    for (const auto& list : lists) world[list[0]][list[1]].push_back(Json{{"id", "e" + std::to_string(n % 50)}});
    ++n;
  }
  state.counters["bytes"] = static_cast<double>(world.dump().size());
  for (auto _ : state) {
    const quorin::game::TurnContext context(world, 1000);
    benchmark::DoNotOptimize(context.find_entity(u"e1"));
  }
}
BENCHMARK(TurnContextTinyEntities64KiB)->Unit(benchmark::kMillisecond);

// A scene of 1,000 named actors, 1,000 objects and 1,000 forward targets, each forward
// target naming one actor by id: every list is read whole and each view is merged.
void TurnContextThousandEntities(benchmark::State& state) {
  Json world = Json::object();
  for (int i = 0; i < 1000; ++i) {
    // Here refId is a number, 0x1000 + i, where the typical world uses strings.
    world["actors"]["nearby"].push_back(Json{{"id", "a" + std::to_string(i)}, {"name", "Grey Wolf"}, {"kind", "actor"},
                                             {"refId", 0x1000 + i}, {"tags", {"hostile"}}, {"distance", i}});
    world["objects"]["nearby"].push_back(Json{{"id", "o" + std::to_string(i)}, {"name", "Stick"}, {"kind", "object"}});
    // The targets run in reverse order: the first names a999, the last actor in its list, and the
    // last names a0.
    world["focus"]["forwardTargets"].push_back(Json{{"id", "a" + std::to_string(999 - i)}});
  }
  // This makes a999 occur in three places: last in the actors, first in the forward targets, and
  // here. The lookup below asks for that same id.
  world["companion"]["combatTarget"] = Json{{"id", "a999"}};
  state.counters["bytes"] = static_cast<double>(world.dump().size());
  for (auto _ : state) {
    const quorin::game::TurnContext context(world, 1000);
    benchmark::DoNotOptimize(context.find_entity(u"a999"));
  }
}
BENCHMARK(TurnContextThousandEntities)->Unit(benchmark::kMillisecond);

}  // namespace
