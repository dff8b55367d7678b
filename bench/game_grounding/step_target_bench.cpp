// Per-call cost of the step target cascade on a snapshot of 50 entities, one
// benchmark per dispatch row, beside a bare pass that reads each entity's label
// once; and one utterance from its words through the fast classification, the
// grounded-command check, the turn context and the cascade, beside building the
// turn context alone.
#include "game/grounding/candidate_orderings.h"
#include "game/grounding/step_target.h"
#include "game/intent/fast_classification.h"
#include "game/intent/grounded_command.h"
#include "game/world/snapshot/entity_identity.h"

#include <benchmark/benchmark.h>

#include <string>

namespace quorin::game::grounding {
namespace {

// Beside the 50 nearby entities this world has a player, a selected quest and a confidence on the
// pointing target, which the dispatch rows below can draw on. It has no entry for a held item.
Json fifty_entity_world() {
  Json world = Json::object();
  world["player"] = {{"id", "player"}, {"name", "Ada"}};
  world["companion"] = {{"id", "quorin"}, {"name", "Quorin"}};
  // The look target repeats the nearby entity obj2: entry 2 is named "Barrel 2" and its distance
  // is 20 + 41 * 2 = 102. Changing the formulas or the name list below calls for the same change
  // here.
  world["focus"] = {{"lookTarget", {{"id", "obj2"}, {"name", "Barrel 2"}, {"kind", "item"}, {"distance", 102}}},
                    {"pointing", {{"target", {{"id", "obj3"}, {"name", "Iron Sword 3"}, {"kind", "item"}}},
                                  {"confidence", 0.8}}},
                    {"forwardTargets", Json::array()}};
  world["quest"]["selected"] = {{"id", "q1"}, {"name", "Lost Ring"}, {"objective", "Find the ring"}};
  const char* kinds[] = {"Bandit", "Cave Troll", "Wolf", "Draugr Lord", "Hooded Mage"};
  const char* things[] = {"Iron Sword", "Old Chest", "Barrel", "Journal", "Cabbage"};
  // Names repeat every five entries, so a name without its number fits several entities. "Old
  // Chest" belongs to objects 1, 6, 11, 16 and 21, and only those are containers; "Cabbage"
  // belongs to 4, 9, 14, 19 and 24, the nearest at distance 184.
  for (int i = 0; i < 25; ++i) {
    world["actors"]["nearby"].push_back({{"id", "actor" + std::to_string(i)},
                                         {"name", std::string(kinds[i % 5]) + " " + std::to_string(i)},
                                         {"kind", "actor"},
                                         {"tags", Json::array({"enemy", i % 2 ? "troll" : "human"})},
                                         {"threat", (i % 10) / 10.0},
                                         {"distance", 50.0 + 37 * i}});
    world["objects"]["nearby"].push_back({{"id", "obj" + std::to_string(i)},
                                          {"name", std::string(things[i % 5]) + " " + std::to_string(i)},
                                          {"kind", i % 5 == 1 ? "container" : "item"},
                                          {"tags", Json::array({"loot"})},
                                          {"distance", 20.0 + 41 * i}});
  }
  return world;
}

// Both fields point at string literals. The name becomes the label in the report and the step is
// JSON text that is parsed before timing starts.
struct DispatchRow {
  const char* name;
  const char* step;
};

// A row's position is its benchmark argument, so inserting one in the middle renumbers the rows
// after it; the label still tells them apart. The target of explicit_id is one of the nearby
// objects, while that of base_form equals no id in this world.
const DispatchRow kRows[] = {
    {"explicit_id", R"({"action": "dog_sniff", "targetId": "obj17"})"},
    {"base_form", R"({"intent": "fetch", "targetId": "skyrim:form:0001A2B3"})"},
    {"look_target", R"({"action": "dog_sniff", "targetHint": {"strategy": "lookTarget"}})"},
    {"pointing", R"({"action": "dog_sniff", "targetHint": {"strategy": "pointing"}})"},
    {"direction", R"({"action": "dog_sniff", "rawText": "sniff that", "targetHint": {"strategy": "lookTarget_or_forward_direction"}})"},
    {"held_item", R"({"action": "dog_sniff", "targetHint": {"strategy": "heldItem"}})"},
    {"hand_item", R"({"action": "dog_sniff", "targetHint": {"strategy": "leftHeldItem"}})"},
    {"pronoun", R"({"intent": "attack", "targetHint": {"kind": "pronoun", "text": "him"}})"},
    {"quest", R"({"targetHint": {"strategy": "selectedQuest"}})"},
    {"named_entity", R"({"action": "dog_sniff", "targetHint": {"kind": "entity", "text": "the old chest"}})"},
    {"actor_role", R"({"intent": "protect", "targetHint": {"kind": "role", "text": "the hostiles"}})"},
    {"implicit_attack", R"({"intent": "attack", "targetHint": {"kind": "none"}})"},
    {"none", R"({"targetHint": {"strategy": "somewhere"}})"},
};

// The argument indexes the table without a bounds check and relies on the registered range. World,
// context and step are set up once, so the loop pays for the request, the cascade and the output
// value.
void BM_ResolveStepTarget(benchmark::State& state) {
  const DispatchRow& row = kRows[state.range(0)];
  state.SetLabel(row.name);
  TurnContext context(fifty_entity_world(), 1000);
  const Json step = Json::parse(row.step);
  for (auto _ : state) {
    // A fresh request and an empty output on each pass keep one resolution from building on what
    // the last one left behind.
    GroundingRequest request(context);
    Json out;
    resolve_step_target(out, request, step);
    benchmark::DoNotOptimize(out);
  }
}
// DenseRange includes its upper end, hence the minus one: 13 rows give arguments 0 to 12. A row
// added to the table is registered without touching this line.
BENCHMARK(BM_ResolveStepTarget)->DenseRange(0, static_cast<int>(std::size(kRows)) - 1);

void BM_BareLabelPass(benchmark::State& state) {
  TurnContext context(fifty_entity_world(), 1000);
  EntityList all;
  for (const char* section : {"actors", "objects"}) {
    for (const Json& e : context.snapshot()[section]["nearby"]) all.push_back(&e);
  }
  // The pointer list is filled before this loop, so only the 50 label reads and the sum are timed.
  // The pointers lead into the context's data, which has to outlive the loop.
  for (auto _ : state) {
    std::size_t total = 0;
    for (const Json* e : all) total += entity_label(e).size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareLabelPass);

// Runs the stages in sequence on the same words, with the classification result itself serving as
// the step to resolve. Only the world and the utterance are prepared outside the loop.
void BM_UtteranceToTarget(benchmark::State& state) {
  const Json world = fifty_entity_world();
  const std::u16string utterance = u"bring me the cabbage";
  for (auto _ : state) {
    Json step = classify_utterance(utterance);
    // The check reads the plain world and so can run before the context exists. Its answer is kept
    // but decides nothing here: the cascade runs either way, so each pass does the same work.
    const bool grounded = is_grounded_command(utterance, step, world);
    TurnContext context(world, 1000);
    GroundingRequest request(context);
    Json out;
    resolve_step_target(out, request, step);
    benchmark::DoNotOptimize(grounded);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_UtteranceToTarget);

// Uses the same world and time value as BM_UtteranceToTarget, so the difference between the two
// figures is the cost of the other stages.
void BM_TurnContextAlone(benchmark::State& state) {
  const Json world = fifty_entity_world();
  for (auto _ : state) {
    TurnContext context(world, 1000);
    benchmark::DoNotOptimize(context.snapshot());
  }
}
BENCHMARK(BM_TurnContextAlone);

}  // namespace
}  // namespace quorin::game::grounding
