// The life operations a reply or a page report costs, on the largest life
// state: the LIVED CONTEXT section of every prompt, a page's action result and
// one decision of the engine. Budget: well under a millisecond each; the copy
// of the state that each mutating iteration starts from is not timed.
#include "maximal_life.h"

#include <benchmark/benchmark.h>

namespace quorin::life::bench {
namespace {

const OrderedJson& fetch_ball() {
  static const OrderedJson plan{{"code", "F"}, {"target", "t1"}};
  return plan;
}

void BM_LivedContextPrompt(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  const LifeState life = maximal_life(clock);
  const std::u16string block = maximal_world_block();
  const std::u16string words = u"Do you want to fetch the ball, or shall I fill your bowl with kibble first?";
  std::size_t units = 0;
  for (auto _ : state) {
    const std::u16string section = life.lived_context_prompt(block, words);
    units = section.size();
    benchmark::DoNotOptimize(section.data());
  }
  state.counters["units"] = static_cast<double>(units);
}
BENCHMARK(BM_LivedContextPrompt);

void BM_ApplyActionResult(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  LifeState base = maximal_life(clock);
  if (!base.run_autonomous_rule("bench-reply", fetch_ball(), true)) state.SkipWithError("no dispatch");
  *clock += 20000;
  base.observe_event(OrderedJson{{"kind", "ball.kicked"}, {"id", "kick-bench"}});
  const std::optional<Observation> cue = base.last_observation;
  const OrderedJson result{{"type", "action_result"}, {"requestId", "bench-reply"}, {"status", "completed"},
                           {"code", "F"},             {"target", "t1"}};
  for (auto _ : state) {
    state.PauseTiming();
    LifeState life = base;
    state.ResumeTiming();
    life.apply_action_result(result, cue);
    benchmark::DoNotOptimize(life.wants.data());
    state.PauseTiming();
    life = LifeState();  // destroyed untimed
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyActionResult);

// The largest report a jar page can send: a completed action whose steps fill a
// whole 64 KiB frame, each step sensing a jar object.
void BM_ApplyActionResultFullFrameOfSteps(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  const LifeState base = maximal_life(clock);
  OrderedJson result{{"type", "action_result"}, {"requestId", "bench-steps"}, {"status", "completed"},
                     {"steps", OrderedJson::array()}};
  const char* codes[] = {"L", "I", "E", "F"};
  const char* targets[] = {"t0", "t1", "t2", "t3", "t5", "t6"};
  for (int i = 0; result.dump().size() < 65000; ++i) {
    result["steps"].push_back({{"code", codes[i % 4]}, {"target", targets[i % 6]}});
  }
  for (auto _ : state) {
    state.PauseTiming();
    LifeState life = base;
    state.ResumeTiming();
    life.apply_action_result(result, std::nullopt);
    benchmark::DoNotOptimize(life.encounters.data());
    state.PauseTiming();
    life = LifeState();
    state.ResumeTiming();
  }
  state.counters["steps"] = static_cast<double>(result["steps"].size());
}
BENCHMARK(BM_ApplyActionResultFullFrameOfSteps);

void BM_RunAutonomousRule(benchmark::State& state) {
  auto clock = std::make_shared<double>();
  const LifeState base = maximal_life(clock);
  for (auto _ : state) {
    state.PauseTiming();
    LifeState life = base;
    state.ResumeTiming();
    // Act now: every deferred intention of the want is due, so the decision
    // reactivates, scores and commits before it dispatches.
    const bool dispatched = life.run_autonomous_rule("bench-reply", fetch_ball(), true);
    benchmark::DoNotOptimize(dispatched);
    state.PauseTiming();
    life = LifeState();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunAutonomousRule);

}  // namespace
}  // namespace quorin::life::bench
