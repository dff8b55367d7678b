// The office rules a turn pays for: the OFFICE block of a turn with sixteen
// cubicle entities and three officers, next to writing that turn state once as
// compact JSON; the repair of a 200-unit transcript, next to one scan of the
// same text by the slowest of its six rules; the answer to an 8-clause and to a
// 1,600-unit utterance, next to the cubicle-word rewriting every answer starts
// with; and the check of a wait-and-hide plan, next to the cubicle codes of its
// utterance.
#include "game/office/cubicle_references.h"
#include "game/office/office_map.h"
#include "game/office/office_orders.h"
#include "game/office/office_plan_check.h"
#include "game/office/office_prompt.h"
#include "game/office/transcript_repair.h"
#include "text/json_values.h"
#include "text/text_rule.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using Json = nlohmann::ordered_json;
using namespace quorin;
using namespace quorin::game;

Json office_turn() {
  Json entities = Json::object();
  const auto& cells = office_cells();
  // Each cubicle's key is its index in office_cells(), so "o6" always means the seventh cell. The
  // plan benchmark targets that key and depends on the order of the table.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    entities["o" + std::to_string(i)] = {{"id", cells[i].id}, {"label", cells[i].code}, {"kind", "cubicle"},
                                         {"position", {{"x", cells[i].x}, {"z", cells[i].z}}}};
  }
  Json officers = Json::array();
  // The officers differ so that both roles and both values of "nearby" occur: robot-1 is nearby at
  // 3.25, robot-2 is at 6.5, and robot-3 is the inspector at 9.75.
  for (int i = 1; i <= 3; ++i) {
    officers.push_back({{"id", "robot-" + std::to_string(i)}, {"sector", "north"}, {"role", i == 3 ? "inspector" : "patrol"},
                        {"activity", "walking"}, {"targetCell", "2B"}, {"distance", 3.25 * i}, {"nearby", i == 1},
                        {"scanIn", 2}});
  }
  // Fills many of the block's fields at once, so a turn costs more to describe than one with an
  // empty office. The robot ids under waitingForClear repeat two of the officers above.
  Json office = {{"node", "cubicle 2B"},
                 {"cell", "2B"},
                 {"position", {{"x", -2.25}, {"z", 3.75}}},
                 {"facing", {{"x", 0.7}, {"z", -0.7}}},
                 {"hidden", true},
                 {"hack", {{"used", 1}, {"remaining", 12.345}}},
                 {"senses", {{"heard", {{"sound", "servos"}, {"direction", "left"}, {"metres", 3}}}}},
                 {"shutters", {true, true, false, true}},
                 {"officers", officers},
                 {"waitingForClear", {{"robotIds", {"robot-1", "robot-2"}}, {"destination", "cell-3C"}}}};
  return {{"state", {{"seq", 42}, {"office", office}}}, {"entities", entities}};
}

void BM_OfficeSnapshotPrompt(benchmark::State& state) {
  const Json turn = office_turn();
  DangerBelief belief;
  // One claim is set so that the prompt is built with a belief that is not empty, unlike the
  // default one used by the answer benchmarks.
  belief.claims = {"u1"};
  for (auto _ : state) benchmark::DoNotOptimize(office_snapshot_prompt(turn, belief));
}
BENCHMARK(BM_OfficeSnapshotPrompt);

void BM_OfficeTurnAsCompactJson(benchmark::State& state) {
  const Json turn = office_turn();
  for (auto _ : state) benchmark::DoNotOptimize(json_compact_text(turn));
}
BENCHMARK(BM_OfficeTurnAsCompactJson);

std::u16string transcript() {
  std::u16string text =
      u"okay quorin listen, go to foresee and hide, then walk to be quickly; after that head to dubai and then three "
      u"dee, or maybe the furby cubicle near the printer, please hurry because the robots are coming for you now ok";
  // Fixes the length the comparison is based on. The sentence is 216 units long, so its end is cut
  // off; a shorter one would be padded with spaces.
  text.resize(200, u' ');
  return text;
}

// Repair and single scan each get their own copy of the same 200-unit text, so their figures can
// be compared directly.
void BM_RepairOfficeTranscript(benchmark::State& state) {
  const std::u16string text = transcript();
  for (auto _ : state) benchmark::DoNotOptimize(repair_office_transcript("brindlemoor", text));
}
BENCHMARK(BM_RepairOfficeTranscript);

