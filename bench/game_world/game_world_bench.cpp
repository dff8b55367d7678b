// Cost of normalising one game entity: a typical nearby actor, and an item with
// nested "raw" and "game" sections.
#include "game/world/snapshot/normalized_entity.h"

#include <benchmark/benchmark.h>

namespace {

using quorin::game::Json;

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

}  // namespace
