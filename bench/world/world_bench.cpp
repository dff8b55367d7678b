// Cost of one human turn's world work in the dog game: accepting a world message
// of 100 entities, freezing it into a snapshot with a 300-memory recall, and the
// evidence block for the words; next to the deep copy of the same message,
// which every accepted message costs its caller anyway, and the memory
// store's own recall.
#include "game/world/live/game_world.h"
#include "game/world/live/utterance_evidence.h"
#include "game/world/live/world_snapshot.h"
#include "memory/memory_store.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using quorin::MemoryRecord;
using quorin::MemoryStore;
using quorin::game::GameWorld;
using Json = nlohmann::ordered_json;

// Crate, plates and bone occur both in the world message and among the memory topics, so these
// words overlap with the two sources a snapshot is built from.
constexpr const char16_t* kWords = u"what is that crate near the plates, and where did I throw the bone?";

// Builds 40 actors and 60 objects, the 100 entities of a turn. The benchmarks call it before their
// timed loops, so building the JSON is not measured; those that send many messages copy one and
// overwrite its seq.
Json world_message(std::int64_t seq) {
  Json m = {{"gameId", "quorin_web"}, {"full", true}, {"seq", seq}};
  m["scene"] = {{"cellId", "crypt"}, {"location", "The Flooded Gallery"}, {"danger", 0.35}};
  m["player"] = {{"health", 0.8}, {"level", 12}, {"isInCombat", true},
                 {"hands", {{"right", {{"equippedItem", {{"id", "sword"}, {"name", "Sword"}, {"kind", "item"}}}}}}}};
  m["companion"] = {{"bodyMode", "standing"}, {"isFollowing", true}, {"position", {{"x", 0}, {"y", 0}, {"z", 0}}},
                    {"inventory", {{"items", {{{"id", "bone"}, {"name", "Bone"}, {"kind", "item"}}}}}}};
  // The look target must agree with the objects generated below: i = 3 is not a multiple of 5, so
  // object:3 is indeed named "Crate 3".
  m["focus"] = {{"lookTarget", {{"id", "object:3"}, {"name", "Crate 3"}}}, {"rayHit", {{"name", "Mud"}}}};
  m["puzzles"] = {{"companionChamber", "warden"}, {"warden", {{"progress", 1}, {"total", 3}, {"gate", "closed"}}}};
  Json actors = Json::array(), objects = Json::array();
  for (int i = 0; i < 40; ++i) {
    // Every third actor from 0 is hostile, 14 of the 40; health runs from 0.3 to 0.9 and distance
    // from 0 to 3510.
    actors.push_back({{"id", "actor:" + std::to_string(i)}, {"name", "Skeleton " + std::to_string(i)}, {"kind", "actor"},
                      {"relation", i % 3 == 0 ? "hostile" : "neutral"}, {"health", 0.3 + (i % 7) / 10.0},
                      {"level", 4 + i % 20}, {"distance", 90.0 * i}, {"tags", {"undead", "actor", "skeleton"}}});
  }
  for (int i = 0; i < 60; ++i) {
    // Name and tags follow i % 5 while kind follows i % 4, so the two vary independently: object
    // 20 is a plate and a container, object 5 a plate and a plain object.
    objects.push_back({{"id", "object:" + std::to_string(i)}, {"name", (i % 5 == 0 ? "Plate " : "Crate ") + std::to_string(i)},
                       {"kind", i % 4 == 0 ? "container" : "object"}, {"distance", 55.0 * i},
                       {"tags", i % 5 == 0 ? Json{"plate", "usable"} : Json{"object", "wooden", "crate"}},
                       {"position", {{"x", 10 * i}, {"y", 0}, {"z", 5 * i}}}});
  }
  m["actors"] = {{"nearby", actors}};
  m["objects"] = {{"nearby", objects}};
  return m;
}

MemoryStore::Options memories() {
  MemoryStore::Options options;
  const char16_t* topics[] = {u"tea", u"sea", u"crate", u"bone", u"music", u"winter", u"garden", u"skeletons", u"plates", u"bread"};
  for (int i = 0; i < 300; ++i) {
    MemoryRecord record;
    // Two letters keep the 300 keys distinct: i = 1 gives "ba" and i = 27 gives "bb". The scheme
    // would hold up to 676 records.
    record.key = u"preference:item" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
    // The texts repeat every ten records. For i = 3 the topics are bone and, from 21 % 10, sea.
    // Six of each ten texts name crate, bone or plates, so 180 of the 300 records share a topic
    // with kWords.
    record.text = std::u16string(u"The human likes ") + topics[i % 10] + u" and talks about " + topics[(i * 7) % 10];
    record.kind = u"fact";
    record.source = u"human";
    record.importance = i % 5;
    options.records.push_back(std::move(record));
  }
  return options;
}

void CopyMessage(benchmark::State& state) {
  const Json message = world_message(1);
  for (auto _ : state) {
    Json copy = message;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(CopyMessage);

void ApplyWorld(benchmark::State& state) {
  const Json message = world_message(1);
  GameWorld world("quorin_web", [] { return 1000.0; });
  std::int64_t seq = 0;
  for (auto _ : state) {
    // The message is moved into the world, so each pass needs its own copy. That copy is timed
    // too; set the result against CopyMessage to see what applying adds.
    Json next = message;
    next["seq"] = ++seq;
    benchmark::DoNotOptimize(world.apply_world(std::move(next)));
  }
}
BENCHMARK(ApplyWorld);

// The memory store's own share of a snapshot.
void RecallOnly(benchmark::State& state) {
  MemoryStore memory(memories());
  for (auto _ : state) benchmark::DoNotOptimize(memory.recall(kWords));
}
BENCHMARK(RecallOnly);

void BuildSnapshot(benchmark::State& state) {
  // The world is filled once and its time function returns a constant, so each pass freezes the
  // same state and no message handling is timed.
  GameWorld world("quorin_web", [] { return 1000.0; });
  world.apply_world(world_message(1));
  world.push_recent(u"The bell rang.");
  MemoryStore memory(memories());
  for (auto _ : state) benchmark::DoNotOptimize(quorin::game::build_world_snapshot(world, memory, kWords));
}
BENCHMARK(BuildSnapshot);

void EvidencePrompt(benchmark::State& state) {
  GameWorld world("quorin_web", [] { return 1000.0; });
  world.apply_world(world_message(1));
  // Must precede the snapshot, which is taken once and is the only view of the world the timed
  // call receives. It pairs with the question about the thrown bone in kWords.
  world.note_referent("thrown", "bone");
  MemoryStore memory(memories());
  const auto snapshot = quorin::game::build_world_snapshot(world, memory, kWords);
  for (auto _ : state) benchmark::DoNotOptimize(quorin::game::utterance_evidence_prompt(*snapshot, kWords, false));
}
BENCHMARK(EvidencePrompt);

// The three together, as one human turn runs them.
void WholeTurn(benchmark::State& state) {
  const Json message = world_message(1);
  GameWorld world("quorin_web", [] { return 1000.0; });
  MemoryStore memory(memories());
  std::int64_t seq = 0;
  for (auto _ : state) {
    // As in ApplyWorld, the deep copy is part of the measured turn. No recent line or referent is
    // set here, so the total need not equal the sum of the separate benchmarks.
    Json next = message;
    next["seq"] = ++seq;
    world.apply_world(std::move(next));
    const auto snapshot = quorin::game::build_world_snapshot(world, memory, kWords);
    benchmark::DoNotOptimize(quorin::game::utterance_evidence_prompt(*snapshot, kWords, false));
  }
}
BENCHMARK(WholeTurn);

}  // namespace