void BM_OneRuleScan(benchmark::State& state) {
  const std::u16string text = transcript();
  // The framed form of the repair's last rule, which finds nothing here: a full scan.
  const TextRule rule = compile_js_rule(
      u"(^|[,.!?;]\\s*|\\b(?:go|walk|run|move|head|hide|to|into|at|cubicle|desk)\\s+)(?:to\\s+)?do\\s+a"
      u"\\b(?=\\s*(?:$|[,.!?;]|(?:and|then|now|please|quickly|hurry)\\b))",
      true);
  // The rule was compiled before the loop, so only matching is timed. Because the text has no
  // match, the search tries every start position; a hit would end it early and make the bound too
  // low.
  for (auto _ : state) benchmark::DoNotOptimize(rule.match(text, 0));
}
BENCHMARK(BM_OneRuleScan);

std::u16string long_utterance() {
  std::u16string text;
  while (text.size() < 1600) text += u"please go to the water cooler and hide under the desk right now and ";
  // The phrase is 68 units long, so 24 repeats reach 1,632 and the last 32 are cut to give exactly
  // 1,600.
  text.resize(1600);
  return text;
}

// Full stops, an exclamation mark and a semicolon separate the eight clauses. The sixth names its
// cubicle in spoken words, so the rewriting of cubicle words has something to change.
const std::u16string kEightClauses = u"Peek. Hide! Stay; hide. Peek. Go to three charlie. Hide. Stay.";

void BM_OfficeAnswerEightClauses(benchmark::State& state) {
  const Json turn = office_turn();
  const DangerBelief belief;
  // Checked once outside the loop: if no answer came back, the loop would time a refusal and not
  // eight planned clauses.
  if (!office_answer(kEightClauses, turn, belief)) state.SkipWithError("no plan");
  for (auto _ : state) benchmark::DoNotOptimize(office_answer(kEightClauses, turn, belief));
}
BENCHMARK(BM_OfficeAnswerEightClauses);

void BM_OfficeAnswerLongUtterance(benchmark::State& state) {
  const Json turn = office_turn();
  const DangerBelief belief;
  const std::u16string text = long_utterance();
  // Nothing here requires an answer, unlike the eight-clause case, so this times the reading of a
  // long text whether or not it leads to a plan.
  for (auto _ : state) benchmark::DoNotOptimize(office_answer(text, turn, belief));
}
BENCHMARK(BM_OfficeAnswerLongUtterance);

// Takes the same constant as BM_OfficeAnswerEightClauses; what that benchmark needs beyond this
// figure is the cost of planning.
void BM_CubicleWordsEightClauses(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(normalize_cubicle_references(kEightClauses));
}
BENCHMARK(BM_CubicleWordsEightClauses);

void BM_CubicleWordsLongUtterance(benchmark::State& state) {
  // Built by the same function as the text of BM_OfficeAnswerLongUtterance, so the two figures are
  // for identical input.
  const std::u16string text = long_utterance();
  for (auto _ : state) benchmark::DoNotOptimize(normalize_cubicle_references(text));
}
BENCHMARK(BM_CubicleWordsLongUtterance);

const std::u16string kWaitAndHide = u"okay, wait until the pair passes, then go to 2b and hide!";

void BM_ValidateOfficePlan(benchmark::State& state) {
  const Json turn = office_turn();
  // Both steps share the target o6, a key in the turn's entities, so the wait and the move that
  // follows it concern one cubicle.
  OfficeStep wait = plain_step("wait_clear");
  wait.target = "o6";
  OfficeStep go = plain_step("go");
  go.target = "o6";
  const std::vector<OfficeStep> steps = {wait, go};
  // Two steps go in and three must come out, which shows that the check took the branch that adds
  // a step. Without this test, a plan passed through unchanged would look like a faster check.
  if (validate_office_plan(steps, turn, kWaitAndHide).steps.size() != 3) state.SkipWithError("no sneak added");
  for (auto _ : state) benchmark::DoNotOptimize(validate_office_plan(steps, turn, kWaitAndHide));
}
BENCHMARK(BM_ValidateOfficePlan);

// Reads the codes from the same utterance the plan check is given, as the part of that work to
// compare it with.
void BM_CubicleCodesOfPlanUtterance(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(explicit_cubicle_codes(kWaitAndHide));
}
BENCHMARK(BM_CubicleCodesOfPlanUtterance);

}  // namespace
